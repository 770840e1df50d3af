#include "plan/plan_run.h"

#include "bootconfig/settings_apply.h"
#include "common/atomic_file.h"
#include "common/file_removal.h"
#include "common/os_error.h"
#include "common/regular_file.h"
#include "host/host_checks.h"
#include "plan/config_plan.h"
#include "plan/plan_args.h"
#include "plan/plan_report.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace bootclock {

namespace {

constexpr int status_failed = 1;
constexpr int status_usage = 2;

void print_error(std::string_view message) {
    std::fprintf(stderr, "bootclock-plan: %.*s\n", static_cast<int>(message.size()),
                 message.data());
}

int usage_failure(std::string_view message) {
    print_error(message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(plan_usage().size()), plan_usage().data());
    return status_usage;
}

std::string_view base_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file to read: the one given, or config.txt where bootclock finds it.
std::string config_path(const PlanArgs& args) {
    if (args.config) {
        return *args.config;
    }
    const std::optional<std::string> boot = find_boot_partition();
    if (!boot) {
        throw std::runtime_error("no config.txt in /boot/firmware, /boot or /boot/efi");
    }
    return *boot + "/config.txt";
}

// The text of a file as bootclock reads config.txt: a regular file, opened
// without blocking, valid UTF-8, its line ends made LF.
std::string read_config_text(const std::string& path) {
    return decode_config_text(path, read_regular_file(open_regular_file(path)));
}

// Refuses a target that is not a regular file. A symbolic link is refused
// too: the file written stays in the directory of the file read, whatever a
// link there points to.
void check_write_target(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return; // created by the write
        }
        throw_errno(errno, "cannot write " + target);
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("cannot write " + target + ": it is a " +
                                 std::string(file_kind_name(st.st_mode)) + ", not a regular file");
    }
}

// Writes the planned text to the file beside the one read. Something there
// that is not a regular file is refused before anything is written; a file
// that does not exist yet gets the mode of the file read.
void write_beside(const std::string& read_path, const std::string& target,
                  const std::string& text) {
    check_write_target(target);
    replace_or_create_file(target, text, read_path);
}

void print_report(const std::string& report) {
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() ||
        std::fflush(stdout) != 0) {
        throw std::runtime_error("cannot write the report to standard output");
    }
}

// --remove NAME: the file beside the one read goes, crash-safely. The file
// read itself is only found, not read.
int run_removal(const PlanArgs& args) {
    const std::string path = config_path(args);
    if (const auto problem = check_write_name(*args.remove, base_name_of(path), "--remove")) {
        return usage_failure(*problem);
    }
    const std::string target = write_path_beside(path, *args.remove);
    const bool removed = remove_regular_file(target);
    print_report(
        format_removal_report(removed ? std::optional<std::string>(target) : std::nullopt));
    return 0;
}

int run_plan(const PlanArgs& args) {
    if (args.remove) {
        return run_removal(args);
    }
    const std::string path = config_path(args);
    std::optional<std::string> target;
    if (args.write) {
        if (const auto problem = check_write_name(*args.write, base_name_of(path))) {
            return usage_failure(*problem);
        }
        target = write_path_beside(path, *args.write);
    }
    const std::string text = read_config_text(path);
    std::optional<AgainstComparison> against;
    if (args.against) {
        against = compare_against(*args.against, text, read_config_text(*args.against));
    }
    const ConfigPlan plan = args.current
                                ? plan_current(text)
                                : plan_config(text, args.switches, args.outcome, system_hooks());
    if (target) {
        write_beside(path, *target, plan.after);
    }
    print_report(format_plan_report(path, text, plan, target, against));
    return 0;
}

} // namespace

std::string write_path_beside(std::string_view read_path, std::string_view name) {
    const std::size_t slash = read_path.rfind('/');
    std::string path;
    if (slash != std::string_view::npos) {
        path = read_path.substr(0, slash + 1);
    }
    path += name;
    return path;
}

int plan_main(std::span<const std::string_view> args) {
    const ParsedPlanArgs parsed = parse_plan_args(args);
    if (!parsed.help && !parsed.args) {
        return usage_failure(parsed.error);
    }
    try {
        if (parsed.help) {
            print_report(std::string(plan_help()));
            return 0;
        }
        return run_plan(*parsed.args);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        print_error(e.what());
        return status_failed;
    }
}

} // namespace bootclock
