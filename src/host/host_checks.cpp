/*
 * Tells from /proc texts whether the machine is a Raspberry Pi, finds the boot partition and
 * switches its mount between read-write and read-only by running mount. The decisions on text work
 * on plain strings, apart from the functions that read files or run commands. Going read-write
 * first captures the mount listing and acts on the state found there, while going read-only
 * remounts without looking. A mount that exits with failure is logged and gives false, but text
 * that is not UTF-8 throws.
 */
#include "host/host_checks.h"

#include "common/debug_log.h"
#include "common/file_io.h"
#include "common/process.h"
#include "common/text.h"
#include "common/utf8.h"

#include <stdexcept>

namespace bootclock {

namespace {

// A /proc text, or nothing when the file is missing; text that is not UTF-8
// cannot be decoded and ends the run.
std::optional<std::string> read_text_if_exists(const std::string& path) {
    auto bytes = read_file_if_exists(path);
    // The test is whether an offset is present, not its value, so a bad byte at offset 0 counts
    // too.
    if (bytes && find_invalid_utf8(*bytes)) {
        throw std::runtime_error("cannot decode " + path + ": not valid UTF-8");
    }
    return bytes;
}

// Runs mount with the given arguments; a non-zero exit is logged with the
// message prefix and gives false.
bool run_remount(const std::string& options, const std::string& boot_path,
                 const std::string& error_prefix, bool debug_mode) {
    const std::vector<std::string> argv = {"mount", "-o", options, boot_path};
    // Output is not captured, so mount's own error text reaches our standard error; the log line
    // adds only the command and its status.
    const ProcessResult result = run_process(argv, false);
    if (!result.succeeded()) {
        debug_log(error_prefix + describe_process_failure(argv, result), debug_mode);
        return false;
    }
    return true;
}

} // namespace

bool is_raspberry_pi_text(const std::optional<std::string>& model,
                          const std::optional<std::string>& cpuinfo) {
    // A model text settles the answer alone: when it does not match, cpuinfo is not consulted.
    if (model) {
        return contains(*model, "Raspberry Pi");
    }
    if (!cpuinfo) {
        return false;
    }
    for (const std::string_view chip :
         {"BCM2708", "BCM2709", "BCM2710", "BCM2711", "BCM2835", "BCM2836", "BCM2837", "BCM2838"}) {
        if (contains(*cpuinfo, chip)) {
            return true;
        }
    }
    return false;
}

bool is_raspberry_pi(const std::string& model_path, const std::string& cpuinfo_path) {
    const auto model = read_text_if_exists(model_path);
    // An existing but empty model file still counts as a model and gives false; cpuinfo is read
    // only when the model file is missing.
    if (model) {
        return is_raspberry_pi_text(model, std::nullopt);
    }
    return is_raspberry_pi_text(std::nullopt, read_text_if_exists(cpuinfo_path));
}

bool is_raspberry_pi() {
    return is_raspberry_pi("/proc/device-tree/model", "/proc/cpuinfo");
}

std::optional<std::string> find_boot_partition(const std::vector<std::string>& candidates) {
    // The first match wins, so the order of candidates matters: with config.txt under both
    // /boot/firmware and /boot, the default list gives /boot/firmware.
    for (const auto& candidate : candidates) {
        if (path_exists(candidate + "/config.txt")) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_boot_partition() {
    return find_boot_partition({"/boot/firmware", "/boot", "/boot/efi"});
}

MountAccess mount_access_in_listing(std::string_view listing, std::string_view boot_path) {
    if (!contains(listing, boot_path)) {
        return MountAccess::not_listed;
    }
    // For "/dev/sda1 on /boot type vfat (rw,relatime)" and "/boot", this is "/boot type" and the
    // options text becomes " vfat (rw,relatime)". The added word keeps "/boot" from matching the
    // line of "/boot/firmware".
    const std::string search = std::string(boot_path) + " type";
    const std::size_t found = listing.find(search);
    // Reached when the path occurs only in another form, such as "/boot" within "/boot/firmware
    // type vfat".
    if (found == std::string_view::npos) {
        return MountAccess::unknown;
    }
    // The options text runs to the next line feed or the next occurrence of
    // the search text, whichever comes first.
    const std::size_t start = found + search.size();
    // npos is the largest value, so min ignores a search that found nothing; if both did, substr
    // stops at the end of the listing.
    const std::size_t end = std::min(listing.find('\n', start), listing.find(search, start));
    const std::string_view options = listing.substr(start, end - start);
    if (contains(options, "ro,")) {
        return MountAccess::read_only;
    }
    if (contains(options, "rw,")) {
        return MountAccess::read_write;
    }
    return MountAccess::unknown;
}

bool mount_boot_rw(const std::string& boot_path, bool debug_mode) {
    debug_log("Attempting to mount " + boot_path + " as read-write", debug_mode);
    const std::vector<std::string> argv = {"mount"};
    // Without arguments mount only lists what is mounted; the output is captured here because it
    // is parsed below.
    const ProcessResult listing = run_process(argv, true);
    if (!listing.succeeded()) {
        debug_log("Error remounting " + boot_path + ": " + describe_process_failure(argv, listing),
                  debug_mode);
        return false;
    }
    if (find_invalid_utf8(listing.output)) {
        throw std::runtime_error("cannot decode the output of mount: not valid UTF-8");
    }
    switch (mount_access_in_listing(listing.output, boot_path)) {
    case MountAccess::not_listed:
        debug_log(boot_path + " partition not found in mount output", debug_mode);
        return false;
    case MountAccess::read_only:
        debug_log("Remounting " + boot_path + " as read-write", debug_mode);
        return run_remount("remount,rw", boot_path, "Error remounting " + boot_path + ": ",
                           debug_mode);
    // Nothing is run in this case, yet the result is true: it means the partition is writable, not
    // that a remount took place.
    case MountAccess::read_write:
        debug_log(boot_path + " is already mounted read-write", debug_mode);
        return true;
    case MountAccess::unknown:
        break;
    }
    debug_log("Could not determine " + boot_path + " mount status", debug_mode);
    return false;
}

bool mount_boot_ro(const std::string& boot_path, bool debug_mode) {
    debug_log("Attempting to mount " + boot_path + " as read-only", debug_mode);
    if (!run_remount("remount,ro", boot_path,
                     "Error remounting " + boot_path + " as read-only: ", debug_mode)) {
        return false;
    }
    debug_log("Remounted " + boot_path + " as read-only", debug_mode);
    return true;
}

} // namespace bootclock
