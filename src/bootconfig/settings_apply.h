#pragma once

#include "common/switches.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bootclock {

// The edges that apply_settings reaches through: the clock, the random draws
// and the board's core count. Tests replace them.
struct ApplyHooks {
    std::function<std::string()> timestamp;
    std::function<double()> draw;
    std::function<int()> core_count;
};

// The real clock, the operating system's entropy and detect_pi_model().
ApplyHooks system_hooks();

// Reads <boot_path>/config.txt, decides what to change and writes the whole
// new text back crash-safely (at most once). Returns false only when
// config.txt does not exist; read, decode and write failures throw.
bool apply_settings(const std::string& boot_path, bool undo = false, bool extreme = false,
                    bool lotto = false, bool force = false, bool singlecore = false,
                    bool debug_mode = false);
// The same with the switches as the run holds them and the edges it reaches
// through: the run passes system_hooks(), tests their own.
bool apply_settings(const std::string& boot_path, const Switches& switches,
                    const ApplyHooks& hooks);

// The decision of apply_settings over the text alone: the text to write
// (nothing when the file stays as it is) and the message to log once it is
// written (empty for none). Logs every step before the write.
struct SettingsChange {
    std::optional<std::string> new_text;
    std::string_view written_message;
};
SettingsChange plan_settings_change(std::string_view config_content, const Switches& switches,
                                    const ApplyHooks& hooks);

// The bytes of the configuration file at `path` as the text the program holds:
// checked to be UTF-8, every CR LF and lone CR made one LF. Throws
// std::runtime_error "cannot decode <path>: not valid UTF-8 (...)".
std::string decode_config_text(const std::string& path, std::string bytes);

// Number of processor cores assumed for the board, 1, 2 or 4, from the text
// of /proc/device-tree/model (or the given file); any failure to read it gives 4.
int detect_pi_model();
int detect_pi_model(const std::string& model_path);

// The core count for a model text: the pure part of detect_pi_model. A text
// that begins with "Raspberry Pi " is read by the generation named right
// after it: "Model" (the first generation) gives 1; "Zero" and
// "Compute Module" give 1, or by the generation number after a blank when
// there is one; a generation number gives 1 for generation 1 and 4 for every
// later one. Any other text goes by plain substrings: "Zero", "Model A",
// "Model B Rev 1" or "Pi 1" give 1, "Pi 2" gives 2, and anything else 4.
int core_count_for_model(std::string_view model_text);

} // namespace bootclock
