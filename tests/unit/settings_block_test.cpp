#include "bootconfig/settings_block.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace bootclock {
namespace {

using testing::DebugCapture;

constexpr const char* ts = "20260102030405";

// The four blocks written out in full, line by line.
TEST(ComposeSettingsBlock, StandardWithoutCoreLines) {
    EXPECT_EQ(compose_settings_block(Profile::standard, ts, false), "\n"
                                                                    "#UC8776832\n"
                                                                    "#20260102030405\n"
                                                                    "arm_freq=500\n"
                                                                    "gpu_freq=175\n"
                                                                    "core_freq=175\n"
                                                                    "sdram_freq=275\n"
                                                                    "over_voltage=-3\n"
                                                                    "mm_update=1\n");
}

TEST(ComposeSettingsBlock, StandardWithCoreLines) {
    EXPECT_EQ(compose_settings_block(Profile::standard, ts, true), "\n"
                                                                   "#UC8776832\n"
                                                                   "#20260102030405\n"
                                                                   "arm_freq=500\n"
                                                                   "gpu_freq=175\n"
                                                                   "core_freq=175\n"
                                                                   "sdram_freq=275\n"
                                                                   "over_voltage=-3\n"
                                                                   "# Core configuration\n"
                                                                   "arm_control=0x1\n"
                                                                   "\n"
                                                                   "mm_update=1\n");
}

TEST(ComposeSettingsBlock, ExtremeWithoutCoreLines) {
    EXPECT_EQ(compose_settings_block(Profile::extreme, ts, false), "\n"
                                                                   "#UC8776832\n"
                                                                   "#20260102030405\n"
                                                                   "arm_freq=400\n"
                                                                   "gpu_freq=150\n"
                                                                   "core_freq=150\n"
                                                                   "sdram_freq=250\n"
                                                                   "over_voltage=-4\n"
                                                                   "mm_update=2\n");
}

TEST(ComposeSettingsBlock, ExtremeWithCoreLines) {
    EXPECT_EQ(compose_settings_block(Profile::extreme, ts, true), "\n"
                                                                  "#UC8776832\n"
                                                                  "#20260102030405\n"
                                                                  "arm_freq=400\n"
                                                                  "gpu_freq=150\n"
                                                                  "core_freq=150\n"
                                                                  "sdram_freq=250\n"
                                                                  "over_voltage=-4\n"
                                                                  "# Core configuration\n"
                                                                  "arm_control=0x1\n"
                                                                  "\n"
                                                                  "mm_update=2\n");
}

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
        EXPECT_EQ(state.already_modified, c.standard || c.extreme || c.lotto);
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
    EXPECT_EQ(capture.text(), "DEBUG: Recording lotto run without applying changes\n");
}

TEST(UpdateLottoTimestamp, RestampsEveryLottoRecordAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::string settings_block = "\n#UC8776832\n#20250101000000\narm_freq=500\ngpu_freq=175\n"
                                       "core_freq=175\nsdram_freq=275\nover_voltage=-3\n"
                                       "mm_update=1\n";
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
    update_lotto_timestamp("x\n", ts, true);
    EXPECT_EQ(capture.text(), "DEBUG: Updating lotto timestamp\n");
}

TEST(TimestampedOverloads, UseFourteenDigitsOfTheClock) {
    // The overloads without a timestamp take the current time: the record's
    // middle line is "#" and 14 ASCII digits.
    const std::string record = record_lotto_run("", false);
    ASSERT_EQ(record.size(), std::string("\n#UC8776832\n#20260102030405\nmm_update=3\n").size());
    const std::string stamp = record.substr(13, 14);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

    const std::string refreshed = update_lotto_timestamp("#UC8776832\n#\nmm_update=3\n", false);
    ASSERT_EQ(refreshed.size(), std::string("#UC8776832\n#20260102030405\nmm_update=3\n").size());
    EXPECT_EQ(refreshed.substr(12, 14).find_first_not_of("0123456789"), std::string::npos);
}

} // namespace
} // namespace bootclock
