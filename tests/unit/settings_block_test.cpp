/*
 * Checks the functions that write, recognise and refresh the marked blocks in a boot configuration
 * text, by comparing whole output strings with expected ones. Blocks are first composed from a
 * profile or a lotto state, then appended to sample texts, and the mm_update digit is read back to
 * tell which kind a text holds. Most tests walk a local table of cases and name the current row
 * through SCOPED_TRACE. A fixed timestamp makes the output repeatable; the last test uses the
 * clock and so checks shape instead of value. Debug output is compared through DebugCapture.
 */
#include "bootconfig/settings_block.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace bootclock {
namespace {

using testing::DebugCapture;

// Several expected strings below spell these 14 digits out instead of using the constant, so a new
// value here has to be copied into them too.
constexpr const char* ts = "20260102030405";

// The four blocks, against the texts spelled out in test_support.h.
struct BlockCase {
    const char* name;
    Profile profile;
    // A reference, so every copy of a case made by the test framework refers to the same object,
    // which has to outlive the tests.
    const testing::ProfileLines& lines;
    bool core_lines;
};

// Google Test finds this by argument-dependent lookup, so it must stay in the same namespace as
// BlockCase. Failure messages then show the case name instead of the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

// The leading :: reaches Google Test's own namespace, while plain testing:: in this code reaches
// helpers such as ProfileLines and DebugCapture.
class ComposeSettingsBlock : public ::testing::TestWithParam<BlockCase> {};

// The same timestamp and core_lines flag go to both sides, so a difference comes from the lines
// chosen for the profile or from how they are put together.
TEST_P(ComposeSettingsBlock, WrittenOutInFull) {
    const BlockCase& c = GetParam();
    EXPECT_EQ(compose_settings_block(c.profile, ts, c.core_lines),
              testing::block_text(c.lines, ts, c.core_lines));
}

// The prefix is left empty, so tests are listed as
// ComposeSettingsBlock.WrittenOutInFull/StandardWithCoreLines and so on. The lambda turns the case
// name into the last part, which must be unique and hold only letters, digits and underscores, or
// registration fails.
INSTANTIATE_TEST_SUITE_P(
    , ComposeSettingsBlock,
    ::testing::Values(
        BlockCase{"StandardWithoutCoreLines", Profile::standard, testing::standard_lines, false},
        BlockCase{"StandardWithCoreLines", Profile::standard, testing::standard_lines, true},
        BlockCase{"ExtremeWithoutCoreLines", Profile::extreme, testing::extreme_lines, false},
        BlockCase{"ExtremeWithCoreLines", Profile::extreme, testing::extreme_lines, true}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// The record starts with a line feed of its own, and its digit 3 is what detect_state reports as
// lotto_ran.
TEST(ComposeLottoRecord, IsMarkerTimestampAndStateLine) {
    EXPECT_EQ(compose_lotto_record(ts), "\n#UC8776832\n#20260102030405\nmm_update=3\n");
}

TEST(DetectState, PlainSubstringTestsAnywhereInTheText) {
    struct Case {
        const char* text;
        bool standard;
        bool extreme;
        bool lotto;
    };
    // Digits 1, 2 and 3 after "mm_update=" set standard, extreme and lotto independently, so one
    // text can set several flags. Case, the equals sign and the digit must match exactly, but line
    // starts, comments and the marker play no part.
    const Case cases[] = {
        {"", false, false, false},
        {"arm_freq=500\nmm_update=\nmm_update 1\nMM_UPDATE=1\n", false, false, false},
        {"# mm_update=1 in a comment\n", true, false, false},
        {"mm_update=12\n", true, false, false}, // the digit need only start a number
        {"x mm_update=2", false, true, false},
        {"#UC8776832\n#20260102030405\nmm_update=3\n", false, false, true},
        {"mm_update=1\nmm_update=3\n", true, false, true},
        {"mm_update=4\nmm_update=0\n", false, false, false},
        {"mm_update=1mm_update=2mm_update=3", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ConfigState state = detect_state(c.text);
        EXPECT_EQ(state.standard_modified, c.standard);
        EXPECT_EQ(state.extreme_modified, c.extreme);
        EXPECT_EQ(state.lotto_ran, c.lotto);
        // The summary flag has to be the OR of the other three: "mm_update=4" and "mm_update=0"
        // leave it false although the key is present.
        EXPECT_EQ(state.already_modified, c.standard || c.extreme || c.lotto);
    }
}

// Where the block is appended: after an "[all]" line when the text's last
// section header names a conditional filter, straight after the text otherwise.
TEST(AppendSettingsBlock, AddsAnAllLineWhenTheTextEndsUnderAFilter) {
    // The block begins with a line feed, which is why the "[all]" put before it needs none after
    // it.
    const std::string block = compose_settings_block(Profile::standard, ts, false);
    struct Case {
        const char* name;
        std::string text;
        bool all_line; // whether "[all]" comes between the text and the block
    };
    const Case cases[] = {
        // No header, or [all] as the last one: the text as it stands.
        {"empty text", "", false},
        {"no header", "dtparam=audio=on\narm_64bit=1\n", false},
        {"[all] last", "[pi4]\nb=2\n[all]\nc=3\n", false},
        {"[all] as the very last line", "[pi4]\nb=2\n[all]\n", false},
        {"[all] without a final line feed", "[pi4]\nb=2\n[all]", false},
        {"[all] with blanks inside", "[pi4]\n[ all\t]\n", false},
        {"indented [all]", "[pi4]\n \t[all]\n", false},
        {"[all] with a comment after it", "[pi4]\n[all] # every board\n", false},
        {"comment naming a filter", "[all]\n# [pi4]\n", false},
        {"comment without blank", "[all]\n#[pi4]\n", false},
        {"text before the [", "[all]\nx [pi4]\n", false},
        {"a [ without ]", "[all]\n[pi4\nx=1\n", false},
        {"] before the [", "[all]\n]x[pi4]\n", false},
        {"headers only in values", "dtoverlay=a[pi4]\n[all]\nb=[pi3]\n", false},
        // Every kind of conditional filter as the last one.
        {"model filter", "a=1\n[pi4]\nb=2\n", true},
        {"[pi3]", "[all]\nx=1\n[pi3]\nenable_uart=1\n", true},
        {"[pi3+]", "[pi3+]\n", true},
        {"[pi0w]", "[pi0w]\n", true},
        {"[cm4]", "[cm4]\notg_mode=1\n", true},
        {"[cm5] after [cm4]", "[cm4]\notg_mode=1\n\n[cm5]\ndtoverlay=dwc2\n", true},
        {"[pi5]", "[pi5]\n", true},
        {"[pi400]", "[pi400]\n", true},
        {"EDID", "[all]\n[EDID=DEL-DELL_U2422H]\nhdmi_mode=82\n", true},
        {"HDMI port", "[HDMI:0]\nhdmi_group=2\n", true},
        {"GPIO", "[gpio4=1]\ndtoverlay=x\n", true},
        {"serial number", "[0x12345678]\narm_freq=1000\n", true},
        {"board type", "[board-type=0x14]\n", true},
        {"expression", "[boot_partition=2]\ncmdline=b.txt\n", true},
        {"tryboot", "[tryboot]\n", true},
        {"[none]", "[all]\nx=1\n[none]\narm_freq=1200\n", true},
        {"empty filter", "[]\n", true},
        {"[all] only exactly", "[ALL]\n", true},
        {"filter after [all]", "[all]\n[pi4]\n", true},
        // Header forms.
        {"indented header", "  \t[pi4]\nb=2\n", true},
        {"header with trailing blanks", "[pi4]  \t\nb=2\n", true},
        {"blanks inside the brackets", "[ pi4 ]\nb=2\n", true},
        {"text after the ]", "[pi4] # Pi 4 only\n", true},
        {"two ] on the line", "[pi4]all]\n", true},
        {"[all] commented out after a filter", "[pi4]\n# [all]\n", true},
        // The last line without a line feed: the "[all]" goes on a line of its own.
        {"unterminated last line", "a=1\n[pi4]\nb=2", true},
        {"unterminated header", "[pi4]", true},
        {"unterminated comment", "[pi4]\n# end", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each row, so the text compared below holds the messages of this row
        // alone.
        DebugCapture capture;
        std::string expected = c.text;
        if (c.all_line) {
            // "[pi4]\n" gives "[pi4]\n[all]" and then the block, while "[pi4]" gives
            // "[pi4]\n[all]" too, because the missing line feed is added first. Without it the
            // result would be "[pi4][all]" on one line.
            expected += c.text.ends_with('\n') ? "[all]" : "\n[all]";
        }
        expected += block;
        EXPECT_EQ(append_settings_block(c.text, block, true), expected);
        EXPECT_EQ(capture.text(),
                  c.all_line ? "DEBUG: Appending [all] so that the settings apply on every board\n"
                             : "");
        // The predicate is held to the same table as the append, so the two cannot drift apart on
        // what counts as a conditional filter.
        EXPECT_EQ(ends_under_conditional_filter(c.text), c.all_line);
    }
    // The example as the rule states it.
    EXPECT_EQ(append_settings_block("a=1\n[pi4]\nb=2\n", block, false),
              "a=1\n[pi4]\nb=2\n[all]\n#UC8776832\n#20260102030405\narm_freq=500\n"
              "gpu_freq=175\ncore_freq=175\nsdram_freq=275\nover_voltage=-3\nmm_update=1\n");
}

// The search result behind the filter decision: "\t[ HDMI:0 \t]  \n" yields "HDMI:0", and "[a]b]"
// yields "a" because the first closing bracket ends the header. An unclosed "[pi4" is no header,
// so the earlier "all" stands.
TEST(FindLastSectionFilter, GivesTheFilterWithoutBlanks) {
    struct Case {
        const char* text;
        // nullopt means no header was found, while an empty view means a header with nothing
        // inside. The difference matters: the append test adds "[all]" after "[]" but not after a
        // text without headers.
        std::optional<std::string_view> filter;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"a=1\n# [pi4]\n", std::nullopt},
        {"[pi4]\n", "pi4"},
        {"[pi4]\nx=1\n[EDID=DEL-DELL_U2422H]\n", "EDID=DEL-DELL_U2422H"},
        {"\t[ HDMI:0 \t]  \n", "HDMI:0"},
        {"[all]\n[pi4", "all"},
        {"[]", ""},
        {"[ ]", ""},
        {"[a]b]", "a"},
        {"[cm4]\n\n\n", "cm4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(find_last_section_filter(c.text), c.filter);
    }
}

TEST(RecordLottoRun, AppendsRecordAndLogs) {
    DebugCapture capture;
    // Without a final line feed the record's first line feed ends the last line.
    EXPECT_EQ(record_lotto_run("dtparam=audio=on", ts, true),
              "dtparam=audio=on\n#UC8776832\n#20260102030405\nmm_update=3\n");
    // With one, an empty line stands before the marker.
    EXPECT_EQ(record_lotto_run("dtparam=audio=on\n", ts, false),
              "dtparam=audio=on\n\n#UC8776832\n#20260102030405\nmm_update=3\n");
    // Two calls were made but one message is expected, since only the first passes true as its
    // last argument.
    EXPECT_EQ(capture.text(), "DEBUG: Recording lotto run without applying changes\n");
}

// A record is three successive lines: exactly the marker, a line starting with "#", and one
// starting with "mm_update=3". Only the middle line is replaced, and a missing final line feed
// stays missing.
TEST(UpdateLottoTimestamp, RestampsEveryLottoRecordAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Has the marker and a timestamp line but continues with arm_freq, so it is no lotto record.
    // Its old stamp differs from ts, which makes an unwanted restamp visible.
    const std::string settings_block = "\n#UC8776832\n#20250101000000\narm_freq=500\ngpu_freq=175\n"
                                       "core_freq=175\nsdram_freq=275\nover_voltage=-3\n"
                                       "mm_update=1\n";
    // With the marker repeated, the first one fails because "#1" follows where the state line
    // should be, yet the second still starts a record. A scan must therefore retry from the next
    // line instead of skipping all the lines it looked at.
    const Case cases[] = {
        {"two records",
         "a=1\n\n#UC8776832\n#20250101000000\nmm_update=3\nb=2\n\n#UC8776832\n#20240101000000\n"
         "mm_update=3\n",
         "a=1\n\n#UC8776832\n#20260102030405\nmm_update=3\nb=2\n\n#UC8776832\n#20260102030405\n"
         "mm_update=3\n"},
        {"settings blocks only", "a=1\n" + settings_block + settings_block,
         "a=1\n" + settings_block + settings_block},
        {"settings block then record",
         "a=1\n" + settings_block + "\n#UC8776832\n#20250101000000\nmm_update=3\n",
         "a=1\n" + settings_block + "\n#UC8776832\n#20260102030405\nmm_update=3\n"},
        {"empty timestamp line", "#UC8776832\n#\nmm_update=3\n",
         "#UC8776832\n#20260102030405\nmm_update=3\n"},
        {"any text on the middle line", "#UC8776832\n# hand edited \xC3\xA9\nmm_update=3",
         "#UC8776832\n#20260102030405\nmm_update=3"},
        {"state line with more digits", "#UC8776832\n#1\nmm_update=30\n",
         "#UC8776832\n#20260102030405\nmm_update=30\n"},
        {"middle line without #", "#UC8776832\n20250101000000\nmm_update=3\n",
         "#UC8776832\n20250101000000\nmm_update=3\n"},
        {"no middle line", "#UC8776832\nmm_update=3\n", "#UC8776832\nmm_update=3\n"},
        {"two middle lines", "#UC8776832\n#1\n#2\nmm_update=3\n",
         "#UC8776832\n#1\n#2\nmm_update=3\n"},
        {"marker at the end", "x\n#UC8776832", "x\n#UC8776832"},
        {"marker and # at the end", "x\n#UC8776832\n#2025", "x\n#UC8776832\n#2025"},
        {"marker line with a suffix", "#UC8776832 old\n#1\nmm_update=3\n",
         "#UC8776832 old\n#1\nmm_update=3\n"},
        {"marker as the middle line", "#UC8776832\n#UC8776832\nmm_update=3\n",
         "#UC8776832\n#20260102030405\nmm_update=3\n"},
        {"marker repeated before a record", "#UC8776832\n#UC8776832\n#1\nmm_update=3\n",
         "#UC8776832\n#UC8776832\n#20260102030405\nmm_update=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update_lotto_timestamp(c.text, ts, false), c.expected);
    }
}

TEST(UpdateLottoTimestamp, Logs) {
    DebugCapture capture;
    // The text holds no record, so the message is expected even when there is nothing to restamp.
    update_lotto_timestamp("x\n", ts, true);
    EXPECT_EQ(capture.text(), "DEBUG: Updating lotto timestamp\n");
}

TEST(TimestampedOverloads, UseFourteenDigitsOfTheClock) {
    // The overloads without a timestamp take the current time: the record's
    // middle line is "#" and 14 ASCII digits.
    const std::string record = record_lotto_run("", false);
    // An ASSERT, because substr throws when its start lies beyond the end of the string. The
    // digits start at 13: one line feed, ten marker characters, another line feed and the "#".
    ASSERT_EQ(record.size(), std::string("\n#UC8776832\n#20260102030405\nmm_update=3\n").size());
    const std::string stamp = record.substr(13, 14);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

    // The middle line starts as a bare "#", so the 25 characters given must grow by 14 to 39.
    const std::string refreshed = update_lotto_timestamp("#UC8776832\n#\nmm_update=3\n", false);
    ASSERT_EQ(refreshed.size(), std::string("#UC8776832\n#20260102030405\nmm_update=3\n").size());
    // One less than the offset used above, as this text has no line feed before the marker.
    EXPECT_EQ(refreshed.substr(12, 14).find_first_not_of("0123456789"), std::string::npos);
}

} // namespace
} // namespace bootclock
