#include "bootconfig/settings_removal.h"

#include "bootconfig/settings_block.h"
#include "common/debug_log.h"
#include "common/unicode_digits.h"
#include "common/utf8.h"

#include <array>
#include <cstring>
#include <iterator>
#include <vector>

namespace bootclock {

namespace {

constexpr std::string_view state_key = "mm_update=";

// Length in bytes of the run of at most max_digits decimal digits (any
// script) at text[pos]; *digits receives how many digits it holds.
std::size_t digit_run_length(std::string_view text, std::size_t pos, std::size_t max_digits,
                             std::size_t* digits) {
    std::size_t end = pos;
    *digits = 0;
    while (*digits < max_digits && end < text.size()) {
        std::size_t length = 0;
        if (!is_decimal_digit(decode_code_point(text, end, &length))) {
            break;
        }
        end += length;
        ++*digits;
    }
    return end - pos;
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

constexpr std::size_t pattern_count = std::size(line_patterns);

bool line_matches(std::string_view line, const LinePattern& pattern) {
    if (line.substr(0, pattern.prefix.size()) != pattern.prefix) {
        return false;
    }
    std::size_t digits = 0;
    digit_run_length(line, pattern.prefix.size(), pattern.min_digits, &digits);
    return digits == pattern.min_digits;
}

// Whether a line beginning with c can match a pattern at all: every prefix
// starts with one of these characters.
bool may_match(char c) {
    switch (c) {
    case '#':
    case 'a':
    case 'g':
    case 'c':
    case 's':
    case 'o':
    case 'm':
        return true;
    default:
        return false;
    }
}

// Index of the first pattern the line begins with, or pattern_count for none.
std::size_t first_matching_pattern(std::string_view line) {
    for (std::size_t i = 0; i < pattern_count; ++i) {
        if (line_matches(line, line_patterns[i])) {
            return i;
        }
    }
    return pattern_count;
}

// Applies the line patterns in their order, in place. Each pattern removes
// whole lines with their line feed, which leaves every other line intact, so
// one pass that gives each line to the first pattern it matches removes
// exactly what the patterns applied one after another would. removed[i]
// receives the number of characters that pattern i took out.
void remove_pattern_lines(std::string& text, std::array<std::size_t, pattern_count>& removed) {
    removed.fill(0);
    char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t kept = 0;    // data[0, kept) is the result so far
    std::size_t pending = 0; // data[pending, start) is kept but not yet moved
    std::size_t start = 0;
    const auto move_pending = [&](std::size_t end) {
        if (kept != pending && end > pending) {
            // kept < pending: a forward copy never overwrites unread text.
            std::memmove(data + kept, data + pending, end - pending);
        }
        kept += end - pending;
    };
    while (start < size) {
        if (data[start] == '\n') {
            ++start; // an empty line matches nothing
            continue;
        }
        const void* found = std::memchr(data + start, '\n', size - start);
        if (found == nullptr) {
            break; // a last line without line feed always stays
        }
        const std::size_t next =
            static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
        if (may_match(data[start])) {
            const std::string_view line(data + start, next - start);
            const std::size_t match = first_matching_pattern(line);
            if (match < pattern_count) {
                removed[match] += count_code_points(line);
                move_pending(start);
                pending = next;
            }
        }
        start = next;
    }
    move_pending(size);
    text.resize(kept);
}

// Logs a label and the text's length in characters; counts only when logging.
void log_length(std::string_view label, std::string_view text, bool debug_mode) {
    if (debug_mode) {
        debug_log(std::string(label) + std::to_string(count_code_points(text)), debug_mode);
    }
}

} // namespace

std::string remove_marked_stretches(std::string_view section) {
    std::string out;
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
            std::size_t count = 0;
            const std::size_t length =
                digit_run_length(section, digits, std::string_view::npos, &count);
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
    log_length("Original config length: ", text, debug_mode);

    const std::size_t section_start = text.find("[all]");
    if (section_start != std::string_view::npos) {
        debug_log("Found [all] section, removing settings from it", debug_mode);
        // The section runs up to and including the next "[", or to the end.
        const std::size_t next = text.find('[', section_start + 5);
        const std::string_view section = next == std::string_view::npos
                                             ? text.substr(section_start)
                                             : text.substr(section_start, next + 1 - section_start);
        const std::string cleaned = remove_marked_stretches(section);
        if (cleaned.size() == section.size()) {
            log_length("After removing settings, length: ", text, debug_mode);
        } else {
            // The cleaned section is shorter, so replacing its first
            // occurrence alone already changes the text.
            std::string result = replace_all(text, section, cleaned);
            log_length("After removing settings, length: ", result, debug_mode);
            debug_log("Successfully removed settings using section replacement", debug_mode);
            return result;
        }
    }

    debug_log("Using direct pattern matching to remove settings", debug_mode);
    // Room for the block an update appends next, so that appending it does
    // not copy the whole text once more.
    constexpr std::size_t block_room = 256;
    std::string result;
    result.reserve(text.size() + block_room);
    result = text;
    std::array<std::size_t, pattern_count> removed{};
    remove_pattern_lines(result, removed);
    for (std::size_t i = 0; i < pattern_count && debug_mode; ++i) {
        debug_log("Removed " + std::to_string(removed[i]) + " characters with pattern " +
                      std::string(line_patterns[i].shown),
                  debug_mode);
    }
    collapse_empty_lines_in_place(result);
    log_length("Final config length: ", result, debug_mode);
    if (debug_mode && result == text) {
        debug_log("WARNING: No changes were made to the config", debug_mode);
    }
    return result;
}

} // namespace bootclock
