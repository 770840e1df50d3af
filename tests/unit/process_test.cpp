#include "common/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <spawn.h>

// The posix_spawn_* calls of run_process can be made to fail, one at a time:
// this test binary defines them in front of the C library's, and they pass
// every call on to the C library's unless a test names them in
// failing_spawn_call. They also count the file actions and attribute objects
// initialised and not yet destroyed.
namespace {

std::string failing_spawn_call;
constexpr int injected_error = ENOMEM;
int live_file_actions = 0;
int live_attributes = 0;

// The injected error for the named call when it is the failing one, else the
// C library's result.
template <typename... Args> int call_or_fail(const char* name, Args... args) {
    if (failing_spawn_call == name) {
        return injected_error;
    }
    const auto real = reinterpret_cast<int (*)(Args...)>(::dlsym(RTLD_NEXT, name));
    return real(args...);
}

// Counts the objects that a successful init creates.
int counted(int result, int& live) {
    if (result == 0) {
        ++live;
    }
    return result;
}

} // namespace

extern "C" {

int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) noexcept {
    return counted(call_or_fail("posix_spawn_file_actions_init", actions), live_file_actions);
}

int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* actions) noexcept {
    --live_file_actions;
    return call_or_fail("posix_spawn_file_actions_destroy", actions);
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd,
                                     int new_fd) noexcept {
    return call_or_fail("posix_spawn_file_actions_adddup2", actions, fd, new_fd);
}

int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd, const char* path,
                                     int flags, mode_t mode) noexcept {
    return call_or_fail("posix_spawn_file_actions_addopen", actions, fd, path, flags, mode);
}

int posix_spawnattr_init(posix_spawnattr_t* attributes) noexcept {
    return counted(call_or_fail("posix_spawnattr_init", attributes), live_attributes);
}

int posix_spawnattr_destroy(posix_spawnattr_t* attributes) noexcept {
    --live_attributes;
    return call_or_fail("posix_spawnattr_destroy", attributes);
}

int posix_spawnattr_setsigdefault(posix_spawnattr_t* attributes, const sigset_t* signals) noexcept {
    return call_or_fail("posix_spawnattr_setsigdefault", attributes, signals);
}

int posix_spawnattr_setflags(posix_spawnattr_t* attributes, short flags) noexcept {
    return call_or_fail("posix_spawnattr_setflags", attributes, flags);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    return call_or_fail("posix_spawnp", pid, file, actions, attributes, argv, envp);
}

} // extern "C"

namespace bootclock {
namespace {

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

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

// Each posix_spawn_* call that fails ends run_process with a failure naming
// the call and the program, and leaves nothing behind: no pipe descriptor, no
// file actions or attributes that were initialised and not destroyed.
TEST(RunProcess, FailedSpawnCallIsNamedAndReleasesEverything) {
    struct Case {
        const char* call;
        bool capture;
        std::string message;
    };
    const std::string error = std::strerror(injected_error);
    const Case cases[] = {
        {"posix_spawn_file_actions_init", true, "posix_spawn_file_actions_init for sh: " + error},
        {"posix_spawn_file_actions_init", false, "posix_spawn_file_actions_init for sh: " + error},
        {"posix_spawn_file_actions_adddup2", true,
         "posix_spawn_file_actions_adddup2 for sh: " + error},
        {"posix_spawn_file_actions_addopen", true,
         "posix_spawn_file_actions_addopen for sh: " + error},
        {"posix_spawnattr_init", true, "posix_spawnattr_init for sh: " + error},
        {"posix_spawnattr_setsigdefault", false, "posix_spawnattr_setsigdefault for sh: " + error},
        {"posix_spawnattr_setflags", true, "posix_spawnattr_setflags for sh: " + error},
        {"posix_spawnp", true, "cannot start sh: " + error},
        {"posix_spawnp", false, "cannot start sh: " + error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.capture ? " capturing" : ""));
        const std::size_t descriptors = open_descriptor_count();
        live_file_actions = live_attributes = 0;
        failing_spawn_call = c.call;
        try {
            run_process({"sh", "-c", "exit 0"}, c.capture);
            ADD_FAILURE() << "no failure reported";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), injected_error);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        failing_spawn_call.clear();
        EXPECT_EQ(live_file_actions, 0);
        EXPECT_EQ(live_attributes, 0);
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
    // The calls pass through again once none is made to fail.
    EXPECT_TRUE(run_process({"sh", "-c", "exit 0"}, true).succeeded());
    EXPECT_EQ(live_file_actions, 0);
    EXPECT_EQ(live_attributes, 0);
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
