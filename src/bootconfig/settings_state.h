#pragma once

// What earlier runs left in a configuration text, as a report shows it: the
// profile, whether the settings block holds the core lines, whether a lotto
// record is present, the settings block's timestamp and the lines of it that
// the firmware reads.

#include "bootconfig/settings_block.h"

#include <optional>
#include <string_view>
#include <vector>

namespace bootclock {

// A line of the settings block that the firmware reads, split at its first
// "=": "arm_freq=500" is arm_freq and 500. A line without "=" is all name,
// with an empty value.
struct SettingLine {
    std::string_view name;
    std::string_view value;

    bool operator==(const SettingLine&) const = default;
};

struct SettingsState {
    std::optional<Profile> profile;            // from the state lines; none without one
    bool singlecore = false;                   // the settings block holds "arm_control=0x1"
    bool lotto = false;                        // the text holds "mm_update=3"
    std::optional<std::string_view> timestamp; // the settings block's, without its "#"
    std::vector<SettingLine> lines;            // the settings block's firmware lines, in order
};

// The profile comes from detect_state: "mm_update=2" anywhere makes it
// extreme, else "mm_update=1" standard. The settings block is the last stretch
// of lines that begins with a marker line "#UC8776832" and ends with the first
// line after it that begins with "mm_update=": a settings block when that line
// begins with "mm_update=1" or "mm_update=2" and no other marker line stands
// in between (a lotto record's "mm_update=3" ends a stretch that is none). Its
// timestamp is the line after the marker line when that is a timestamp line
// ("#" and 14 digits: is_timestamp_line). Its lines are those between the
// marker line and the state line that the firmware reads (is_firmware_line:
// no comments, empty or blank lines), as they stand.
// Linear in the text; the views point into it.
SettingsState read_settings_state(std::string_view config_content);

// "standard", "extreme" or "none".
std::string_view profile_name(const std::optional<Profile>& profile);

} // namespace bootclock
