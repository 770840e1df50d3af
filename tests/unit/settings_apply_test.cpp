/*
 * Checks the editing of config.txt from the text before a run to the text and debug trace after
 * it. The ApplySettings fixture replaces clock, random draws and core count by scripted hooks, so
 * that each table row has one exact result. Rows set up draws and cores, run apply_settings on a
 * temporary directory and compare whole files. The later tests work on real files: links, owner
 * and mode, a full file system, and the default hooks. The last part covers how a model text
 * becomes the core count that the single-core choice depends on.
 */
#include "bootconfig/settings_apply.h"

#include "common/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bootclock {
namespace {

using testing::DebugCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Fourteen digits, the length that the removal pattern for the timestamp line asks for. The
// earlier run's timestamp has the same length, so an old block and its replacement are equally
// long and the sizes in the traces can be added up.
constexpr const char* run_timestamp = "20260102030405";

// What this run writes.
const std::string new_standard = testing::block_text(testing::standard_lines, run_timestamp);
const std::string new_extreme = testing::block_text(testing::extreme_lines, run_timestamp);
const std::string new_standard_core =
    testing::block_text(testing::standard_lines, run_timestamp, true);
const std::string new_extreme_core =
    testing::block_text(testing::extreme_lines, run_timestamp, true);
const std::string new_lotto = testing::lotto_record_text(run_timestamp);

// What an earlier run left.
constexpr const char* earlier_timestamp = "20250101000000";
// These differ from the texts above only in the timestamp. A test that expects a new text
// therefore also proves that the old block was replaced and not just left in place.
const std::string old_standard = testing::block_text(testing::standard_lines, earlier_timestamp);
const std::string old_extreme = testing::block_text(testing::extreme_lines, earlier_timestamp);
const std::string old_extreme_core =
    testing::block_text(testing::extreme_lines, earlier_timestamp, true);
const std::string old_lotto = testing::lotto_record_text(earlier_timestamp);

// A user's configuration without an [all] section: removal takes the pattern path.
const std::string user = "dtparam=audio=on\n";

// Expects text with plain line feeds; a carriage return already present would be doubled.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// The patterns as the debug trace spells them, in the order in which they are applied. The trace
// test pairs them by index with a list of removed lengths, so an entry added or moved here needs
// the same change there.
const std::vector<std::string> pattern_names = {
    "#UC8776832.*?\\n",           "#\\d{14}.*?\\n",       "arm_freq=\\d+.*?\\n",
    "gpu_freq=\\d+.*?\\n",        "core_freq=\\d+.*?\\n", "sdram_freq=\\d+.*?\\n",
    "over_voltage=.*?\\n",        "arm_control=.*?\\n",   "mm_update=\\d+.*?\\n",
    "# Core configuration.*?\\n",
};

// A text before a run, the run's switches, draws and core count, and the
// text it writes.
struct StateCase {
    const char* name;
    std::string before;
    Switches switches;
    // Values in the order taken. With lotto the first is compared with 0.1; below it, and without
    // singlecore, a second one below 0.3 turns the core lines on. Without force and without an
    // earlier record, a last one below 0.1 decides whether the block is written. So {0.05, 0.2,
    // 0.5} gives core lines but no luck, and {0.5, 0.05} gives luck without core lines.
    std::deque<double> draws;
    std::string after;
    // With a count of 1 there is no core to switch off, and the core lines are left out even when
    // asked for.
    int cores = 4;
};

// Runs apply_settings on a temporary boot directory with a fixed clock, a
// scripted list of draws (taking more than scripted, or fewer, fails the
// test) and a given core count.
class ApplySettings : public ::testing::Test {
  protected:
    // Runs after each test of the fixture, so a test that sets draws itself also fails when the
    // code takes fewer than expected.
    void TearDown() override {
        EXPECT_TRUE(draws.empty()) << draws.size() << " scripted draw(s) not taken";
    }

    // The hooks refer to the fixture's members and hold no copies of draws and cores: a test may
    // change these between runs, and what a run takes from draws is missing there afterwards. The
    // timestamp is the same for each call.
    ApplyHooks hooks() {
        return {[] { return std::string(run_timestamp); }, testing::scripted_draw(draws),
                [this] {
                    ++core_count_calls;
                    return cores;
                }};
    }

    bool run(const Switches& switches) {
        return apply_settings(dir.path(), switches, hooks());
    }

    std::string config_path() const {
        return dir.file("config.txt");
    }
    void write_config(const std::string& bytes) {
        write_bytes(config_path(), bytes);
    }
    std::string read_config() const {
        return read_bytes(config_path());
    }
    std::string reading_line() const {
        return "Reading config file: " + config_path();
    }
    // Also proves that no temporary file stays behind after a write.
    void expect_only_config_in_directory() const {
        EXPECT_EQ(testing::directory_entries(dir.path()), std::set<std::string>{"config.txt"});
    }
    // Runs the case on its text and checks what is written.
    void expect_written(const StateCase& c) {
        SCOPED_TRACE(c.name);
        write_config(c.before);
        draws = c.draws;
        cores = c.cores;
        EXPECT_TRUE(run(c.switches));
        EXPECT_EQ(read_config(), c.after);
        EXPECT_TRUE(draws.empty()) << draws.size() << " scripted draw(s) not taken";
        // Drops what a failed row left over, so that its draws are not reported a second time at
        // the end of the test.
        draws.clear();
        expect_only_config_in_directory();
    }

    TempDir dir;
    DebugCapture capture;
    std::deque<double> draws;
    int cores = 4;
    int core_count_calls = 0;
};

// Every row of the state table, the lottery draws with their boundaries, undo,
// force and the single-core choice: the text written for each.
TEST_F(ApplySettings, WritesTheExpectedTextForEveryStateAndSwitch) {
    // The draws show which decisions a row reaches, since a draw too many or too few fails it. An
    // existing lotto record without force needs only the first draw, as the outcome is fixed: the
    // timestamp is refreshed. Force also skips the luck draw, so 0.99 still writes the block. Undo
    // rows script none. The boundary rows use exactly 0.1 and 0.3, which must lose because the
    // comparisons are strict.
    const StateCase cases[] = {
        // No block yet.
        {"plain, no block", user, {}, {}, user + new_standard},
        {"extreme, no block", user, {.extreme = true}, {}, user + new_extreme},
        {"no final line feed", "dtparam=audio=on", {}, {}, "dtparam=audio=on" + new_standard},
        {"empty file", "", {}, {}, new_standard},
        {"NUL is an ordinary character",
         std::string("a=\0b\n", 5),
         {},
         {},
         std::string("a=\0b\n", 5) + new_standard},
        {"force, no block", user, {.extreme = true, .force = true}, {}, user + new_extreme},
        {"lotto hit, no block", user, {.lotto = true}, {0.5, 0.05}, user + new_standard},
        {"lotto hit at zero", user, {.lotto = true}, {0.5, 0.0}, user + new_standard},
        {"lotto miss, no block", user, {.lotto = true}, {0.5, 0.5}, user + new_lotto},
        {"lotto draw of exactly 0.1 misses", user, {.lotto = true}, {0.5, 0.1}, user + new_lotto},
        // A settings block.
        {"plain, settings block", user + old_standard, {}, {}, user + "\n" + new_standard},
        {"extreme over standard",
         user + old_standard,
         {.extreme = true},
         {},
         user + "\n" + new_extreme},
        {"section path keeps its line feeds",
         "[all]\n" + old_standard,
         {},
         {},
         "[all]\n\n\n" + new_standard},
        {"force, settings block",
         user + old_standard,
         {.force = true},
         {},
         user + "\n" + new_standard},
        {"lotto hit replaces the block",
         user + old_standard,
         {.lotto = true},
         {0.5, 0.05},
         user + "\n" + new_standard},
        {"lotto miss adds a record after the block",
         user + old_extreme,
         {.extreme = true, .lotto = true},
         {0.5, 0.9},
         user + old_extreme + new_lotto},
        // A lotto record, with or without a settings block.
        {"plain, lotto record", user + old_lotto, {}, {}, user + "\n" + new_standard},
        {"plain, block and lotto record",
         user + old_standard + old_lotto,
         {},
         {},
         user + "\n" + new_standard},
        {"lotto, record: refresh only", user + old_lotto, {.lotto = true}, {0.5}, user + new_lotto},
        {"lotto, block and record: refresh only",
         user + old_standard + old_lotto,
         {.extreme = true, .lotto = true},
         {0.5},
         user + old_standard + new_lotto},
        {"lotto and force, record",
         user + old_lotto,
         {.lotto = true, .force = true},
         {0.5},
         user + "\n" + new_standard},
        {"lotto and force, no block",
         user,
         {.lotto = true, .force = true},
         {0.99},
         user + new_standard},
        // The single-core choice.
        {"singlecore", user, {.singlecore = true}, {}, user + new_standard_core},
        {"singlecore extreme, two cores",
         user,
         {.extreme = true, .singlecore = true},
         {},
         user + new_extreme_core,
         2},
        {"singlecore on a single-core board",
         user,
         {.singlecore = true},
         {},
         user + new_standard,
         1},
        {"secondary draw wins the core lines",
         user,
         {.lotto = true, .force = true},
         {0.05, 0.2},
         user + new_standard_core},
        {"secondary draw of exactly 0.3 loses",
         user,
         {.lotto = true, .force = true},
         {0.05, 0.3},
         user + new_standard},
        {"first draw of exactly 0.1: no secondary draw",
         user,
         {.lotto = true, .force = true},
         {0.1},
         user + new_standard},
        {"secondary draw won on a single-core board",
         user,
         {.extreme = true, .lotto = true, .force = true},
         {0.0, 0.0},
         user + new_extreme,
         1},
        {"secondary draw, then lucky",
         user,
         {.lotto = true},
         {0.05, 0.2, 0.05},
         user + new_standard_core},
        {"secondary draw, then not lucky",
         user,
         {.lotto = true},
         {0.05, 0.2, 0.5},
         user + new_lotto},
        {"singlecore with lotto: no secondary draw",
         user,
         {.lotto = true, .singlecore = true},
         {0.05, 0.05},
         user + new_standard_core},
        {"singlecore with lotto, record refreshed",
         user + old_lotto,
         {.lotto = true, .singlecore = true},
         {0.05},
         user + new_lotto},
        // Undo: no draw, whatever the other switches.
        {"undo", user + old_standard, {.undo = true}, {}, user + "\n"},
        {"undo with every other switch",
         user + old_extreme_core,
         {.undo = true, .extreme = true, .lotto = true, .force = true, .singlecore = true},
         {},
         user + "\n"},
        {"undo of a block and a lotto record",
         user + old_standard + old_lotto,
         {.undo = true},
         {},
         user + "\n"},
        {"undo of a lotto record",
         user + old_lotto,
         {.undo = true, .lotto = true},
         {},
         user + "\n"},
        // A state line only in a comment counts as a block that removal cannot find.
        {"plain, state line in a comment",
         "# mm_update=1 note\n",
         {},
         {},
         "# mm_update=1 note\n" + new_standard},
        {"undo, state line in a comment",
         "# mm_update=1 note\n",
         {.undo = true},
         {},
         "# mm_update=1 note\n"},
        {"undo via the section path",
         "[all]\n" + old_standard + "[pi4]\nx=1\n",
         {.undo = true},
         {},
         "[all]\n\n\n[pi4]\nx=1\n"},
    };
    for (const auto& c : cases) {
        expect_written(c);
    }
    EXPECT_EQ(capture.text(), "") << "debug lines without --debug";
}

// On the section path the empty lines before the block grow by two with
// every update; on the pattern path they stay as they are.
TEST_F(ApplySettings, RepeatedUpdates) {
    write_config("[all]\n" + old_standard);
    ASSERT_TRUE(run({}));
    EXPECT_EQ(read_config(), "[all]\n\n\n" + new_standard);
    ASSERT_TRUE(run({}));
    EXPECT_EQ(read_config(), "[all]\n\n\n\n\n" + new_standard);

    // The result is checked only after the second run: the first removal leaves one empty line
    // before the block, and the second must neither add to it nor take it away.
    write_config(user + old_standard);
    ASSERT_TRUE(run({}));
    ASSERT_TRUE(run({}));
    EXPECT_EQ(read_config(), user + "\n" + new_standard);
}

// A text whose last section header is a conditional filter: the settings block
// goes after an "[all]" line on every path that appends one; the lotto record
// and the undo append none, and the "[all]" stays after an undo.
TEST_F(ApplySettings, AllLineWhenTheTextEndsUnderAFilter) {
    const std::string tail = "a=1\n[pi4]\nb=2\n"; // no [all]: the pattern path
    const std::string mended = tail + "[all]";    // as a first run leaves it
    const std::string with_all = "[all]\nx=1\n" + tail;
    // The "[all]" is appended without a line feed of its own, because the block begins with one
    // that completes the line. A text that does not end in a line feed gets one before the
    // "[all]", as otherwise "b=2[all]" would be a single line. In the update rows the old block is
    // removed first, and the text that remains decides: if it ends under [pi4] an "[all]" is
    // added, if it ends under an "[all]" none is.
    const StateCase cases[] = {
        {"plain", tail, {}, {}, mended + new_standard},
        {"extreme", tail, {.extreme = true}, {}, mended + new_extreme},
        {"singlecore", tail, {.singlecore = true}, {}, mended + new_standard_core},
        {"no final line feed", "a=1\n[pi4]\nb=2", {}, {}, "a=1\n[pi4]\nb=2\n[all]" + new_standard},
        {"force, no block", tail, {.force = true}, {}, mended + new_standard},
        {"lotto hit", tail, {.lotto = true}, {0.5, 0.05}, mended + new_standard},
        {"lotto and force", tail, {.lotto = true, .force = true}, {0.5}, mended + new_standard},
        {"lotto miss: no [all]", tail, {.lotto = true}, {0.5, 0.5}, tail + new_lotto},
        {"lotto refresh: no [all]", tail + old_lotto, {.lotto = true}, {0.5}, tail + new_lotto},
        {"undo: no [all]", tail + old_standard, {.undo = true}, {}, tail + "\n"},
        // A block that an earlier run left under the filter is moved after an [all].
        {"update", tail + old_standard, {}, {}, tail + "\n[all]" + new_standard},
        {"force", tail + old_extreme, {.force = true}, {}, tail + "\n[all]" + new_standard},
        {"lotto hit over a block",
         tail + old_standard,
         {.extreme = true, .lotto = true},
         {0.5, 0.0},
         tail + "\n[all]" + new_extreme},
        {"plain over a lotto record", tail + old_lotto, {}, {}, tail + "\n[all]" + new_standard},
        // What a first run wrote: its "[all]" is found last, no second one.
        {"update of a mended text", mended + old_standard, {}, {}, mended + "\n\n" + new_standard},
        {"force on a mended text",
         mended + old_standard,
         {.extreme = true, .force = true},
         {},
         mended + "\n\n" + new_extreme},
        {"lotto miss after a mended text",
         mended + old_standard,
         {.lotto = true},
         {0.5, 0.5},
         mended + old_standard + new_lotto},
        {"undo keeps the [all]", mended + old_standard, {.undo = true}, {}, mended + "\n\n"},
        // The same with an [all] earlier in the text: removal takes the pattern path.
        {"earlier [all]: plain", with_all, {}, {}, with_all + "[all]" + new_standard},
        {"earlier [all]: update",
         with_all + "[all]" + old_standard,
         {},
         {},
         with_all + "[all]\n" + new_standard},
        {"earlier [all]: undo keeps the [all]",
         with_all + "[all]" + old_standard,
         {.undo = true},
         {},
         with_all + "[all]\n"},
    };
    for (const auto& c : cases) {
        expect_written(c);
    }
    EXPECT_EQ(capture.text(), "") << "debug lines without --debug";
}

// Lines of the text that are exactly "[all]".
std::size_t count_all_lines(const std::string& text) {
    // Compares whole lines, so an "[all]" inside a comment or a value does not count.
    std::size_t count = 0;
    for (const auto& line : testing::split_lines(text)) {
        count += line == "[all]" ? 1 : 0;
    }
    return count;
}

// Run after run on a text that ended under a filter: one "[all]" line, always
// right before the one block, which ends the text.
TEST_F(ApplySettings, RepeatedRunsUnderAFilterKeepOneAllLine) {
    // The first text has no "[all]" at the start, so the added one is the first and later removals
    // work on its section. The second has its own at the top, without a block below it, so removal
    // falls back to the patterns. It also lacks a final line feed. Both routes must end with
    // exactly one line more than the text had.
    for (const std::string tail : {"a=1\n[pi4]\nb=2\n", "[all]\nx=1\n[none]\ny=2"}) {
        SCOPED_TRACE(tail);
        write_config(tail);
        const Switches runs[] = {{}, {.extreme = true}, {.force = true}, {.singlecore = true}, {}};
        for (const Switches& switches : runs) {
            EXPECT_TRUE(run(switches));
            const std::string text = read_config();
            EXPECT_EQ(count_all_lines(text), count_all_lines(tail) + 1) << text;
            // The last "[all]" line must come before the first marker, and no second marker may
            // follow. Together with the check that the text ends with the block, this leaves no
            // place for an older block or for another section header behind the settings.
            const std::size_t all_line = text.rfind("\n[all]\n");
            const std::size_t marker = text.find("#UC8776832");
            ASSERT_NE(all_line, std::string::npos) << text;
            EXPECT_LT(all_line, marker) << text;
            EXPECT_EQ(text.find("#UC8776832", marker + 1), std::string::npos) << text;
            const std::string& block = switches.singlecore ? new_standard_core
                                       : switches.extreme  ? new_extreme
                                                           : new_standard;
            EXPECT_TRUE(text.ends_with(block)) << text;
        }
        EXPECT_TRUE(run({.undo = true}));
        EXPECT_EQ(count_all_lines(read_config()), count_all_lines(tail) + 1);
        EXPECT_EQ(read_config().find("#UC8776832"), std::string::npos);
    }
}

// The message stands right before the size, and the size counts the "[all]",
// on every path that appends the block.
TEST_F(ApplySettings, TraceOfAllLine) {
    const std::string tail = "a=1\n[pi4]\nb=2\n";
    const StateCase cases[] = {
        {"add", tail, {.debug = true}, {}, tail + "[all]" + new_standard},
        {"update", tail + old_standard, {.debug = true}, {}, tail + "\n[all]" + new_standard},
        {"lucky draw",
         tail,
         {.lotto = true, .debug = true},
         {0.5, 0.05},
         tail + "[all]" + new_standard},
        {"lotto and force over a record",
         tail + old_lotto,
         {.lotto = true, .force = true, .debug = true},
         {0.5},
         tail + "\n[all]" + new_standard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        expect_written(c);
        std::vector<std::string> messages = capture.messages();
        ASSERT_GE(messages.size(), 3u);
        // The three closing messages are compared exactly and the rest is searched for
        // "Appending", so the message must appear once and just before the size. In the first row
        // that size is 14 + 5 + 111 = 130 bytes: text, "[all]" and block.
        const std::vector<std::string> last(messages.end() - 3, messages.end());
        const std::vector<std::string> expected = {
            "Appending [all] so that the settings apply on every board",
            "Writing new config with size: " + std::to_string(c.after.size()) + " bytes",
            "Config file updated successfully",
        };
        EXPECT_EQ(last, expected);
        messages.resize(messages.size() - 3);
        for (const auto& message : messages) {
            EXPECT_EQ(message.find("Appending"), std::string::npos) << message;
        }
    }
}

TEST_F(ApplySettings, MissingConfigReturnsFalse) {
    // No draws are scripted although lotto is set: the missing file has to be noticed before any
    // draw is taken. The file must not be created either, so the directory stays empty.
    EXPECT_FALSE(run({.lotto = true, .debug = true}));
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"Error: " + config_path() + " not found"});
    EXPECT_TRUE(testing::directory_entries(dir.path()).empty());
}

TEST_F(ApplySettings, UndoWithoutBlockDoesNotWriteTheFile) {
    // With undo the other switches have no effect, so both sets must give the same trace. The
    // second one would otherwise need draws, and none are scripted.
    for (const Switches& switches : {Switches{.undo = true, .debug = true}, Switches{.undo = true,
                                                                            .extreme = true,
                                                                            .lotto = true,
                                                                            .force = true,
                                                                            .singlecore = true,
                                                                            .debug = true}}) {
        capture.clear();
        write_config(user);
        ASSERT_EQ(::chmod(config_path().c_str(), 0640), 0);
        struct stat before {};
        ASSERT_EQ(::stat(config_path().c_str(), &before), 0);
        EXPECT_TRUE(run(switches));
        struct stat after {};
        ASSERT_EQ(::stat(config_path().c_str(), &after), 0);
        // Any write replaces the file by a new one: a new inode.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(read_config(), user);
        expect_only_config_in_directory();
        const std::vector<std::string> expected = {
            reading_line(),
            "Original config file size: 17 bytes",
            "Current status: standard=False, extreme=False, lotto=False",
            "Processing undo request",
            "No modifications found to remove",
        };
        EXPECT_EQ(capture.messages(), expected);
    }
    // The single-core switch in the second set must not lead to a question about the board during
    // an undo.
    EXPECT_EQ(core_count_calls, 0);
}

// A run's whole trace after its "Reading config file" line, and the text it
// leaves (nothing: not checked).
struct TraceCase {
    const char* name;
    std::string before;
    Switches switches;
    std::deque<double> draws;
    int cores;
    // Without the "Reading config file" line, which names the temporary directory and is put in
    // front by the test.
    std::vector<std::string> messages;
    std::optional<std::string> after;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for the
// parameter, instead of a dump of the object's bytes.
void PrintTo(const TraceCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<TraceCase> trace_cases() {
    std::vector<TraceCase> cases;
    cases.push_back({"PlainAdd",
                     user,
                     {.debug = true},
                     {},
                     4,
                     {
                         "Original config file size: 17 bytes",
                         "Current status: standard=False, extreme=False, lotto=False",
                         "Standard settings prepared",
                         "Adding new settings",
                         "Writing new config with size: 128 bytes",
                         "Config file updated successfully",
                     },
                     user + new_standard});
    cases.push_back({"UpdateViaSectionPath",
                     "[all]\n" + old_standard,
                     {.extreme = true, .singlecore = true, .debug = true},
                     {},
                     4,
                     {
                         "Original config file size: 117 bytes",
                         "Current status: standard=True, extreme=False, lotto=False",
                         "Setting up single-core mode (disabling 3 cores)",
                         "Extreme settings prepared",
                         "Updating existing settings",
                         "Removing settings from config",
                         "Original config length: 117",
                         "Found [all] section, removing settings from it",
                         "After removing settings, length: 8",
                         "Successfully removed settings using section replacement",
                         "Writing new config with size: 157 bytes",
                         "Config file updated successfully",
                     },
                     "[all]\n\n\n" + new_extreme_core});
    {
        // Lengths in characters, sizes in bytes: the "é" is one character, two bytes.
        const std::string mine = "dtparam=audio=on # caf\xC3\xA9\n";
        // The user's line has 24 characters in 25 bytes. With the block of 149 and the record of
        // 40 that makes 214 bytes but 213 characters, so a mix-up of the two measures shows in the
        // first and the sixth message.
        std::vector<std::string> expected = {
            "Original config file size: 214 bytes",
            "Current status: standard=False, extreme=True, lotto=True",
            "Processing undo request",
            "Found existing modifications, removing them",
            "Removing settings from config",
            "Original config length: 213",
            "Using direct pattern matching to remove settings",
        };
        // Characters removed by each pattern, in the order of pattern_names. Marker, timestamp and
        // mm_update lines stand in both the block and the lotto record and count twice: 2 x 11 =
        // 22, 2 x 16 = 32 and 2 x 12 = 24. The sum is 186, and 213 - 186 = 27; the final length is
        // 25, so two more characters go without a message of their own.
        const int removed[] = {22, 32, 13, 13, 14, 15, 16, 16, 24, 21};
        for (std::size_t i = 0; i < pattern_names.size(); ++i) {
            expected.push_back("Removed " + std::to_string(removed[i]) +
                               " characters with pattern " + pattern_names[i]);
        }
        expected.insert(expected.end(), {
                                            "Final config length: 25",
                                            "Writing new config with size: 26 bytes",
                                            "Config file updated",
                                        });
        cases.push_back({"UndoViaPatternPath",
                         mine + old_extreme_core + old_lotto,
                         {.undo = true, .debug = true},
                         {},
                         4,
                         expected,
                         mine + "\n"});
    }
    cases.push_back({"LottoMiss",
                     user,
                     {.lotto = true, .debug = true},
                     {0.5, 0.5},
                     4,
                     {
                         "Original config file size: 17 bytes",
                         "Current status: standard=False, extreme=False, lotto=False",
                         "Standard settings prepared",
                         "Processing lotto request without force",
                         "Not lucky (90% chance miss)",
                         "Recording lotto run without applying changes",
                     },
                     user + new_lotto});
    cases.push_back({"LottoRefresh",
                     user + old_standard + old_lotto,
                     {.lotto = true, .debug = true},
                     {0.5},
                     4,
                     {
                         "Original config file size: 168 bytes",
                         "Current status: standard=True, extreme=False, lotto=True",
                         "Standard settings prepared",
                         "Processing lotto request without force",
                         "Lotto already ran, updating timestamp only",
                         "Updating lotto timestamp",
                     },
                     user + old_standard + new_lotto});
    // The three draws can be followed in the messages: 0.05 is below 0.1 and opens the secondary
    // draw, 0.2 is below 0.3 and turns on the core lines, and the last 0.05 is the lucky one. With
    // two cores one is disabled. The size 17 + 149 = 166 shows that the core lines were written,
    // though the text itself is not compared here.
    cases.push_back({"LuckyDrawWithSecondaryCoreDraw",
                     user,
                     {.lotto = true, .debug = true},
                     {0.05, 0.2, 0.05},
                     2,
                     {
                         "Original config file size: 17 bytes",
                         "Current status: standard=False, extreme=False, lotto=False",
                         "Lotto passed (10% chance)",
                         "Single-core enabled (30% secondary chance)",
                         "Setting up single-core mode (disabling 1 cores)",
                         "Standard settings prepared",
                         "Processing lotto request without force",
                         "Lucky draw! (10% chance hit)",
                         "Adding new settings",
                         "Writing new config with size: 166 bytes",
                         "Config file updated successfully",
                     },
                     std::nullopt});
    return cases;
}

// Adds the parameter to the fixture; the hooks, the capture and the check for unused draws are
// inherited.
class ApplySettingsTrace : public ApplySettings, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(ApplySettingsTrace, Of) {
    const TraceCase& c = GetParam();
    write_config(c.before);
    draws = c.draws;
    cores = c.cores;
    EXPECT_TRUE(run(c.switches));
    std::vector<std::string> expected = {reading_line()};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(capture.messages(), expected);
    if (c.after) {
        EXPECT_EQ(read_config(), *c.after);
    }
}

// The empty first argument leaves out the instantiation prefix, so a test is called
// ApplySettingsTrace.Of/PlainAdd. The row names become part of test names and must therefore be
// unique and made of letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(, ApplySettingsTrace, ::testing::ValuesIn(trace_cases()),
                         [](const ::testing::TestParamInfo<TraceCase>& info) {
                             return std::string(info.param.name);
                         });

// With lotto and force the block is applied for certain, with the force
// message; the single-core draw still happens.
TEST_F(ApplySettings, TraceOfLottoWithForce) {
    write_config(user + old_standard);
    // One value is enough: 0.5 fails the first comparison, so no secondary draw follows, and force
    // leaves out the luck draw.
    draws = {0.5};
    EXPECT_TRUE(run({.lotto = true, .force = true, .debug = true}));
    const std::vector<std::string> messages = capture.messages();
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(messages[3], "Standard settings prepared");
    EXPECT_EQ(messages[4], "Force flag used, removing existing settings");
    EXPECT_EQ(messages[5], "Removing settings from config");
    EXPECT_EQ(messages.back(), "Config file updated successfully");
    EXPECT_EQ(read_config(), user + "\n" + new_standard);
}

// A block inside the first [all] section and another after a later header:
// the undo removes only the first and warns about what is left.
TEST_F(ApplySettings, UndoWarnsAboutLeftovers) {
    // Once the removal from the [all] section has changed the text it counts as done and the
    // patterns are not tried, so the block under [pi4] stays. Of the 234 bytes, 8 + 6 + 111 = 125
    // remain. The status line reports both kinds of settings because it looks at the whole text.
    const std::string before = "[all]\n" + old_standard + "[pi4]\n" + old_extreme;
    write_config(before);
    EXPECT_TRUE(run({.undo = true, .debug = true}));
    const std::string after = "[all]\n\n\n[pi4]\n" + old_extreme;
    EXPECT_EQ(read_config(), after);
    const std::vector<std::string> expected = {
        reading_line(),
        "Original config file size: 234 bytes",
        "Current status: standard=True, extreme=True, lotto=False",
        "Processing undo request",
        "Found existing modifications, removing them",
        "Removing settings from config",
        "Original config length: 234",
        "Found [all] section, removing settings from it",
        "After removing settings, length: 125",
        "Successfully removed settings using section replacement",
        "WARNING: UC8776832 marker still present after removal!",
        "WARNING: mm_update still present after removal!",
        "Writing new config with size: 125 bytes",
        "Config file updated",
    };
    EXPECT_EQ(capture.messages(), expected);

    capture.clear();
    // The same run without debug leaves the same text and prints nothing, the two warnings
    // included.
    write_config(before);
    EXPECT_TRUE(run({.undo = true}));
    EXPECT_EQ(read_config(), after);
    EXPECT_EQ(capture.text(), "");
}

// CR LF and lone CR line ends come back as line feeds on every path that
// writes; sizes are those of the normalised text.
TEST_F(ApplySettings, RewritesCarriageReturnsAsLineFeeds) {
    // The raw text has 14 bytes: a CR LF pair becomes one line feed, and so does the lone CR. That
    // leaves 12, the size the trace must report further down.
    const std::string mixed = "a=1\r\nb=2\rc=3\r\n";
    const std::string normal = "a=1\nb=2\nc=3\n";
    const StateCase cases[] = {
        {"plain", mixed, {}, {}, normal + new_standard},
        {"update", with_crlf(normal + old_standard), {}, {}, normal + "\n" + new_standard},
        {"undo", with_crlf(normal + old_standard), {.undo = true}, {}, normal + "\n"},
        {"lotto miss", mixed, {.lotto = true}, {0.5, 0.5}, normal + new_lotto},
        {"lotto refresh",
         with_crlf(normal + old_lotto),
         {.lotto = true},
         {0.5},
         normal + new_lotto},
    };
    for (const auto& c : cases) {
        expect_written(c);
    }

    capture.clear();
    write_config(mixed);
    EXPECT_TRUE(run({.debug = true}));
    const std::vector<std::string> messages = capture.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Original config file size: 12 bytes");
}

// One two-byte character in a comment and 99 one-byte characters: 101 bytes.
TEST_F(ApplySettings, SizesCountBytes) {
    // The prefix takes 8 bytes, the filler 92 and the line feed 1. Counted in characters it would
    // be 100, so the expected 101, and 101 + 111 = 212 after the block is added, hold only for
    // bytes.
    const std::string text = "# caf\xC3\xA9 " + std::string(92, 'x') + "\n";
    ASSERT_EQ(text.size(), 101u);
    write_config(text);
    EXPECT_TRUE(run({.debug = true}));
    const std::vector<std::string> messages = capture.messages();
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[1], "Original config file size: 101 bytes");
    EXPECT_EQ(messages[5], "Writing new config with size: 212 bytes");
    EXPECT_EQ(read_config().size(), 212u);
}

TEST_F(ApplySettings, InvalidUtf8ThrowsAndLeavesTheFileAlone) {
    // The bad bytes stand in the user's part, before a block or after it, since the whole file has
    // to be decodable before anything is changed. Undo must refuse as well. The Latin-1 row also
    // has a CR LF line end, which must survive: a refused file is not even normalised.
    const std::string bad_files[] = {
        user + "\x80\n" + old_standard,
        "caf\xE9\r\n",                     // Latin-1
        user + "\xC0\xAF",                 // overlong "/"
        "x\xED\xA0\x80\n" + old_lotto,     // encoded surrogate
        old_standard + "\xF4\x90\x80\x80", // above U+10FFFF
    };
    for (const auto& bytes : bad_files) {
        for (const Switches& switches : {Switches{}, Switches{.undo = true}}) {
            SCOPED_TRACE(::testing::PrintToString(bytes));
            write_config(bytes);
            try {
                run(switches);
                ADD_FAILURE() << "no exception for invalid UTF-8";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(config_path()), std::string::npos) << e.what();
            }
            EXPECT_EQ(read_config(), bytes);
            expect_only_config_in_directory();
        }
    }
}

TEST_F(ApplySettings, UnreadableConfigThrowsNamingIt) {
    // A directory in place of the file is an error and not a missing configuration, for which the
    // result would be false.
    std::filesystem::create_directory(config_path());
    try {
        run({});
        ADD_FAILURE() << "no exception for a config.txt that is a directory";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(config_path()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(config_path()));
    expect_only_config_in_directory();
}

// A symbolic link keeps pointing where it did; the file it points to is
// replaced, in its own directory.
TEST(ApplySettingsFiles, SymlinkedConfigKeepsTheLink) {
    TempDir dir;
    const std::string boot = dir.file("boot");
    const std::string real = dir.file("real");
    std::filesystem::create_directory(boot);
    std::filesystem::create_directory(real);
    write_bytes(real + "/config.txt", user);
    // The link is relative and counts from the directory boot. Replacing a file by renaming a new
    // one over the link would destroy the link, so the target has to be found first and the new
    // file made beside it; the two directory checks at the end show that neither place keeps a
    // temporary file.
    std::filesystem::create_symlink("../real/config.txt", boot + "/config.txt");

    ApplyHooks hooks{[] { return std::string(run_timestamp); }, [] { return 0.5; },
                     [] { return 4; }};
    EXPECT_TRUE(apply_settings(boot, Switches{}, hooks));

    EXPECT_TRUE(std::filesystem::is_symlink(boot + "/config.txt"));
    EXPECT_EQ(std::filesystem::read_symlink(boot + "/config.txt"), "../real/config.txt");
    EXPECT_EQ(read_bytes(real + "/config.txt"), user + new_standard);
    EXPECT_EQ(testing::directory_entries(boot), std::set<std::string>{"config.txt"});
    EXPECT_EQ(testing::directory_entries(real), std::set<std::string>{"config.txt"});
}

// /proc lies on a file system of its own wherever the test runs; a link
// there leads off the boot directory's, and nothing is read or written.
TEST(ApplySettingsFiles, LinkOffTheBootDirectorysFileSystemIsRefused) {
    TempDir dir;
    // Undo has nothing to remove from this text, but the refusal must come before the text is even
    // considered. The message names the link, where it leads and the boot directory.
    std::filesystem::create_symlink("/proc/version", dir.file("config.txt"));
    ApplyHooks hooks{[] { return std::string(run_timestamp); }, [] { return 0.5; },
                     [] { return 4; }};
    try {
        apply_settings(dir.path(), Switches{.undo = true}, hooks);
        ADD_FAILURE() << "no exception for a link off the file system";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot edit " + dir.file("config.txt") +
                                             ": it leads to /proc/version, on another file "
                                             "system than " +
                                             dir.path());
    }
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("config.txt")), "/proc/version");
    EXPECT_EQ(testing::directory_entries(dir.path()), std::set<std::string>{"config.txt"});
}

TEST(ApplySettingsFiles, DanglingSymlinkIsAMissingConfig) {
    TempDir dir;
    // The result is false, as for a missing file, and the run must not create the file that the
    // link names.
    std::filesystem::create_symlink("nowhere.txt", dir.file("config.txt"));
    ApplyHooks hooks{[] { return std::string(run_timestamp); }, [] { return 0.5; },
                     [] { return 4; }};
    EXPECT_FALSE(apply_settings(dir.path(), Switches{}, hooks));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere.txt")));
}

TEST(ApplySettingsFiles, KeepsPermissionBitsAndOwner) {
    TempDir dir;
    const std::string path = dir.file("config.txt");
    write_bytes(path, user);
    // The write makes a new file, so mode and owner have to be carried over to it. 0604 is a mode
    // that a newly created file would hardly get by itself, with others allowed to read and the
    // group not. The owner can be changed only by root; any other user checks just that the file
    // stays its own.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
    }
    ApplyHooks hooks{[] { return std::string(run_timestamp); }, [] { return 0.5; },
                     [] { return 4; }};
    EXPECT_TRUE(apply_settings(dir.path(), Switches{}, hooks));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 8765u);
    } else {
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_EQ(read_bytes(path), user + new_standard);
}

// The shipped signature with the real clock, entropy and model file.
TEST(ApplySettingsFiles, DefaultHooksStampTheBlockWithTheClock) {
    TempDir dir;
    write_bytes(dir.file("config.txt"), user);
    EXPECT_TRUE(apply_settings(dir.path(), false, true));
    const std::string text = read_bytes(dir.file("config.txt"));
    // The real clock gives a timestamp the test cannot know, so the text is compared in three
    // parts: the head up to the "#", 14 characters that must be digits, and the rest. The head
    // adds 13 characters to the user's line, so the rest begins at offset 13 + 14 = 27 of the
    // expected block.
    const std::string head = user + "\n#UC8776832\n#";
    ASSERT_EQ(text.size(), user.size() + new_extreme.size());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size(), 14).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(text.substr(head.size() + 14), new_extreme.substr(head.size() - user.size() + 14));

    // The first flag after the directory is undo and the second extreme. With undo set the flags
    // after it make no difference, and real draws cannot affect the result.
    EXPECT_TRUE(apply_settings(dir.path(), true, false, true, true, true, false));
    EXPECT_EQ(read_bytes(dir.file("config.txt")), user + "\n");
    EXPECT_FALSE(apply_settings(dir.file("missing")));
}

// Runs in a child process: a private mount namespace with a tiny tmpfs over
// the directory, filled up so that writing the new config fails. Returns
// "" on success, "SKIP: ..." when the namespace or mount is unavailable, or
// a description of what went wrong.
std::string write_into_full_file_system(const std::string& directory) {
    // The order matters: first a mount namespace of its own, then all mounts made private, and
    // only then the tmpfs. With shared propagation left on, the new mount could appear outside the
    // child as well. The three steps may be forbidden even to root, for example in a container,
    // and are reported as a reason to skip.
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("SKIP: unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("SKIP: cannot make / private: ") + std::strerror(errno);
    }
    if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
        return std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
    }
    const std::string config = directory + "/config.txt";
    std::string original;
    // 100 lines of 17 bytes and the old block make 1811 bytes, far less than the 64 KiB of the
    // file system. They are written before the filler, which leaves no room for anything else.
    for (int i = 0; i < 100; ++i) {
        original += "dtparam=audio=on\n";
    }
    original += old_standard;
    write_bytes(config, original);

    const std::string filler = directory + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return "cannot create the filler file";
    }
    // Whole chunks come first, then single bytes until even one no longer fits, so no remainder is
    // left that could hold a part of the new file.
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);

    ApplyHooks hooks{[] { return std::string(run_timestamp); }, [] { return 0.5; },
                     [] { return 4; }};
    // Problems are collected instead of ending at the first, so one report tells whether the
    // error, the file and the directory were each as expected.
    std::string problems;
    try {
        apply_settings(directory, Switches{}, hooks);
        problems += "apply_settings did not fail on a full file system; ";
    } catch (const std::exception& e) {
        if (!contains(e.what(), directory)) {
            problems += std::string("the error does not name the directory: ") + e.what() + "; ";
        }
    }
    if (read_bytes(config) != original) {
        problems += "config.txt changed; ";
    }
    const auto entries = testing::directory_entries(directory);
    if (entries != std::set<std::string>{"config.txt", "filler"}) {
        problems += "directory holds:";
        for (const auto& name : entries) {
            problems += " " + name;
        }
    }
    return problems;
}

TEST(ApplySettingsFiles, WriteFailureLeavesOriginalAndNoTemporaryFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
    }
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends its findings through the pipe, because a failed check recorded in its copy
    // of GoogleTest would never reach the parent. It catches exceptions and leaves with _exit, so
    // that neither destructors nor exit handlers inherited from the parent run a second time here.
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = write_into_full_file_system(dir.path());
        } catch (const std::exception& e) {
            report = std::string("exception: ") + e.what();
        }
        const ssize_t ignored = ::write(fds[1], report.data(), report.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    // Ends when read returns 0, which happens only after every write end is closed; that is why
    // the parent has closed its own. Reading comes before waitpid, so a child with a long report
    // cannot block on a full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << status;
    if (report.starts_with("SKIP: ")) {
        // The prefix "SKIP: " has six characters; what follows is the reason.
        GTEST_SKIP() << report.substr(6);
    }
    EXPECT_EQ(report, "");
}

struct CoreCase {
    std::string model;
    int cores;
};

void expect_core_counts(const std::vector<CoreCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.model));
        EXPECT_EQ(core_count_for_model(c.model), c.cores);
    }
}

// The model texts of the boards as their firmware names them.
TEST(CoreCountForModel, RealBoards) {
    // In the last rows the length given counts the NUL: "Raspberry Pi 3 Model B" has 22
    // characters, so 23 keeps the terminator. It must not change the answer, even where it
    // directly follows the word or number that decides. A Raspberry Pi 2 counts as four cores
    // here.
    expect_core_counts({
        // First generation and its Zero and Compute Module: one core.
        {"Raspberry Pi Model A Rev 2", 1},
        {"Raspberry Pi Model B Rev 1", 1},
        {"Raspberry Pi Model B Rev 2", 1},
        {"Raspberry Pi Model A Plus Rev 1.1", 1},
        {"Raspberry Pi Model B Plus Rev 1.2", 1},
        {"Raspberry Pi Compute Module Rev 1.0", 1},
        {"Raspberry Pi Zero Rev 1.3", 1},
        {"Raspberry Pi Zero W Rev 1.1", 1},
        // Every later generation: four cores.
        {"Raspberry Pi 2 Model B Rev 1.1", 4},
        {"Raspberry Pi 2 Model B Rev 1.2", 4},
        {"Raspberry Pi 3 Model B Rev 1.2", 4},
        {"Raspberry Pi 3 Model B Plus Rev 1.3", 4},
        {"Raspberry Pi 3 Model A Plus Rev 1.0", 4},
        {"Raspberry Pi Compute Module 3 Rev 1.0", 4},
        {"Raspberry Pi Compute Module 3 Plus Rev 1.0", 4},
        {"Raspberry Pi 4 Model B Rev 1.1", 4},
        {"Raspberry Pi 4 Model B Rev 1.4", 4},
        {"Raspberry Pi 4 Model B Rev 1.5", 4},
        {"Raspberry Pi 400 Rev 1.0", 4},
        {"Raspberry Pi Compute Module 4 Rev 1.0", 4},
        {"Raspberry Pi Compute Module 4S Rev 1.0", 4},
        {"Raspberry Pi Zero 2 W Rev 1.0", 4},
        {"Raspberry Pi 5 Model B Rev 1.0", 4},
        {"Raspberry Pi 500 Rev 1.0", 4},
        {"Raspberry Pi Compute Module 5 Rev 1.0", 4},
        // As the model file holds them, with the terminating NUL byte.
        {std::string("Raspberry Pi 3 Model B\0", 23), 4},
        {std::string("Raspberry Pi Model B Rev 2\0", 27), 1},
        {std::string("Raspberry Pi Zero\0", 18), 1},
        {std::string("Raspberry Pi Zero 2 W\0", 22), 4},
        {std::string("Raspberry Pi 1\0", 15), 1},
    });
}

// How the generation after "Raspberry Pi " is read, and where the plain
// substrings still decide.
TEST(CoreCountForModel, GenerationRule) {
    // A number after the prefix is taken as a whole: 01 is 1, but 10 and 400 are not. Its length
    // is not limited, so a conversion that overflows would fail the long rows. After "Zero" or
    // "Compute Module" exactly one blank and ASCII digits name the generation; anything else there
    // leaves one core. The answer 2 comes only from the substring "Pi 2" in a text whose beginning
    // decides nothing. Upper and lower case matter, and a text that matches nowhere gives 4.
    expect_core_counts({
        // A generation number is the run of ASCII digits; 1 only for the number 1.
        {"Raspberry Pi 1 Model B", 1},
        {"Raspberry Pi 1", 1},
        {"Raspberry Pi 01 Model B", 1},
        {"Raspberry Pi 0000000000000000000000000000000000000001", 1},
        {"Raspberry Pi 10", 4},
        {"Raspberry Pi 11", 4},
        {"Raspberry Pi 0", 4},
        {"Raspberry Pi 99999999999999999999999999999999999999", 4},
        {"Raspberry Pi 4B", 4},
        {"Raspberry Pi 2", 4},
        // The generation decides, whatever the rest of the text names.
        {"Raspberry Pi 4 Model A Zero Pi 1", 4},
        {"Raspberry Pi 1 Pi 2 Model C", 1},
        {"Raspberry Pi Model C Pi 2", 1},
        {"Raspberry Pi Modelled", 1},
        // "Zero" and "Compute Module": a blank and a number name the generation.
        {"Raspberry Pi Zero", 1},
        {"Raspberry Pi Zero 1", 1},
        {"Raspberry Pi Zero 2", 4},
        {"Raspberry Pi Zero 3 W", 4},
        {"Raspberry Pi Zero 02", 4},
        {"Raspberry Pi Zero W Pi 2", 1},
        {"Raspberry Pi Zero2 W", 1},
        {"Raspberry Pi Zero-2 W", 1},
        {"Raspberry Pi Zero  2 W", 1},
        {"Raspberry Pi Zero \xD9\xA2", 1}, // an Arabic-Indic two is no ASCII digit
        {"Raspberry Pi Compute Module", 1},
        {"Raspberry Pi Compute Module 1", 1},
        {"Raspberry Pi Compute Module 4", 4},
        {"Raspberry Pi Compute Module-4", 1},
        {"Raspberry Pi Compute Module IO board rev1", 1},
        // Nothing of the above right after the prefix: the substrings decide.
        {"Raspberry Pi Foo Pi 2", 2},
        {"Raspberry Pi Foo", 4},
        {"Raspberry Pi ", 4},
        {"Raspberry Pi  3 Model B Rev 1.2", 1},
        {"Raspberry Pi CM 3", 4},
        {"Raspberry Pi compute module 4 Zero", 1},
        {"Raspberry Pi \xD9\xA3", 4},
        // Texts that do not begin with "Raspberry Pi ": the substrings decide.
        {"Pi 2 Something", 2},
        {"Some Zero board", 1},
        {"Radxa ROCK 5B", 4},
        {"Raspberry Pi", 4},
        {"Raspberry Pi4 Model B Rev 1.4", 1},
        {" Raspberry Pi 4 Model B Rev 1.4", 1},
        {"raspberry pi zero", 4},
        {"Acme carrier for Raspberry Pi 2", 2},
        {"Acme Model A", 1},
        {"Pi 1", 1},
        {"", 4},
        {std::string("\0Raspberry Pi 4", 15), 4},
    });
}

TEST(DetectPiModel, ReadsTheModelFileAndFallsBackToFour) {
    TempDir dir;
    const std::string model = dir.file("model");
    EXPECT_EQ(detect_pi_model(model), 4) << "missing file";

    write_bytes(model, std::string("Raspberry Pi 2 Model B\0", 23));
    EXPECT_EQ(detect_pi_model(model), 4);
    // The only file here that gives 2, which shows that the result comes from the text and not
    // from the fallback.
    write_bytes(model, std::string("Acme carrier for Raspberry Pi 2\0", 32));
    EXPECT_EQ(detect_pi_model(model), 2);
    write_bytes(model, std::string("Raspberry Pi Zero W Rev 1.1\0", 28));
    EXPECT_EQ(detect_pi_model(model), 1);
    // Up to the bad byte the text names a Zero, which would give 1. The 4 therefore shows that an
    // undecodable text is given up as a whole.
    write_bytes(model, "Raspberry Pi Zero \xFF");
    EXPECT_EQ(detect_pi_model(model), 4) << "undecodable text";
    EXPECT_EQ(detect_pi_model(dir.path()), 4) << "a directory cannot be read";
}

// The single-core choice through the real model file reader.
TEST_F(ApplySettings, SinglecoreWithModelFile) {
    const std::string model = dir.file("model");
    const ApplyHooks base = hooks();
    // Only the core count hook is replaced. It reads the file anew at each call, so each row's
    // file takes effect without building the hooks again.
    const ApplyHooks with_file{base.timestamp, base.draw, [&] { return detect_pi_model(model); }};
    struct Row {
        std::optional<std::string> model; // nothing: no model file
        std::string message;              // empty: no core lines
    };
    // A missing file counts as four cores, so the core lines are still written. The number in the
    // message is one less than the core count. It affects the message alone: boards with two and
    // with four cores get the same lines.
    const Row rows[] = {
        {std::nullopt, "Setting up single-core mode (disabling 3 cores)"},
        {std::string("Raspberry Pi 3 Model B Rev 1.2\0", 31),
         "Setting up single-core mode (disabling 3 cores)"},
        {std::string("Acme carrier for Raspberry Pi 2\0", 32),
         "Setting up single-core mode (disabling 1 cores)"},
        {std::string("Raspberry Pi Zero W Rev 1.1\0", 28), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.model));
        // Removes the previous row's file; for a file that does not exist this does nothing and
        // throws nothing.
        std::filesystem::remove(model);
        if (row.model) {
            write_bytes(model, *row.model);
        }
        capture.clear();
        write_config(user);
        EXPECT_TRUE(
            apply_settings(dir.path(), Switches{.singlecore = true, .debug = true}, with_file));
        EXPECT_EQ(read_config(), user + (row.message.empty() ? new_standard : new_standard_core));
        const std::vector<std::string> messages = capture.messages();
        ASSERT_GE(messages.size(), 4u);
        if (row.message.empty()) {
            // On a one-core board the switch has no effect, and the trace must not claim
            // otherwise.
            for (const auto& message : messages) {
                EXPECT_EQ(message.find("single-core"), std::string::npos) << message;
            }
        } else {
            // Index 3 follows the lines for the path, the size and the status.
            EXPECT_EQ(messages[3], row.message);
        }
    }
}

} // namespace
} // namespace bootclock
