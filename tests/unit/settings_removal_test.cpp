/*
 * Checks how settings blocks are taken out of a config text, first through the text helpers alone,
 * then through remove_settings_from_config. That function has two paths: it cuts marked stretches
 * from the [all] section and, when there is no such section or the cut changes nothing, removes
 * matching lines from the whole text and collapses empty lines. The tables compare exact outputs,
 * because the two paths leave different line feeds behind. The trace tests capture the debug
 * lines, which show the path taken and the length after each stage.
 */
#include "bootconfig/settings_removal.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bootclock {
namespace {

using testing::DebugCapture;

// Blocks as an earlier run left them: a standard block, an extreme block with
// the core lines, a lotto record.
constexpr const char* earlier_timestamp = "20250101000000";
// These strings are built at program start-up. The line tables they read hold just pointers to
// literals, so they are ready by then whatever the order of the other globals. The block is 111
// characters long and begins with a line feed that stands before the marker, so a removal starting
// at the marker leaves it behind.
const std::string old_block = testing::block_text(testing::standard_lines, earlier_timestamp);
// The last argument adds the core lines between the values and the state line. They end with an
// empty line, which none of the line patterns matches, so on the pattern path it stays until empty
// lines are collapsed.
const std::string old_core_block =
    testing::block_text(testing::extreme_lines, earlier_timestamp, true);
const std::string old_lotto_record = testing::lotto_record_text(earlier_timestamp);

// One row for a function that turns a text into another; the name serves only to identify the row
// when it fails.
struct TextCase {
    const char* name;
    std::string in;
    std::string out;
};

// A stretch runs from a marker to the nearest later "mm_update=" that has a digit after it, and
// takes all the digits that follow. In the row with three keys, the bare key and "mm_update=x" are
// passed over, "mm_update=10" ends the stretch and "!" is left. Without such an end the marker
// stays, so an incomplete block never swallows the rest of the text.
TEST(RemoveMarkedStretches, RemovesFromMarkerToFirstStateLineWithDigits) {
    const TextCase cases[] = {
        {"empty", "", ""},
        {"one stretch", "a#UC8776832 x\nmm_update=1b", "ab"},
        {"two stretches", "#UC8776832 mm_update=1 #UC8776832 mm_update=2", " "},
        {"state line directly after the marker", "#UC8776832mm_update=7", ""},
        {"state line before the marker", "mm_update=1#UC8776832", "mm_update=1#UC8776832"},
        {"inner marker belongs to the stretch", "#UC8776832 #UC8776832 mm_update=1 x", " x"},
        {"key without digit is skipped", "#UC8776832 mm_update= mm_update=x mm_update=10!", "!"},
        {"all Arabic-Indic digits are taken", "#UC8776832 mm_update=\xD9\xA1\xD9\xA2!", "!"},
        {"fullwidth digit", "#UC8776832 mm_update=\xEF\xBC\x93 end", " end"},
        {"superscript is no digit", "#UC8776832 mm_update=\xC2\xB2",
         "#UC8776832 mm_update=\xC2\xB2"},
        {"marker without state line stays", "#UC8776832 a #UC8776832 b",
         "#UC8776832 a #UC8776832 b"},
        {"trailing marker without state line stays", "x #UC8776832 mm_update=1 #UC8776832 tail",
         "x  #UC8776832 tail"},
        {"truncated marker", "#UC877683 mm_update=1", "#UC877683 mm_update=1"},
    };
    for (const auto& c : cases) {
        // All rows share one expectation line, so the name is what tells them apart in a failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_marked_stretches(c.in), c.out);
    }
}

// Many rows use a search text that overlaps itself, where a search that skips too far after a
// mismatch loses a match. In "aabaabaaab" the attempt at index 0 fails at index 5, yet the match
// for "aabaaab" begins at index 3, inside the part already compared. After a match the search goes
// on behind it, so "ababab" gives "Xab".
TEST(ReplaceAll, ReplacesNonOverlappingOccurrencesLeftToRight) {
    struct Case {
        std::string text;
        std::string from;
        std::string to;
        std::string out;
    };
    const Case cases[] = {
        {"abcabc", "abc", "X", "XX"},
        {"aaa", "aa", "X", "Xa"},
        {"aaaa", "aa", "X", "XX"},
        {"aaab", "aab", "X", "aX"},
        {"ababab", "abab", "X", "Xab"},
        {"abababab", "abab", "X", "XX"},
        {"aabaabaaab", "aabaaab", "X", "aabX"},
        {"ab", "abc", "X", "ab"},
        {"", "a", "X", ""},
        {"xyz", "xyz", "", ""},
        {"xyz", "q", "Q", "xyz"},
        {"aa", "a", "aa", "aaaa"}, // the replacement is not searched again
        {"a.b.c", ".", "\xC3\xA9\xC3\xA9",
         "a\xC3\xA9\xC3\xA9"
         "b\xC3\xA9\xC3\xA9"
         "c"},
        // A section that ends with the "[" its next occurrence begins with.
        {"[all]x[all]x[all]x[", "[all]x[", "Y", "Yall]xY"},
    };
    for (const auto& c : cases) {
        // These rows have no name, so the text and the search string identify them.
        SCOPED_TRACE(c.text + " / " + c.from);
        EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out);
    }
}

// The rule counts line feeds: a run of three or more becomes two, and shorter runs stay. The four
// after "a" in the "runs" row become two, while the single ones in "a\nb\n" are untouched.
TEST(CollapseEmptyLines, LeavesAtMostOneEmptyLine) {
    const TextCase cases[] = {
        {"empty", "", ""},
        {"single line feeds", "a\nb\n", "a\nb\n"},
        {"one empty line", "a\n\nb", "a\n\nb"},
        {"runs", "a\n\n\n\nb\n\n\nc\n\n", "a\n\nb\n\nc\n\n"},
        {"leading run", "\n\n\n\nx", "\n\nx"},
        {"only line feeds", "\n\n\n", "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collapse_empty_lines(c.in), c.out);
        // The in-place variant changes its argument and the rows are const, so it works on a copy.
        // Both variants must agree on every row.
        std::string in_place = c.in;
        collapse_empty_lines_in_place(in_place);
        EXPECT_EQ(in_place, c.out);
    }
}

// Rows in which the [all] section holds a complete stretch, so the cut there is the whole result
// and the line patterns never run. That is why "arm_freq=800" in the section survives here, though
// the pattern path would remove it.
TEST(RemoveSettingsFromConfig, SectionPath) {
    // The cleaned section is put in place of every occurrence of the old section text, which
    // includes the "[" of the next header. So two equal sections that are each followed by a
    // header both change. In the last row the second [all] runs to the end of the text with no "["
    // behind it, so it is no occurrence and keeps its block.
    const TextCase cases[] = {
        // The line feeds around a removed block stay: no collapsing here.
        {"block in [all]", "[all]\n" + old_block, "[all]\n\n\n"},
        {"lotto record in [all], user's line stays", "[all]\narm_freq=800\n" + old_lotto_record,
         "[all]\narm_freq=800\n\n\n"},
        {"section ends at the next header", "[all]\n" + old_block + "[pi4]\narm_freq=900\n",
         "[all]\n\n\n[pi4]\narm_freq=900\n"},
        {"block after a later header stays whole", "[all]\n" + old_block + "[pi4]\n" + old_block,
         "[all]\n\n\n[pi4]\n" + old_block},
        {"every occurrence of the section text",
         "[all]\nA\n#UC8776832\nmm_update=1\n[pi4]\n[all]\nA\n#UC8776832\nmm_update=1\n[x]\n",
         "[all]\nA\n\n[pi4]\n[all]\nA\n\n[x]\n"},
        {"block that lost its state line takes the next one",
         "[all]\n#UC8776832\n#1\narm_freq=500\n\n#UC8776832\n#2\nmm_update=2\nkeep=1\n",
         "[all]\n\nkeep=1\n"},
        {"state key without digit", "[all]\n#UC8776832\nmm_update=x\nmm_update=42 tail\n",
         "[all]\n tail\n"},
        {"Arabic-Indic state digits", "[all]\n#UC8776832\nmm_update=\xD9\xA1\xD9\xA2x\n",
         "[all]\nx\n"},
        {"only the first [all] counts", "a\n[all]\n" + old_block + "[all]\n" + old_block,
         "a\n[all]\n\n\n[all]\n" + old_block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_settings_from_config(c.in, false), c.out);
    }
}

// Rows that reach the line patterns, either for want of an [all] section or because the section
// has no complete stretch. A pattern must begin at the start of a line and needs the closing line
// feed; it then takes the whole line, even one the user wrote.
TEST(RemoveSettingsFromConfig, PatternPath) {
    // Collapsing comes last and shapes several results. For the settings block with the lotto
    // record, the lines go and the line feed before each marker stays, giving "a=1\n\n\n", which
    // collapses to "a=1\n\n". In the digits row, 13 digits after "#" are too few and 14 suffice,
    // while "over_voltage=" and "arm_control=" go without any digit.
    const TextCase cases[] = {
        {"no [all]: the line feed that began the block stays",
         "dtoverlay=vc4-kms-v3d\n" + old_block, "dtoverlay=vc4-kms-v3d\n\n"},
        {"block with core lines", "dtoverlay=vc4-kms-v3d\n" + old_core_block,
         "dtoverlay=vc4-kms-v3d\n\n"},
        {"[all] without a block, block after a later header",
         "[all]\ndtparam=audio=on\n[pi4]\n" + old_block, "[all]\ndtparam=audio=on\n[pi4]\n\n"},
        {"[all] whose marker has no state line in the section",
         "[all]\n#UC8776832\n[pi4]\nmm_update=1\n", "[all]\n[pi4]\n"},
        {"marker without state line", "[all]\n#UC8776832 note\nfoo\n", "[all]\nfoo\n"},
        {"settings block and lotto record", "a=1\n" + old_block + old_lotto_record, "a=1\n\n"},
        {"pattern behind other text stays; the user's own line goes",
         "#arm_freq=1000\nfoo over_voltage=2\n  arm_freq=900\narm_freq=800\nb=1\n",
         "#arm_freq=1000\nfoo over_voltage=2\n  arm_freq=900\nb=1\n"},
        {"last line without line feed stays", "x\nmm_update=1", "x\nmm_update=1"},
        {"first line of the text", "arm_freq=700\nx\n", "x\n"},
        {"digits the patterns need",
         "arm_freq=\n"
         "mm_update=x\n"
         "#1234567890123\n"
         "#12345678901234 note\n"
         "#\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"
         "\xD9\xA7\xD9\xA8\xD9\xA9\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\n"
         "#123456789012\xE0\xA5\xA9\xE0\xA5\xAA\n"
         "over_voltage=\n"
         "arm_control=\n"
         "# Core configuration extra\n"
         "#UC8776832x\n"
         "gpu_freq=\xC2\xB2\n"
         "gpu_freq=\xE2\x85\xA0\n"
         "core_freq=\xEF\xBC\x91\n"
         "sdram_freq=\xE0\xA5\xA7\n"
         "mm_update=7\n",
         "arm_freq=\nmm_update=x\n#1234567890123\ngpu_freq=\xC2\xB2\ngpu_freq=\xE2\x85\xA0\n"},
        {"empty lines collapse after removal", "a\n\narm_freq=1\n\nb\n\n\n\nc\n", "a\n\nb\n\nc\n"},
        {"nothing to remove", "a\nb\n", "a\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_settings_from_config(c.in, false), c.out);
    }
}

TEST(RemoveSettingsFromConfig, TraceOfSectionPath) {
    DebugCapture capture;
    // The input is 6 characters of header and 111 of block, hence 117. The header with the line
    // feeds on both sides of the cut makes 8.
    remove_settings_from_config("[all]\n" + old_block, true);
    const std::vector<std::string> expected = {
        "Removing settings from config",
        "Original config length: 117",
        "Found [all] section, removing settings from it",
        "After removing settings, length: 8",
        "Successfully removed settings using section replacement",
    };
    // Comparing the whole list also proves that no pattern line follows the success message.
    EXPECT_EQ(capture.messages(), expected);
}

// Lengths and counts are characters: the Arabic-Indic digits and the "é" are
// two bytes each but count one.
TEST(RemoveSettingsFromConfig, TraceOfPatternPathCountsCharacters) {
    DebugCapture capture;
    // This adds up to 20 + 22 + 149 = 191 characters. The user's own arm_freq line counts 20 and
    // the block's 13, which gives the 33 removed by that one pattern.
    const std::string text = "arm_freq=\xD9\xA4\xD9\xA0\xD9\xA0 # caf\xC3\xA9\n"
                             "dtoverlay=vc4-kms-v3d\n" +
                             old_core_block;
    EXPECT_EQ(remove_settings_from_config(text, true), "dtoverlay=vc4-kms-v3d\n\n");
    // The removals sum to 167 and leave 24 characters. Three line feeds then stand in a row and
    // collapsing drops one, so the final length is 23.
    const std::vector<std::string> expected = {
        "Removing settings from config",
        "Original config length: 191",
        "Using direct pattern matching to remove settings",
        "Removed 11 characters with pattern #UC8776832.*?\\n",
        "Removed 16 characters with pattern #\\d{14}.*?\\n",
        "Removed 33 characters with pattern arm_freq=\\d+.*?\\n",
        "Removed 13 characters with pattern gpu_freq=\\d+.*?\\n",
        "Removed 14 characters with pattern core_freq=\\d+.*?\\n",
        "Removed 15 characters with pattern sdram_freq=\\d+.*?\\n",
        "Removed 16 characters with pattern over_voltage=.*?\\n",
        "Removed 16 characters with pattern arm_control=.*?\\n",
        "Removed 12 characters with pattern mm_update=\\d+.*?\\n",
        "Removed 21 characters with pattern # Core configuration.*?\\n",
        "Final config length: 23",
    };
    EXPECT_EQ(capture.messages(), expected);
}

// An [all] section without a marker goes through both paths: the section step leaves the length at
// 23, so the patterns follow. Each pattern reports even when it removes nothing, and the warning
// comes after the final length.
TEST(RemoveSettingsFromConfig, TraceWhenNothingChanges) {
    DebugCapture capture;
    EXPECT_EQ(remove_settings_from_config("[all]\ndtparam=audio=on\n", true),
              "[all]\ndtparam=audio=on\n");
    const std::vector<std::string> expected = {
        "Removing settings from config",
        "Original config length: 23",
        "Found [all] section, removing settings from it",
        "After removing settings, length: 23",
        "Using direct pattern matching to remove settings",
        "Removed 0 characters with pattern #UC8776832.*?\\n",
        "Removed 0 characters with pattern #\\d{14}.*?\\n",
        "Removed 0 characters with pattern arm_freq=\\d+.*?\\n",
        "Removed 0 characters with pattern gpu_freq=\\d+.*?\\n",
        "Removed 0 characters with pattern core_freq=\\d+.*?\\n",
        "Removed 0 characters with pattern sdram_freq=\\d+.*?\\n",
        "Removed 0 characters with pattern over_voltage=.*?\\n",
        "Removed 0 characters with pattern arm_control=.*?\\n",
        "Removed 0 characters with pattern mm_update=\\d+.*?\\n",
        "Removed 0 characters with pattern # Core configuration.*?\\n",
        "Final config length: 23",
        "WARNING: No changes were made to the config",
    };
    EXPECT_EQ(capture.messages(), expected);
}

// Collapsing empty lines alone is a change: no warning.
TEST(RemoveSettingsFromConfig, CollapsingAloneIsAChange) {
    DebugCapture capture;
    EXPECT_EQ(remove_settings_from_config("a\n\n\n\nb\n", true), "a\n\nb\n");
    const std::vector<std::string> messages = capture.messages();
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // captured.
    ASSERT_FALSE(messages.empty());
    // The warning would come after this line, so finding the length last shows that no warning was
    // given.
    EXPECT_EQ(messages.back(), "Final config length: 5");
}

// The three calls cover the section path, the pattern path and a text with nothing to remove, so
// the warning too must stay silent without debug.
TEST(RemoveSettingsFromConfig, SilentWithoutDebug) {
    DebugCapture capture;
    remove_settings_from_config("[all]\n" + old_block, false);
    remove_settings_from_config("x\n" + old_block, false);
    remove_settings_from_config("x\n", false);
    EXPECT_EQ(capture.text(), "");
}

} // namespace
} // namespace bootclock
