/*
 * Checks acquire_run_lock through the lifetime of the RunLock it returns: while the object lives
 * the lock is held, and a second call waits up to its time limit and then throws. Debug output is
 * captured to tell a run that had to wait from one that got the lock at once.
 */
#include "common/run_lock.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace bootclock {
namespace {

using namespace std::chrono_literals;
using testing::DebugCapture;
using testing::TempDir;
using testing::thrown_message;

std::string waiting_line(const std::string& path) {
    return "Another bootclock run holds " + path + ", waiting for it to finish";
}

TEST(RunLock, FreeLockIsTakenSilentlyAndReleasedWithTheObject) {
    TempDir dir;
    const std::string path = dir.file("bootclock.lock");
    DebugCapture debug;
    {
        // The inner scope ends this lock's life before the second call, whose limit of 0ms leaves
        // no time to wait.
        const RunLock first = acquire_run_lock(path, 0ms, true);
        EXPECT_TRUE(debug.messages().empty());
    }
    // Released: the next run gets it at once, without waiting.
    const RunLock second = acquire_run_lock(path, 0ms, true);
    EXPECT_TRUE(debug.messages().empty());
}

TEST(RunLock, HeldLockRunsOutWithADiagnosticNamingTheLock) {
    TempDir dir;
    const std::string path = dir.file("bootclock.lock");
    // Holder and challenger are in one process, so the lock has to exclude a second taker there
    // too.
    const RunLock holder = acquire_run_lock(path, 0ms, false);
    DebugCapture debug;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { acquire_run_lock(path, 200ms, true); }),
              "cannot lock " + path + ": another bootclock run held it for 200 milliseconds")
        << "nullopt: a held lock was taken";
    EXPECT_EQ(debug.messages(), std::vector<std::string>{waiting_line(path)});
}

TEST(RunLock, WaitingRunGetsTheLockOnceTheHolderEnds) {
    TempDir dir;
    const std::string path = dir.file("bootclock.lock");
    std::optional<RunLock> holder(acquire_run_lock(path, 0ms, false));
    std::thread release([&holder] {
        std::this_thread::sleep_for(150ms);
        holder.reset();
    });
    DebugCapture debug;
    std::optional<RunLock> waiter;
    // The limit is far above the 150ms hold. The check is non-fatal and swallows the exception, so
    // release is joined in either case; destroying a joinable thread would end the program.
    EXPECT_NO_THROW(waiter.emplace(acquire_run_lock(path, 60s, true)));
    release.join();
    EXPECT_EQ(debug.messages(), std::vector<std::string>{waiting_line(path)});
}

TEST(RunLock, LockFileThatCannotBeOpenedIsAFailureNamingIt) {
    TempDir dir;
    const std::string path = dir.file("missing-directory/bootclock.lock");
    EXPECT_EQ(thrown_message<std::system_error>([&] { acquire_run_lock(path, 0ms, false); }),
              "cannot open the lock file " + path + ": No such file or directory")
        << "nullopt: no failure";
}

} // namespace
} // namespace bootclock
