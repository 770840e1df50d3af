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

// The guarded region: the settings step, then the read-only remount on every
// way out of it.
int run_guarded(const std::string& boot_path, const Switches& s) {
    bool applied = false;
    try {
        applied =
            apply_settings(boot_path, s.undo, s.extreme, s.lotto, s.force, s.singlecore, s.debug);
    } catch (const std::exception& e) {
        try {
            mount_boot_ro(boot_path, s.debug);
        } catch (const std::exception& remount_failure) {
            report_failure(remount_failure);
        }
        report_failure(e);
        return 1;
    }
    if (!applied) {
        debug_log("Error: Failed to apply settings", s.debug);
    }
    mount_boot_ro(boot_path, s.debug);
    if (!applied) {
        return 1;
    }
    debug_log("Script completed successfully", s.debug);
    return 0;
}

} // namespace

ParsedArgs parse_args(std::span<const std::string_view> args) {
    Switches s;
    for (const std::string_view arg : args) {
        if (arg == "--undo") {
            s.undo = true;
        } else if (arg == "--extreme") {
            s.extreme = true;
        } else if (arg == "--lotto") {
            s.lotto = true;
        } else if (arg == "--force") {
            s.force = true;
        } else if (arg == "--singlecore") {
            s.singlecore = true;
        } else if (arg == "--debug") {
            s.debug = true;
        } else if (arg == "--help" || arg == "-h") {
            return {std::nullopt, 0};
        } else {
            return {std::nullopt, 1};
        }
    }
    return {s, 0};
}

int run_sequence(const Switches& s) {
    return run_sequence(s, {run_lock_path, run_lock_timeout});
}

int run_sequence(const Switches& s, const RunLockSettings& lock_settings) {
    const bool debug = s.debug;
    try {
        debug_log("Script started", debug);
        debug_log("Arguments: " + format_switches(s), debug);
        if (!is_raspberry_pi()) {
            debug_log("Error: Not running on a Raspberry Pi", debug);
            return 1;
        }
        if (effective_uid() != 0) {
            debug_log("Error: Script must be run as root", debug);
            return 1;
        }
        // Held until the end of the run, after the last remount.
        const RunLock lock = acquire_run_lock(lock_settings.path, lock_settings.timeout, debug);
        const auto boot_path = find_boot_partition();
        if (!boot_path) {
            debug_log("Error: Could not find boot partition", debug);
            return 1;
        }
        debug_log("Found boot partition at " + *boot_path, debug);
        if (!mount_boot_rw(*boot_path, debug)) {
            debug_log("Error: Failed to mount boot partition as read-write", debug);
            return 1;
        }
        return run_guarded(*boot_path, s);
    } catch (const std::exception& e) {
        report_failure(e);
        return 1;
    }
}

int run_main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    const ParsedArgs parsed = parse_args(args);
    if (!parsed.switches) {
        return parsed.exit_status;
    }
    const int status = run_sequence(*parsed.switches);
    std::fflush(stdout);
    return status;
}

} // namespace bootclock
