#include "bootconfig/settings_apply.h"

#include "bootconfig/settings_block.h"
#include "bootconfig/settings_removal.h"
#include "common/atomic_file.h"
#include "common/debug_log.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/random_draw.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "common/timestamp.h"
#include "common/utf8.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <sys/stat.h>

namespace bootclock {

namespace {

constexpr const char* model_path_default = "/proc/device-tree/model";

std::string size_message(std::string_view label, std::string_view text) {
    return std::string(label) + std::to_string(text.size()) + " bytes";
}

SettingsChange plan_undo(std::string_view text, bool already_modified, bool debug) {
    debug_log("Processing undo request", debug);
    if (!already_modified) {
        debug_log("No modifications found to remove", debug);
        return {};
    }
    debug_log("Found existing modifications, removing them", debug);
    std::string result = remove_settings_from_config(text, debug);
    if (debug) {
        if (contains(result, settings_marker)) {
            debug_log("WARNING: UC8776832 marker still present after removal!", debug);
        }
        if (contains(result, "mm_update")) {
            debug_log("WARNING: mm_update still present after removal!", debug);
        }
    }
    debug_log(size_message("Writing new config with size: ", result), debug);
    return {std::move(result), "Config file updated"};
}

// Whether the block gets the core lines: asked for with --singlecore, or won
// in the lotto's secondary draw; a single-core board never gets them.
bool want_core_lines(const Switches& s, const ApplyHooks& hooks) {
    bool wanted = s.singlecore;
    if (s.lotto && hooks.draw() < 0.1 && !s.singlecore) {
        debug_log("Lotto passed (10% chance)", s.debug);
        if (hooks.draw() < 0.3) {
            debug_log("Single-core enabled (30% secondary chance)", s.debug);
            wanted = true;
        }
    }
    if (!wanted) {
        return false;
    }
    const int cores = hooks.core_count();
    if (cores <= 1) {
        return false;
    }
    debug_log("Setting up single-core mode (disabling " + std::to_string(cores - 1) + " cores)",
              s.debug);
    return true;
}

// config.txt as the run reads and writes it: the file its path leads to,
// that file's text, and where it lies once links are resolved.
struct ConfigFile {
    std::string target; // the path with every link resolved: what the write replaces
    std::string text;   // decoded as UTF-8 with normalised line ends
};

// Where a path leads once every symbolic link in it is resolved.
std::string resolve_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        throw_errno(errno, "cannot resolve " + path);
    }
    return resolved;
}

// Reads config.txt, which must be a regular file on the boot directory's own
// file system: a link that leads off it, onto another mount inside the boot
// directory too, would have the run edit a file outside the boot partition.
// The target resolved here is the one the write replaces.
ConfigFile read_config_file(const std::string& boot_path, const std::string& path) {
    const RegularFile file = open_regular_file(path);
    struct stat boot {};
    if (::stat(boot_path.c_str(), &boot) != 0) {
        throw_errno(errno, "cannot stat " + boot_path);
    }
    std::string target = resolve_path(path);
    // The write replaces the target by its name: it must name the file read.
    struct stat resolved {};
    if (::stat(target.c_str(), &resolved) != 0) {
        throw_errno(errno, "cannot stat " + target);
    }
    if (resolved.st_dev != file.status.st_dev || resolved.st_ino != file.status.st_ino) {
        throw std::runtime_error("cannot edit " + path + ": it was replaced while it was read");
    }
    if (file.status.st_dev != boot.st_dev) {
        const std::string where = target == path ? "it is" : "it leads to " + target + ",";
        throw std::runtime_error("cannot edit " + path + ": " + where +
                                 " on another file system than " + boot_path);
    }
    return {std::move(target), decode_config_text(path, read_regular_file(file))};
}

} // namespace

std::string decode_config_text(const std::string& path, std::string bytes) {
    try {
        return decode_text(std::move(bytes));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("cannot decode " + path + ": " + e.what());
    }
}

ApplyHooks system_hooks() {
    return {current_timestamp, random_unit_draw, [] { return detect_pi_model(); }};
}

SettingsChange plan_settings_change(std::string_view text, const Switches& s,
                                    const ApplyHooks& hooks) {
    const bool debug = s.debug;
    const ConfigState state = detect_state(text);
    debug_log(std::string("Current status: standard=") + format_flag(state.standard_modified) +
                  ", extreme=" + format_flag(state.extreme_modified) +
                  ", lotto=" + format_flag(state.lotto_ran),
              debug);

    if (s.undo) {
        return plan_undo(text, state.already_modified, debug);
    }

    const std::string timestamp = hooks.timestamp();
    const bool core_lines = want_core_lines(s, hooks);
    const std::string block = compose_settings_block(
        s.extreme ? Profile::extreme : Profile::standard, timestamp, core_lines);
    debug_log(s.extreme ? "Extreme settings prepared" : "Standard settings prepared", debug);

    if (s.lotto && !s.force) {
        debug_log("Processing lotto request without force", debug);
        if (state.lotto_ran) {
            // A lost lottery is not drawn again until its record is removed.
            debug_log("Lotto already ran, updating timestamp only", debug);
            return {update_lotto_timestamp(text, timestamp, debug), {}};
        }
        if (hooks.draw() < 0.1) {
            debug_log("Lucky draw! (10% chance hit)", debug);
        } else {
            debug_log("Not lucky (90% chance miss)", debug);
            return {record_lotto_run(text, timestamp, debug), {}};
        }
    }

    std::string result;
    if (state.already_modified) {
        debug_log(s.force ? "Force flag used, removing existing settings"
                          : "Updating existing settings",
                  debug);
        result = append_settings_block(remove_settings_from_config(text, debug), block, debug);
    } else {
        debug_log("Adding new settings", debug);
        result = append_settings_block(text, block, debug);
    }
    debug_log(size_message("Writing new config with size: ", result), debug);
    return {std::move(result), "Config file updated successfully"};
}

bool apply_settings(const std::string& boot_path, const Switches& switches,
                    const ApplyHooks& hooks) {
    const bool debug = switches.debug;
    const std::string path = boot_path + "/config.txt";
    if (!path_exists(path)) {
        debug_log("Error: " + path + " not found", debug);
        return false;
    }
    debug_log("Reading config file: " + path, debug);
    const ConfigFile config = read_config_file(boot_path, path);
    debug_log(size_message("Original config file size: ", config.text), debug);

    const SettingsChange change = plan_settings_change(config.text, switches, hooks);
    if (change.new_text) {
        replace_file(config.target, *change.new_text);
        if (!change.written_message.empty()) {
            debug_log(change.written_message, debug);
        }
    }
    return true;
}

bool apply_settings(const std::string& boot_path, bool undo, bool extreme, bool lotto, bool force,
                    bool singlecore, bool debug_mode) {
    const Switches switches{.undo = undo,
                            .extreme = extreme,
                            .lotto = lotto,
                            .force = force,
                            .singlecore = singlecore,
                            .debug = debug_mode};
    return apply_settings(boot_path, switches, system_hooks());
}

namespace {

// What every Raspberry Pi model text begins with; the board's generation is
// named right after it.
constexpr std::string_view board_prefix = "Raspberry Pi ";

// The run of ASCII digits at the start of the text (possibly empty).
std::string_view leading_digits(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        ++length;
    }
    return text.substr(0, length);
}

// Whether a run of digits is the number 1. Compared as text, leading zeros
// skipped, so that no run is too long for it.
bool is_number_one(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first != std::string_view::npos && digits.substr(first) == "1";
}

// The first generation had one core; every later one has four.
int cores_of_generation(std::string_view digits) {
    return is_number_one(digits) ? 1 : 4;
}

// What follows "Zero" or "Compute Module": a blank and a generation number
// name a later generation; anything else is the first one.
int cores_of_family(std::string_view rest) {
    if (rest.starts_with(' ')) {
        const std::string_view digits = leading_digits(rest.substr(1));
        if (!digits.empty()) {
            return cores_of_generation(digits);
        }
    }
    return 1;
}

// The core count by the generation named right after "Raspberry Pi ", or
// nothing when the text names none there.
std::optional<int> cores_by_generation(std::string_view model) {
    if (!model.starts_with(board_prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = model.substr(board_prefix.size());
    if (rest.starts_with("Model")) {
        return 1; // "Raspberry Pi Model B Rev 2": the first generation
    }
    for (const std::string_view family : {"Zero", "Compute Module"}) {
        if (rest.starts_with(family)) {
            return cores_of_family(rest.substr(family.size()));
        }
    }
    const std::string_view digits = leading_digits(rest);
    if (!digits.empty()) {
        return cores_of_generation(digits);
    }
    return std::nullopt;
}

// Plain substrings anywhere in the text, for texts that name no generation.
int cores_by_substring(std::string_view model) {
    for (const std::string_view single : {"Zero", "Model A", "Model B Rev 1", "Pi 1"}) {
        if (contains(model, single)) {
            return 1;
        }
    }
    return contains(model, "Pi 2") ? 2 : 4;
}

} // namespace

int core_count_for_model(std::string_view model) {
    if (const std::optional<int> cores = cores_by_generation(model)) {
        return *cores;
    }
    return cores_by_substring(model);
}

int detect_pi_model(const std::string& model_path) {
    try {
        const auto bytes = read_file_if_exists(model_path);
        if (!bytes || find_invalid_utf8(*bytes)) {
            return 4;
        }
        return core_count_for_model(*bytes);
    } catch (const std::exception&) {
        return 4;
    }
}

int detect_pi_model() {
    return detect_pi_model(model_path_default);
}

} // namespace bootclock
