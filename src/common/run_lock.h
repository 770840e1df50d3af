#pragma once

// One bootclock run at a time on a machine. Two runs that overlap would
// remount the boot partition under each other and remove each other's
// temporary files; a run therefore holds an exclusive lock on a file outside
// the boot partition from before it looks for the partition until after its
// last remount.

#include "common/file_descriptor.h"

#include <chrono>
#include <string>
#include <utility>

namespace bootclock {

inline constexpr const char* run_lock_path = "/run/bootclock.lock";
inline constexpr std::chrono::milliseconds run_lock_timeout = std::chrono::seconds(60);

// An exclusive lock held for as long as the object lives: closing the lock
// file's descriptor releases it.
class RunLock {
  public:
    explicit RunLock(FileDescriptor lock_file) : lock_file_(std::move(lock_file)) {}

  private:
    FileDescriptor lock_file_;
};

// Opens (creating it if needed) the lock file at `path` and takes the lock,
// waiting for another holder at most `timeout`. Logs one debug line when it
// has to wait, none when the lock is free. Throws, naming the path, when the
// file cannot be opened or locked, or when the wait runs out.
RunLock acquire_run_lock(const std::string& path, std::chrono::milliseconds timeout,
                         bool debug_mode);

} // namespace bootclock
