#include "common/run_lock.h"

#include "common/debug_log.h"
#include "common/os_error.h"

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>

namespace bootclock {

namespace {

// How often a waiting run tries the lock again.
constexpr std::chrono::milliseconds retry_interval{50};

// Tries the lock once without blocking: true when taken, false when another
// open file holds it.
bool try_lock(int fd, const std::string& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            throw_errno(errno, "cannot lock " + path);
        }
    }
}

// "60 seconds", or "250 milliseconds" for a wait that is no whole number of
// seconds.
std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 != 0) {
        return std::to_string(ms) + " milliseconds";
    }
    const auto seconds = ms / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

} // namespace

RunLock acquire_run_lock(const std::string& path, std::chrono::milliseconds timeout,
                         bool debug_mode) {
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.is_open()) {
        throw_errno(errno, "cannot open the lock file " + path);
    }
    if (try_lock(file.get(), path)) {
        return RunLock(std::move(file));
    }
    debug_log("Another bootclock run holds " + path + ", waiting for it to finish", debug_mode);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(retry_interval);
        if (try_lock(file.get(), path)) {
            return RunLock(std::move(file));
        }
    }
    throw std::runtime_error("cannot lock " + path + ": another bootclock run held it for " +
                             duration_text(timeout));
}

} // namespace bootclock
