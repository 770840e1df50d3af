#pragma once

#include "common/switches.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bootclock {

// The outcome of reading the command line: the switches to run with, or the
// exit status to end with at once (0 for --help/-h, 1 for anything unknown).
struct ParsedArgs {
    std::optional<Switches> switches;
    int exit_status = 0;
};

// Examines the arguments after the program name from left to right; stops at
// --help, -h or the first argument it does not know.
ParsedArgs parse_args(std::span<const std::string_view> args);

// The checks, the remounts and the settings step in their order; returns the
// exit status. Right after the root check the run takes the run lock and
// holds it to its end, so that runs on one machine follow one another.
// Failures that nothing handles end the run with status 1 and a diagnostic
// on standard error, after the read-only remount once the partition was made
// writable.
int run_sequence(const Switches& switches);

// Where the lock that keeps runs apart lives, and how long a run waits for
// another one to release it: /run/bootclock.lock and 60 seconds, unless a
// test says otherwise.
struct RunLockSettings {
    std::string path;
    std::chrono::milliseconds timeout;
};
int run_sequence(const Switches& switches, const RunLockSettings& lock_settings);

// parse_args, then run_sequence: the whole program.
int run_main(int argc, char** argv);

} // namespace bootclock
