#include "common/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace bootclock {
namespace {

// How a child's end is reported: its exit status, or the signal that killed it.
TEST(RunProcess, ReportsExitStatusOrSignal) {
    struct Case {
        std::vector<std::string> argv;
        bool exited;
        int status;
    };
    const Case cases[] = {
        {{"true"}, true, 0},
        {{"sh", "-c", "exit 32"}, true, 32},
        {{"sh", "-c", "kill -TERM $$"}, false, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        for (const bool capture : {false, true}) {
            const ProcessResult result = run_process(c.argv, capture);
            EXPECT_EQ(result.exited, c.exited);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.succeeded(), c.exited && c.status == 0);
        }
    }
}

// Only standard output is captured, all of it, also beyond what a pipe
// holds before the child has to wait for the reader.
TEST(RunProcess, CapturesStandardOutputWhole) {
    EXPECT_EQ(run_process({"sh", "-c", "echo out; echo err >&2"}, true).output, "out\n");
    const ProcessResult big = run_process({"head", "-c", "300000", "/dev/zero"}, true);
    EXPECT_TRUE(big.succeeded());
    EXPECT_EQ(big.output, std::string(300000, '\0'));
    EXPECT_EQ(run_process({"true"}, false).output, "");
}

TEST(DescribeProcessFailure, NamesTheCommandAndHowItEnded) {
    const std::vector<std::string> argv = {"mount", "-o", "remount,ro", "/boot"};
    EXPECT_EQ(describe_process_failure(argv, {true, 32, ""}),
              "command 'mount -o remount,ro /boot' exited with status 32");
    EXPECT_EQ(describe_process_failure(argv, {false, 9, ""}),
              "command 'mount -o remount,ro /boot' was killed by signal 9");
}

} // namespace
} // namespace bootclock
