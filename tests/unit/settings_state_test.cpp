/*
 * Checks how read_settings_state turns configuration text into a state: profile, single-core flag,
 * lotto flag, timestamp and the settings lines of the block. Two table-driven tests build texts
 * from a fixture plus the block helpers of the test support header, or spell them out where a
 * malformed block is needed. The first compares the flags and the timestamp, the second the lines,
 * which lines_of flattens into pairs. The last test feeds in text produced by written_by_run, so
 * reader and writer are held to the same format.
 */
#include "bootconfig/settings_state.h"

#include "common/utf8.h"
#include "plan_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bootclock {
namespace {

using testing::block_text;
using testing::extreme_lines;
using testing::lotto_record_text;
using testing::standard_lines;

// A state line decides the profile even when the rest of the block is damaged: without a usable
// 14-digit timestamp the profile is still reported and only the timestamp is missing. A lotto
// record sets its own flag and leaves profile and timestamp to the settings block, whichever of
// the two comes first.
TEST(SettingsState, EveryKindOfText) {
    // This fixture must hold no block of its own, or the "no block" case and those that expect
    // "none" would fail.
    const std::string user = testing::config_fixture("config-rpios.txt");
    struct Case {
        const char* name;
        std::string text;
        // Compared with what profile_name gives for the state, which is "none" when no profile is
        // set.
        const char* profile;
        bool singlecore;
        bool lotto;
        // Stays nullopt for a lotto record alone, because its timestamp is not reported as that of
        // a settings block.
        std::optional<std::string> timestamp;
    };
    // With two blocks nothing is merged: the earlier one has arm_control=0x1 and the later one has
    // not, so singlecore is false and the timestamp is 20250101000000. In the case where a lotto
    // record ends the stretch, mm_update=3 closes the marker's block, so the later arm_control=0x1
    // does not count as single-core, while the trailing mm_update=1 still gives "standard",
    // without a timestamp.
    const Case cases[] = {
        {"no block", user, "none", false, false, std::nullopt},
        {"empty", "", "none", false, false, std::nullopt},
        {"standard", user + block_text(standard_lines, "20240102030405"), "standard", false, false,
         "20240102030405"},
        {"extreme", user + block_text(extreme_lines, "20240102030405"), "extreme", false, false,
         "20240102030405"},
        {"extreme, core lines", user + block_text(extreme_lines, "20240102030405", true), "extreme",
         true, false, "20240102030405"},
        {"lotto record only", user + lotto_record_text("20240102030405"), "none", false, true,
         std::nullopt},
        {"block, then a lost lottery",
         user + block_text(standard_lines, "20240102030405", true) +
             lotto_record_text("20250101000000"),
         "standard", true, true, "20240102030405"},
        {"lost lottery, then a block",
         user + lotto_record_text("20250101000000") + block_text(extreme_lines, "20260101000000"),
         "extreme", false, true, "20260101000000"},
        {"a state line in a comment only", user + "# mm_update=1 was here\n", "standard", false,
         false, std::nullopt},
        {"timestamp not 14 digits", user + block_text(standard_lines, "2024"), "standard", false,
         false, std::nullopt},
        {"timestamp line empty but for #", user + block_text(standard_lines, ""), "standard", false,
         false, std::nullopt},
        {"no timestamp line", user + "\n#UC8776832\narm_freq=500\nmm_update=1\n", "standard", false,
         false, std::nullopt},
        {"two blocks: the last one counts",
         user + block_text(extreme_lines, "20240102030405", true) +
             block_text(extreme_lines, "20250101000000"),
         "extreme", false, false, "20250101000000"},
        {"a block that lost its state line, then a whole one",
         user + "\n#UC8776832\n#20200101000000\narm_control=0x1\n" +
             block_text(standard_lines, "20240102030405"),
         "standard", false, false, "20240102030405"},
        {"a lotto record ends the stretch: a state line after it belongs to no block",
         "#UC8776832\n#20200101000000\nmm_update=3\narm_control=0x1\nmm_update=1\n", "standard",
         false, true, std::nullopt},
        {"no final line feed", user + "\n#UC8776832\n#20240102030405\narm_freq=400\nmm_update=2",
         "extreme", false, false, "20240102030405"},
        {"CR LF line ends, decoded",
         decode_text("a=1\r\n\r\n#UC8776832\r\n#20240102030405\r\narm_freq=400\r\n"
                     "arm_control=0x1\r\nmm_update=2\r\n"),
         "extreme", true, false, "20240102030405"},
    };
    for (const Case& c : cases) {
        // The EXPECT checks do not stop the loop, so the trace is what tells which case a failure
        // belongs to.
        SCOPED_TRACE(c.name);
        const SettingsState state = read_settings_state(c.text);
        EXPECT_EQ(profile_name(state.profile), c.profile);
        EXPECT_EQ(state.singlecore, c.singlecore);
        EXPECT_EQ(state.lotto, c.lotto);
        // An empty optional equals only another empty one, so a timestamp read as an empty string
        // would fail here.
        EXPECT_EQ(state.timestamp, c.timestamp);
    }
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, so a comparison also catches lines that are swapped or repeated.
Lines lines_of(const SettingsState& state) {
    Lines out;
    for (const SettingLine& line : state.lines) {
        out.emplace_back(line.name, line.value);
    }
    return out;
}

// Must match the values of standard_lines in content and order. The state line mm_update=1 is
// absent because the reader does not report it as a setting.
const Lines standard_settings = {{"arm_freq", "500"},
                                 {"gpu_freq", "175"},
                                 {"core_freq", "175"},
                                 {"sdram_freq", "275"},
                                 {"over_voltage", "-3"}};
// The counterpart for extreme_lines, bound to it in the same way.
const Lines extreme_settings = {{"arm_freq", "400"},
                                {"gpu_freq", "150"},
                                {"core_freq", "150"},
                                {"sdram_freq", "250"},
                                {"over_voltage", "-4"}};

// Takes a copy, so the shared constants stay unchanged. The pair goes last because block_text
// writes the core lines after the five values; the comment and the blank line around arm_control
// add no entry.
Lines with_core_lines(Lines lines) {
    lines.emplace_back("arm_control", "0x1");
    return lines;
}

// The lines of the settings block that the firmware reads: those of the
// block the state comes from, never the user's lines around it.
TEST(SettingsState, TheSettingsBlocksFirmwareLines) {
    const std::string user = testing::config_fixture("config-rpios.txt");
    struct Case {
        const char* name;
        std::string text;
        // An empty list means that no settings block was found, even if a stray state line still
        // sets a profile.
        Lines lines;
    };
    // Splitting at the first = turns "dtoverlay=vc4-kms-v3d,a=b" into the name dtoverlay and the
    // value "vc4-kms-v3d,a=b". "x=" and "noequals" both end up with an empty value, so a pair does
    // not show whether the = was there. A section header such as [pi4] is kept as a name like any
    // other line.
    const Case cases[] = {
        {"no block", user, {}},
        {"a state line in a comment only", user + "# mm_update=1 was here\n", {}},
        {"lotto record only", user + lotto_record_text("20240102030405"), {}},
        {"standard", user + block_text(standard_lines, "20240102030405"), standard_settings},
        {"extreme, core lines", user + block_text(extreme_lines, "20240102030405", true),
         with_core_lines(extreme_settings)},
        {"block, then a lost lottery",
         user + block_text(standard_lines, "20240102030405") + lotto_record_text("20250101000000"),
         standard_settings},
        {"two blocks: the last one's",
         user + block_text(extreme_lines, "20240102030405", true) +
             block_text(standard_lines, "20250101000000"),
         standard_settings},
        {"a block that lost its state line: its lines belong to none",
         user + "\n#UC8776832\n#20200101000000\narm_freq=100\n" +
             block_text(extreme_lines, "20240102030405"),
         extreme_settings},
        {"lines after a lotto record's state line belong to no block",
         "#UC8776832\n#20200101000000\nmm_update=3\narm_freq=100\nmm_update=1\n",
         {}},
        {"comments, blank lines and the timestamp line left out",
         "#UC8776832\n#20240102030405\n# mine\n \t\narm_freq=500\n  # indented\nmm_update=1\n",
         {{"arm_freq", "500"}}},
        {"split at the first =; a line without one is all name",
         "#UC8776832\n#20240102030405\ndtoverlay=vc4-kms-v3d,a=b\nnoequals\n[pi4]\nx=\n"
         "mm_update=2\n",
         {{"dtoverlay", "vc4-kms-v3d,a=b"}, {"noequals", ""}, {"[pi4]", ""}, {"x", ""}}},
        {"no timestamp line: the first line is a setting",
         "#UC8776832\narm_freq=500\nmm_update=1\n",
         {{"arm_freq", "500"}}},
        {"no final line feed",
         "#UC8776832\n#20240102030405\narm_freq=400\nmm_update=2",
         {{"arm_freq", "400"}}},
        {"CR LF line ends, decoded",
         decode_text("a=1\r\n#UC8776832\r\n#20240102030405\r\narm_freq=400\r\n"
                     "arm_control=0x1\r\nmm_update=2\r\n"),
         {{"arm_freq", "400"}, {"arm_control", "0x1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(read_settings_state(c.text)), c.lines);
    }
}

// What the engine writes reads back as the state it wrote, over every fixture.
TEST(SettingsState, TheEnginesOwnTexts) {
    for (const std::string& name : testing::config_fixture_names()) {
        SCOPED_TRACE(name);
        const std::string text = testing::config_fixture(name);
        // The fixtures have to start without a block; otherwise the checks after the run could
        // pass on old content.
        const SettingsState none = read_settings_state(text);
        EXPECT_FALSE(none.profile);
        EXPECT_FALSE(none.timestamp);

        const Switches single{.extreme = true, .singlecore = true};
        // The run starts from the plain fixture, so the block read back below can only come from
        // this write.
        const std::string written = testing::written_by_run(text, single, "20240102030405");
        const SettingsState state = read_settings_state(written);
        EXPECT_EQ(state.profile, Profile::extreme);
        EXPECT_TRUE(state.singlecore);
        EXPECT_FALSE(state.lotto);
        EXPECT_EQ(state.timestamp, "20240102030405");
        EXPECT_EQ(lines_of(state), with_core_lines(extreme_settings));

        const Switches lotto{.lotto = true};
        // Starts from the text that already has the extreme block, so this run must add its record
        // and leave that block intact.
        const std::string lost =
            testing::written_by_run(written, lotto, "20250101000000", {0.5, 0.5});
        const SettingsState after_loss = read_settings_state(lost);
        EXPECT_EQ(after_loss.profile, Profile::extreme);
        EXPECT_TRUE(after_loss.lotto);
        // Still the timestamp of the first run: 20250101000000 belongs to the lotto record and
        // must not replace it.
        EXPECT_EQ(after_loss.timestamp, "20240102030405");
        EXPECT_EQ(lines_of(after_loss), with_core_lines(extreme_settings));
    }
}

} // namespace
} // namespace bootclock
