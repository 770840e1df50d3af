#include "bootconfig/settings_block.h"

#include "common/debug_log.h"
#include "common/timestamp.h"

namespace bootclock {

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

ConfigState detect_state(std::string_view text) {
    ConfigState state;
    state.standard_modified = text.find("mm_update=1") != std::string_view::npos;
    state.extreme_modified = text.find("mm_update=2") != std::string_view::npos;
    state.lotto_ran = text.find(lotto_state_line) != std::string_view::npos;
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
