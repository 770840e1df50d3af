/*
 * Pins down two ways to compare config.txt texts: one overlooks run timestamps and empty lines,
 * the other looks only at lines the firmware reads. Tables of small texts fix the edge cases, and
 * each pair is compared in both orders because the answer must not depend on which text comes
 * first. The fixture tests then apply the same comparisons to texts the engine itself produces
 * through written_by_run.
 */
#include "bootconfig/config_comparison.h"

#include "plan_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace bootclock {
namespace {

using testing::written_by_run;

const Switches extreme{.extreme = true};

TEST(SameApartFromTimestamps, Table) {
    const std::string block = "\n#UC8776832\n#20240102030405\narm_freq=400\nmm_update=2\n";
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    // Empty lines count for nothing, so four before the block equal one. Only a comment directly
    // after a line ending in the marker is overlooked, whether or not it looks like a timestamp;
    // "arm_freq=400" in that place is still compared. A missing final line feed counts as a
    // difference.
    const Case cases[] = {
        {"identical", "a\nb\n", "a\nb\n", true},
        {"both empty", "", "", true},
        {"empty lines only", "\n\n", "", true},
        {"empty lines grown", "a\n" + block, "a\n\n\n\n" + block, true},
        {"other timestamp", "a\n" + block,
         "a\n\n#UC8776832\n#20270104161704\narm_freq=400\nmm_update=2\n", true},
        {"timestamp of any form after a marker", block,
         "\n#UC8776832\n#2024\narm_freq=400\nmm_update=2\n", true},
        {"timestamp line missing on one side", block, "\n#UC8776832\narm_freq=400\nmm_update=2\n",
         true},
        {"a line after the marker that is no comment", "#UC8776832\narm_freq=400\nmm_update=2\n",
         "#UC8776832\narm_freq=401\nmm_update=2\n", false},
        {"a comment line elsewhere", "#20240102030405\na\n", "#20270104161704\na\n", false},
        {"a line that begins with the marker", "#UC8776832 x\n#1\n", "#UC8776832 x\n#2\n", false},
        // The lotto's timestamp refresh takes the line after any line that
        // ends with the marker.
        {"a line that ends with the marker", "x#UC8776832\n#1\nmm_update=3\n",
         "x#UC8776832\n#2\nmm_update=3\n", true},
        {"one digit", "arm_freq=400\n", "arm_freq=401\n", false},
        {"a blank line is not empty", "a\n \n", "a\n", false},
        {"a line more", "a\n", "a\nb\n", false},
        {"order", "a\nb\n", "b\na\n", false},
        {"last line feed", "a\nb", "a\nb\n", false},
        {"lines joined", "ab\n", "a\nb\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_apart_from_timestamps(c.a, c.b), c.same) << c.name;
        EXPECT_EQ(same_apart_from_timestamps(c.b, c.a), c.same) << c.name << " (swapped)";
    }
}

// The engine's own texts: a run at another time, and an update that grew
// the empty lines before the block, are the same apart from timestamps. (On
// a file with arm_freq, over_voltage ... lines of its own outside the first
// [all] section the first update removes those lines too; from then on
// updates are the same.)
TEST(SameApartFromTimestamps, RunsOfTheEngineAtOtherTimes) {
    for (const std::string& name : testing::config_fixture_names()) {
        SCOPED_TRACE(name);
        const std::string text = testing::config_fixture(name);
        const std::string first = written_by_run(text, extreme, "20240102030405");
        const std::string again = written_by_run(text, extreme, "20270104161704");
        // Starts from the text already written, not from the fixture, so this run has an earlier
        // block to replace.
        const std::string updated = written_by_run(first, extreme, "20270104161704");
        const std::string twice = written_by_run(updated, extreme, "20280101000000");
        const std::string thrice = written_by_run(twice, extreme, "20290101000000");
        EXPECT_TRUE(same_apart_from_timestamps(first, again));
        // The expectation flips for fixtures that lose lines of their own in the first update,
        // since that is a real change to the file.
        EXPECT_EQ(same_apart_from_timestamps(first, updated), !testing::update_strips_lines(name));
        EXPECT_TRUE(same_apart_from_timestamps(updated, twice));
        // Skips one run, so empty lines that pile up over several updates must not matter either.
        EXPECT_TRUE(same_apart_from_timestamps(updated, thrice));
        EXPECT_FALSE(same_apart_from_timestamps(text, first));
        // Fixture and timestamp are the same on both sides, so the difference can only come from
        // the switches.
        EXPECT_FALSE(same_apart_from_timestamps(first, written_by_run(text, {}, "20240102030405")));
    }
}

TEST(FirmwareLine, Table) {
    struct Case {
        const char* line;
        bool read;
    };
    // Leading blanks are skipped before the line is judged. What then is empty, begins with "#" or
    // begins with "mm_update=" is not read; the "=" is needed, so a bare "mm_update" still counts
    // as a read line.
    const Case cases[] = {
        {"arm_freq=400", true},
        {"  arm_freq=400", true},
        {"[all]", true},
        {" [pi4]", true},
        {"dtoverlay=vc4-kms-v3d", true},
        {"initramfs initrd.img followkernel", true},
        {"", false},
        {" \t ", false},
        {"#UC8776832", false},
        {"#20240102030405", false},
        {"  # Core configuration", false},
        {"mm_update=1", false},
        {"\tmm_update=3", false},
        {"mm_update", true}, // not the state line
        {"xmm_update=1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_firmware_line(c.line), c.read) << '"' << c.line << '"';
    }
}

TEST(SameFirmwareLines, Table) {
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    // Both texts are reduced to their read lines, which must then match exactly and in order. The
    // lotto record consists of an empty line, two comments and a state line, so nothing of it
    // remains and both sides come down to "arm_64bit=1". A trailing blank in a read line still
    // makes a difference.
    const Case cases[] = {
        {"comments and empty lines", "# a\n\narm_64bit=1\n", "arm_64bit=1\n# b\n\n\n", true},
        {"state lines", "arm_64bit=1\nmm_update=1\n", "arm_64bit=1\nmm_update=3\n", true},
        {"a lotto record", "arm_64bit=1\n",
         "arm_64bit=1\n\n#UC8776832\n#20240102030405\nmm_update=3\n", true},
        {"last line feed", "arm_64bit=1", "arm_64bit=1\n", true},
        {"a value", "arm_freq=400\n", "arm_freq=500\n", false},
        {"a section header", "arm_64bit=1\n", "arm_64bit=1\n[all]\n", false},
        {"order", "a=1\nb=2\n", "b=2\na=1\n", false},
        {"blanks in a read line", "a=1\n", "a=1 \n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_firmware_lines(c.a, c.b), c.same) << c.name;
        EXPECT_EQ(same_firmware_lines(c.b, c.a), c.same) << c.name << " (swapped)";
    }
}

TEST(SameFirmwareLines, TheEnginesBlocksAreReadAndItsRecordsAreNot) {
    for (const std::string& name : testing::config_fixture_names()) {
        SCOPED_TRACE(name);
        const std::string text = testing::config_fixture(name);
        // The extreme block brings settings such as arm_freq, which the firmware reads.
        EXPECT_FALSE(same_firmware_lines(text, written_by_run(text, extreme, "20240102030405")));
        const Switches lotto{.lotto = true};
        // The draws 0.5 and 0.5 lose the lottery, so the run adds only its record and no settings.
        EXPECT_TRUE(
            same_firmware_lines(text, written_by_run(text, lotto, "20240102030405", {0.5, 0.5})));
    }
}

} // namespace
} // namespace bootclock
