#include "bootconfig/settings_block.h"

#include "common/debug_log.h"
#include "common/text.h"
#include "common/timestamp.h"

#include <algorithm>

namespace bootclock {

bool is_timestamp_line(std::string_view line) {
    if (line.size() != 15 || line[0] != '#') {
        return false;
    }
    for (const char c : line.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

namespace {

struct ProfileLines {
    std::string_view value_lines; // five lines, the last without its line feed
    std::string_view state_line;
};

ProfileLines lines_of(Profile profile) {
    if (profile == Profile::extreme) {
        return {"arm_freq=400\ngpu_freq=150\ncore_freq=150\nsdram_freq=250\nover_voltage=-4",
                "mm_update=2"};
    }
    return {"arm_freq=500\ngpu_freq=175\ncore_freq=175\nsdram_freq=275\nover_voltage=-3",
            "mm_update=1"};
}

constexpr std::string_view lotto_state_line = "mm_update=3";

// The filter that ends every conditional filter, and its header line.
constexpr std::string_view all_filter = "all";
constexpr std::string_view all_header = "[all]";

// Blanks around a section header's filter and before its "[".
constexpr std::string_view blanks = " \t";

std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The filter of one line (without its line feed) when it is a section header.
std::optional<std::string_view> section_filter_of(std::string_view line) {
    const std::size_t open = line.find_first_not_of(blanks);
    if (open == std::string_view::npos || line[open] != '[') {
        return std::nullopt;
    }
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return trim_blanks(line.substr(open + 1, close - open - 1));
}

} // namespace

std::string compose_settings_block(Profile profile, std::string_view timestamp, bool core_lines) {
    const ProfileLines lines = lines_of(profile);
    std::string block = "\n";
    block += settings_marker;
    block += "\n#";
    block += timestamp;
    block += '\n';
    block += lines.value_lines; // ends without a line feed
    if (core_lines) {
        block += "\n# Core configuration\narm_control=0x1\n";
    }
    block += '\n';
    block += lines.state_line;
    block += '\n';
    return block;
}

std::string compose_lotto_record(std::string_view timestamp) {
    std::string record = "\n";
    record += settings_marker;
    record += "\n#";
    record += timestamp;
    record += '\n';
    record += lotto_state_line;
    record += '\n';
    return record;
}

std::optional<std::string_view> find_last_section_filter(std::string_view text) {
    // Only a line that holds a "[" can be a header: look at those lines from
    // the last one backwards. Every character is visited a bounded number of
    // times, and a text without "[" is one search.
    std::size_t end = text.size(); // what is left to look at: text[0, end)
    while (end > 0) {
        const std::size_t bracket = text.rfind('[', end - 1);
        if (bracket == std::string_view::npos) {
            break;
        }
        const std::size_t previous_feed = text.rfind('\n', bracket);
        const std::size_t line_start =
            previous_feed == std::string_view::npos ? 0 : previous_feed + 1;
        const std::size_t line_end = std::min(text.find('\n', bracket), text.size());
        if (const auto filter = section_filter_of(text.substr(line_start, line_end - line_start))) {
            return filter;
        }
        end = line_start;
    }
    return std::nullopt;
}

bool ends_under_conditional_filter(std::string_view text) {
    const std::optional<std::string_view> filter = find_last_section_filter(text);
    return filter && *filter != all_filter;
}

std::string append_settings_block(std::string_view text, std::string_view block, bool debug_mode) {
    std::string result;
    // One buffer, no growth on append: the text, a line feed, "[all]", the block.
    result.reserve(text.size() + 1 + all_header.size() + block.size());
    result = text;
    if (ends_under_conditional_filter(text)) {
        if (!result.empty() && result.back() != '\n') {
            result += '\n';
        }
        result += all_header; // the block's first line feed ends this line
        debug_log("Appending [all] so that the settings apply on every board", debug_mode);
    }
    result += block;
    return result;
}

ConfigState detect_state(std::string_view text) {
    ConfigState state;
    state.standard_modified = contains(text, "mm_update=1");
    state.extreme_modified = contains(text, "mm_update=2");
    state.lotto_ran = contains(text, lotto_state_line);
    state.already_modified = state.standard_modified || state.extreme_modified || state.lotto_ran;
    return state;
}

std::string record_lotto_run(std::string_view config_content, std::string_view timestamp,
                             bool debug_mode) {
    debug_log("Recording lotto run without applying changes", debug_mode);
    std::string result(config_content);
    result += compose_lotto_record(timestamp);
    return result;
}

std::string record_lotto_run(std::string_view config_content, bool debug_mode) {
    return record_lotto_run(config_content, current_timestamp(), debug_mode);
}

std::string update_lotto_timestamp(std::string_view text, std::string_view timestamp,
                                   bool debug_mode) {
    debug_log("Updating lotto timestamp", debug_mode);
    std::string result;
    result.reserve(text.size());
    std::size_t copied = 0; // text[0, copied) is already in result
    std::size_t search = 0;
    for (;;) {
        const std::size_t marker = text.find(settings_marker, search);
        if (marker == std::string_view::npos) {
            break;
        }
        // Marker, line feed, a line that begins with "#", line feed, "mm_update=3".
        const std::size_t line_start = marker + settings_marker.size() + 1;
        const bool has_line =
            line_start < text.size() && text[line_start - 1] == '\n' && text[line_start] == '#';
        const std::size_t line_end =
            has_line ? text.find('\n', line_start) : std::string_view::npos;
        if (line_end == std::string_view::npos ||
            text.substr(line_end + 1, lotto_state_line.size()) != lotto_state_line) {
            search = marker + 1;
            continue;
        }
        result.append(text, copied, line_start - copied);
        result += '#';
        result += timestamp;
        copied = line_end;
        search = line_end + 1 + lotto_state_line.size();
    }
    result.append(text, copied, std::string_view::npos);
    return result;
}

std::string update_lotto_timestamp(std::string_view config_content, bool debug_mode) {
    return update_lotto_timestamp(config_content, current_timestamp(), debug_mode);
}

} // namespace bootclock
