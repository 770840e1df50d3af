#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bootclock {

// Marker line that opens every block the program appends.
inline constexpr std::string_view settings_marker = "#UC8776832";

enum class Profile { standard, extreme };

// Whether the line (without its line feed) is a timestamp line as the blocks
// carry it: "#" followed by the 14 digits of a timestamp.
bool is_timestamp_line(std::string_view line);

// The settings block: a line feed, the marker line, "#" + timestamp, the five
// value lines of the profile, optionally the core lines, and the state line
// ("mm_update=1" standard, "mm_update=2" extreme) with a final line feed.
std::string compose_settings_block(Profile profile, std::string_view timestamp, bool core_lines);

// The filter of the text's last section header line, or nothing when it has
// none. A section header line is one whose first character other than blanks
// (spaces, tabs) is "[" and which holds a "]" after it; its filter is the text
// between that "[" and the first "]", without surrounding blanks. A comment
// line ("#" first) is never a header.
std::optional<std::string_view> find_last_section_filter(std::string_view config_content);

// Whether lines appended at the end of the text would stand under a
// conditional filter: its last section header's filter is not exactly "all".
bool ends_under_conditional_filter(std::string_view config_content);

// The text with the settings block appended. When the text ends under a
// conditional filter, an "[all]" line comes first (on a line of its own; the
// block's first line feed ends it), so that the settings apply on every board.
std::string append_settings_block(std::string_view config_content, std::string_view block,
                                  bool debug_mode);

// The lotto record: a line feed, the marker line, "#" + timestamp and
// "mm_update=3", each line ending in a line feed.
std::string compose_lotto_record(std::string_view timestamp);

// What earlier runs left in a configuration text: plain substring tests for
// the three state lines anywhere in the text.
struct ConfigState {
    bool standard_modified = false;
    bool extreme_modified = false;
    bool lotto_ran = false;
    bool already_modified = false;
};

ConfigState detect_state(std::string_view config_content);

// Appends a lotto record stamped with the given (or the current) time.
std::string record_lotto_run(std::string_view config_content, std::string_view timestamp,
                             bool debug_mode);
std::string record_lotto_run(std::string_view config_content, bool debug_mode);

// Restamps every lotto record ("#UC8776832", "#...", "mm_update=3" on three
// consecutive lines) with the given (or the current) time; nothing else changes.
std::string update_lotto_timestamp(std::string_view config_content, std::string_view timestamp,
                                   bool debug_mode);
std::string update_lotto_timestamp(std::string_view config_content, bool debug_mode);

} // namespace bootclock
