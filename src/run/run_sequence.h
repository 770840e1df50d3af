#pragma once

#include "common/switches.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bootclock {

// How a run ends; exit_status() alone turns it into the process's status.
enum class RunOutcome {
    succeeded, // the run did its work, or --help/-h was reached
    stopped,   // an unknown argument, a check or remount that failed, or a
               // settings step that returned false: logged with --debug only
    failed,    // a failure that nothing handled: a diagnostic on standard error
};

// 0 for a run that succeeded, 1 for every other outcome.
int exit_status(RunOutcome outcome);

// The outcome of reading the command line: the switches to run with, or,
// without them, the outcome to end with at once (succeeded for --help/-h,
// stopped for anything unknown).
struct ParsedArgs {
    std::optional<Switches> switches;
    RunOutcome outcome = RunOutcome::succeeded;
};

// Examines the arguments after the program name from left to right; stops at
// --help, -h or the first argument it does not know.
ParsedArgs parse_args(std::span<const std::string_view> args);

// The checks, the remounts and the settings step in their order. Right after
// the root check the run takes the run lock and holds it to its end, so that
// runs on one machine follow one another. A failure that nothing handles ends
// the run as failed, with a diagnostic on standard error, after the read-only
// remount once the partition was made writable.
RunOutcome run_sequence(const Switches& switches);

// Where the lock that keeps runs apart lives, and how long a run waits for
// another one to release it: /run/bootclock.lock and 60 seconds, unless a
// test says otherwise.
struct RunLockSettings {
    std::string path;
    std::chrono::milliseconds timeout;
};
RunOutcome run_sequence(const Switches& switches, const RunLockSettings& lock_settings);

// parse_args, then run_sequence: the whole program; returns the exit status.
int run_main(int argc, char** argv);

} // namespace bootclock
