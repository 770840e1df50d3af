#include "run/run_sequence.h"

#include "bootconfig/settings_apply.h"
#include "common/debug_log.h"
#include "common/run_lock.h"
#include "common/user_id.h"
#include "host/host_checks.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace bootclock {

namespace {

void report_failure(const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "bootclock: %s\n", e.what());
}

// A check that ends the run: its "Error: " line, then the outcome.
RunOutcome stop_run(std::string_view message, bool debug_mode) {
    debug_log(message, debug_mode);
    return RunOutcome::stopped;
}

// The read-only remount after the settings step failed. A failure of the
// remount itself is reported here, before the settings step's.
void remount_ro_after_failure(const std::string& boot_path, bool debug_mode) {
    try {
        mount_boot_ro(boot_path, debug_mode);
    } catch (const std::exception& remount_failure) {
        report_failure(remount_failure);
    }
}

// The guarded region: the settings step, then the read-only remount on every
// way out of it.
RunOutcome run_guarded(const std::string& boot_path, const Switches& s) {
    bool applied = false;
    try {
        applied = apply_settings(boot_path, s, system_hooks());
    } catch (const std::exception&) {
        remount_ro_after_failure(boot_path, s.debug);
        throw; // reported by run_sequence, like every other failure
    }
    if (!applied) {
        debug_log("Error: Failed to apply settings", s.debug);
    }
    mount_boot_ro(boot_path, s.debug);
    if (!applied) {
        return RunOutcome::stopped;
    }
    debug_log("Script completed successfully", s.debug);
    return RunOutcome::succeeded;
}

// The steps of a run in their order. Failures that nothing handles go on to
// run_sequence.
RunOutcome run_steps(const Switches& s, const RunLockSettings& lock_settings) {
    const bool debug = s.debug;
    debug_log("Script started", debug);
    debug_log("Arguments: " + format_switches(s), debug);
    if (!is_raspberry_pi()) {
        return stop_run("Error: Not running on a Raspberry Pi", debug);
    }
    if (effective_uid() != 0) {
        return stop_run("Error: Script must be run as root", debug);
    }
    // Held until the end of the run, after the last remount.
    const RunLock lock = acquire_run_lock(lock_settings.path, lock_settings.timeout, debug);
    const auto boot_path = find_boot_partition();
    if (!boot_path) {
        return stop_run("Error: Could not find boot partition", debug);
    }
    debug_log("Found boot partition at " + *boot_path, debug);
    if (!mount_boot_rw(*boot_path, debug)) {
        return stop_run("Error: Failed to mount boot partition as read-write", debug);
    }
    return run_guarded(*boot_path, s);
}

} // namespace

int exit_status(RunOutcome outcome) {
    return outcome == RunOutcome::succeeded ? 0 : 1;
}

ParsedArgs parse_args(std::span<const std::string_view> args) {
    Switches s;
    for (const std::string_view arg : args) {
        if (take_settings_switch(arg, s)) {
            continue;
        }
        if (arg == "--debug") {
            s.debug = true;
        } else if (arg == "--help" || arg == "-h") {
            return {std::nullopt, RunOutcome::succeeded};
        } else {
            return {std::nullopt, RunOutcome::stopped};
        }
    }
    return {s, RunOutcome::succeeded};
}

RunOutcome run_sequence(const Switches& s) {
    return run_sequence(s, {run_lock_path, run_lock_timeout});
}

RunOutcome run_sequence(const Switches& s, const RunLockSettings& lock_settings) {
    try {
        return run_steps(s, lock_settings);
    } catch (const std::exception& e) {
        report_failure(e);
        return RunOutcome::failed;
    }
}

int run_main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    const ParsedArgs parsed = parse_args(args);
    const RunOutcome outcome = parsed.switches ? run_sequence(*parsed.switches) : parsed.outcome;
    std::fflush(stdout);
    return exit_status(outcome);
}

} // namespace bootclock
