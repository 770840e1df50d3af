// Runs that overlap on one board: the run lock makes them follow one another,
// so that every run succeeds and config.txt ends with exactly one block.

#include "board_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bootclock::e2e {
namespace {

const std::string pi4_model = std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0';

// A directory under /tmp, which the board shares with the machine, holding
// a copy of the launcher concurrent.sh (the source tree is not on the board).
std::string shared_directory(const std::string& name) {
    std::string pattern = "/tmp/bootclock-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a directory under /tmp");
    }
    std::filesystem::copy_file(BOOTCLOCK_E2E_SCRIPTS "/concurrent.sh", pattern + "/concurrent.sh");
    return pattern;
}

// The launcher that runs bootclock in the given mode (concurrent.sh), each
// run through the suite's own launcher when there is one (qemu-user for a
// cross build).
std::string launcher(const std::string& out, const std::string& mode) {
    std::string words = out + "/concurrent.sh " + out + "/runs " + mode;
    if (const char* suite_launcher = std::getenv("BOARD_LAUNCHER")) {
        words += std::string(" ") + suite_launcher;
    }
    return words;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++count;
    }
    return count;
}

BoardSpec board_with(const std::string& launcher) {
    BoardSpec board;
    board.model = pi4_model;
    board.config = read_whole_file(BOOTCLOCK_E2E_FIXTURES "/config-rpios.txt");
    board.launcher = launcher;
    return board;
}

// Twelve runs at once, half --extreme and half plain, as often as a board
// would meet a timer and a playbook at the same moment: each one succeeds
// silently, and the text is the fixture with one block at its end.
TEST(EndToEndRunLock, RunsStartedTogetherAllSucceedAndLeaveOneBlock) {
    constexpr int runs = 12;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string out = shared_directory("together");
        const BoardResult r =
            run_on_board(board_with(launcher(out, "runs " + std::to_string(runs))), {},
                         BOOTCLOCK_E2E_OUT_DIR "/run-lock-together-" + std::to_string(round));
        if (r.skipped) {
            std::filesystem::remove_all(out);
            GTEST_SKIP() << r.skip_reason;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        for (int n = 1; n <= runs; ++n) {
            const std::string run = out + "/runs/" + std::to_string(n);
            EXPECT_EQ(read_whole_file(run + ".status"), "0\n") << "run " << n;
            EXPECT_EQ(read_whole_file(run + ".err"), "") << "run " << n;
            EXPECT_EQ(read_whole_file(run + ".out"), "") << "run " << n;
        }
        ASSERT_TRUE(r.config_after.has_value());
        const std::string& text = *r.config_after;
        EXPECT_EQ(count_of(text, "#UC8776832"), 1U) << text;
        EXPECT_EQ(count_of(text, "mm_update="), 1U) << text;
        EXPECT_TRUE(text.starts_with(*board_with("").config)) << text;
        EXPECT_EQ(r.config_dir_names, std::vector<std::string>{"config.txt"});
        EXPECT_EQ(r.mount_state, "ro");
        std::filesystem::remove_all(out);
    }
}

// A run that finds the lock held waits, says so once in its trace, and then
// does its whole run.
TEST(EndToEndRunLock, RunWaitsForTheHolderOfTheLock) {
    const std::string out = shared_directory("held");
    const BoardResult r =
        run_on_board(board_with(launcher(out, "held 2")), {"--extreme", "--debug"},
                     BOOTCLOCK_E2E_OUT_DIR "/run-lock-held");
    if (r.skipped) {
        std::filesystem::remove_all(out);
        GTEST_SKIP() << r.skip_reason;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole_file(out + "/runs/1.status"), "0\n");
    EXPECT_EQ(read_whole_file(out + "/runs/1.err"), "");
    const std::string trace = read_whole_file(out + "/runs/1.out");
    EXPECT_NE(trace.find("DEBUG: Another bootclock run holds /run/bootclock.lock, waiting for it "
                         "to finish\nDEBUG: Found boot partition at /boot/firmware\n"),
              std::string::npos)
        << trace;
    EXPECT_EQ(count_of(trace, "Another bootclock run holds"), 1U) << trace;
    EXPECT_NE(trace.find("DEBUG: Script completed successfully\n"), std::string::npos) << trace;
    ASSERT_TRUE(r.config_after.has_value());
    EXPECT_EQ(count_of(*r.config_after, "mm_update=2"), 1U);
    EXPECT_EQ(r.mount_state, "ro");
    std::filesystem::remove_all(out);
}

} // namespace
} // namespace bootclock::e2e
