/*
 * Rebuilds a report of earlier runs from configuration text in two independent ways. Substring
 * tests over the whole text give the profile and lotto flag, while a line scan collects the
 * details of the last completed block. A profile can therefore be reported with no timestamp or
 * lines.
 */
#include "bootconfig/settings_state.h"

#include "bootconfig/config_comparison.h"

#include <utility>

namespace bootclock {

namespace {

// One settings block found so far, or the one being read.
struct BlockScan {
    bool open = false; // after a marker line, before its state line
    bool first_line = false;
    bool core_lines = false;
    std::optional<std::string_view> timestamp;
    std::vector<SettingLine> lines;
};

SettingLine split_setting_line(std::string_view line) {
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return {line, {}};
    }
    return {line.substr(0, equals), line.substr(equals + 1)};
}

} // namespace

SettingsState read_settings_state(std::string_view text) {
    SettingsState state;
    const ConfigState flags = detect_state(text);
    if (flags.extreme_modified) {
        state.profile = Profile::extreme;
    } else if (flags.standard_modified) {
        state.profile = Profile::standard;
    }
    state.lotto = flags.lotto_ran;

    BlockScan scan;
    // Kept apart from scan so that a later unfinished block or lotto record cannot displace the
    // last completed one.
    std::optional<BlockScan> last;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t line_end = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(pos, line_end - pos);
        // Without a final line feed this is text.size() + 1, which still ends the loop.
        pos = line_end + 1;
        if (line == settings_marker) {
            scan = {};
            scan.open = true;
            scan.first_line = true;
            continue;
        }
        if (!scan.open) {
            continue;
        }
        if (scan.first_line && is_timestamp_line(line)) {
            scan.timestamp = line.substr(1);
        }
        // Cleared after any line, so a timestamp-like comment further down is not taken.
        scan.first_line = false;
        if (line == "arm_control=0x1") {
            scan.core_lines = true;
        }
        // A prefix test: "mm_update=10" closes a block too.
        if (line.starts_with("mm_update=1") || line.starts_with("mm_update=2")) {
            last = std::move(scan);
            // Moving leaves open true, so the reset is what stops later lines from being
            // collected.
            scan = {};
        } else if (line.starts_with("mm_update=")) {
            scan = {}; // a lotto record or a state this program never writes
        } else if (is_firmware_line(line)) {
            scan.lines.push_back(split_setting_line(line));
        }
    }
    if (last) {
        state.singlecore = last->core_lines;
        state.timestamp = last->timestamp;
        state.lines = std::move(last->lines);
    }
    return state;
}

std::string_view profile_name(const std::optional<Profile>& profile) {
    if (!profile) {
        return "none";
    }
    return *profile == Profile::extreme ? "extreme" : "standard";
}

} // namespace bootclock
