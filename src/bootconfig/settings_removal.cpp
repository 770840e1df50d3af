#include "bootconfig/settings_removal.h"

#include "bootconfig/settings_block.h"
#include "common/debug_log.h"
#include "common/unicode_digits.h"
#include "common/utf8.h"

#include <algorithm>
#include <vector>

namespace bootclock {

namespace {

constexpr std::string_view state_key = "mm_update=";

// Length in bytes of the run of decimal digits (any script) at text[pos].
std::size_t digit_run_length(std::string_view text, std::size_t pos, std::size_t max_digits) {
    std::size_t end = pos;
    for (std::size_t digits = 0; digits < max_digits && end < text.size(); ++digits) {
        std::size_t length = 0;
        if (!is_decimal_digit(decode_code_point(text, end, &length))) {
            break;
        }
        end += length;
    }
    return end - pos;
}

std::size_t count_digits(std::string_view text, std::size_t pos, std::size_t max_digits) {
    return count_code_points(text.substr(pos, digit_run_length(text, pos, max_digits)));
}

// One line pattern of the pattern path: lines that begin with `prefix`
// followed by at least `min_digits` decimal digits are removed.
struct LinePattern {
    std::string_view shown; // as written in the log
    std::string_view prefix;
    std::size_t min_digits;
};

constexpr LinePattern line_patterns[] = {
    {"#UC8776832.*?\\n", "#UC8776832", 0},
    {"#\\d{14}.*?\\n", "#", 14},
    {"arm_freq=\\d+.*?\\n", "arm_freq=", 1},
    {"gpu_freq=\\d+.*?\\n", "gpu_freq=", 1},
    {"core_freq=\\d+.*?\\n", "core_freq=", 1},
    {"sdram_freq=\\d+.*?\\n", "sdram_freq=", 1},
    {"over_voltage=.*?\\n", "over_voltage=", 0},
    {"arm_control=.*?\\n", "arm_control=", 0},
    {"mm_update=\\d+.*?\\n", "mm_update=", 1},
    {"# Core configuration.*?\\n", "# Core configuration", 0},
};

bool line_matches(std::string_view line, const LinePattern& pattern) {
    if (line.substr(0, pattern.prefix.size()) != pattern.prefix) {
        return false;
    }
    return pattern.min_digits == 0 ||
           count_digits(line, pattern.prefix.size(), pattern.min_digits) == pattern.min_digits;
}

// Removes, in place, every complete line (one that ends in a line feed) that
// matches the pattern; returns the number of characters taken out.
std::size_t remove_matching_lines(std::string& text, const LinePattern& pattern) {
    std::size_t removed = 0;
    std::size_t kept = 0; // text[0, kept) is the result so far
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        // A last line without line feed always stays.
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const std::string_view line(text.data() + start, end - start);
        if (newline != std::string::npos && line_matches(line, pattern)) {
            removed += count_code_points(line);
        } else {
            // kept <= start, so a forward copy never overwrites unread text.
            std::copy(text.begin() + static_cast<std::ptrdiff_t>(start),
                      text.begin() + static_cast<std::ptrdiff_t>(end),
                      text.begin() + static_cast<std::ptrdiff_t>(kept));
            kept += line.size();
        }
        start = end;
    }
    text.resize(kept);
    return removed;
}

std::string length_message(std::string_view label, std::string_view text) {
    return std::string(label) + std::to_string(count_code_points(text));
}

} // namespace

std::string remove_marked_stretches(std::string_view section) {
    std::string out;
    out.reserve(section.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t start = section.find(settings_marker, search);
        if (start == std::string_view::npos) {
            break;
        }
        // The first "mm_update=" after the marker that a digit follows. When
        // there is none, no later marker can have one either.
        std::size_t end = std::string_view::npos;
        for (std::size_t key = section.find(state_key, start + settings_marker.size());
             key != std::string_view::npos; key = section.find(state_key, key + 1)) {
            const std::size_t digits = key + state_key.size();
            const std::size_t length = digit_run_length(section, digits, std::string_view::npos);
            if (length > 0) {
                end = digits + length;
                break;
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        out.append(section, copied, start - copied);
        copied = end;
        search = end;
    }
    out.append(section, copied);
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // Knuth-Morris-Pratt: failure[i] is the length of the longest proper
    // border of from[0, i].
    std::vector<std::size_t> failure(from.size(), 0);
    for (std::size_t i = 1, k = 0; i < from.size(); ++i) {
        while (k > 0 && from[i] != from[k]) {
            k = failure[k - 1];
        }
        if (from[i] == from[k]) {
            ++k;
        }
        failure[i] = k;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (matched > 0 && text[i] != from[matched]) {
            matched = failure[matched - 1];
        }
        if (text[i] == from[matched]) {
            ++matched;
        }
        if (matched == from.size()) {
            const std::size_t start = i + 1 - from.size();
            out.append(text, copied, start - copied);
            out += to;
            copied = i + 1;
            matched = 0; // occurrences do not overlap
        }
    }
    out.append(text, copied);
    return out;
}

std::string collapse_empty_lines(std::string_view text) {
    std::string out(text);
    collapse_empty_lines_in_place(out);
    return out;
}

void collapse_empty_lines_in_place(std::string& text) {
    std::size_t kept = 0;
    std::size_t run = 0;
    for (const char c : text) {
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) {
            text[kept++] = c;
        }
    }
    text.resize(kept);
}

std::string remove_settings_from_config(std::string_view text, bool debug_mode) {
    debug_log("Removing settings from config", debug_mode);
    debug_log(length_message("Original config length: ", text), debug_mode);

    const std::size_t section_start = text.find("[all]");
    if (section_start != std::string_view::npos) {
        debug_log("Found [all] section, removing settings from it", debug_mode);
        // The section runs up to and including the next "[", or to the end.
        const std::size_t next = text.find('[', section_start + 5);
        const std::string_view section =
            next == std::string_view::npos ? text.substr(section_start)
                                           : text.substr(section_start, next + 1 - section_start);
        const std::string cleaned = remove_marked_stretches(section);
        std::string result =
            cleaned == section ? std::string(text) : replace_all(text, section, cleaned);
        debug_log(length_message("After removing settings, length: ", result), debug_mode);
        if (result != text) {
            debug_log("Successfully removed settings using section replacement", debug_mode);
            return result;
        }
    }

    debug_log("Using direct pattern matching to remove settings", debug_mode);
    std::string result(text);
    for (const LinePattern& pattern : line_patterns) {
        const std::size_t removed = remove_matching_lines(result, pattern);
        debug_log("Removed " + std::to_string(removed) + " characters with pattern " +
                      std::string(pattern.shown),
                  debug_mode);
    }
    collapse_empty_lines_in_place(result);
    debug_log(length_message("Final config length: ", result), debug_mode);
    if (result == text) {
        debug_log("WARNING: No changes were made to the config", debug_mode);
    }
    return result;
}

} // namespace bootclock
