#pragma once

// Helpers shared by the fuzz targets: turning raw fuzzer bytes into the kind
// of text the program holds, and the checks the targets assert.

#include "common/unicode_digits.h"
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bootclock::fuzz {

// Stops the fuzzer with a message when a property does not hold. libFuzzer
// then saves the input that broke it.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);  \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

inline std::string_view as_bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline bool is_valid_utf8(std::string_view text) {
    return !find_invalid_utf8(text).has_value();
}

// The configuration text the program would hold for these bytes, as far as
// they decode: the longest valid UTF-8 prefix, with normalised line ends.
// The program itself refuses invalid UTF-8 before any text operation runs.
inline std::string config_text_from(std::string_view bytes) {
    if (const auto bad = find_invalid_utf8(bytes)) {
        bytes = bytes.substr(0, *bad);
    }
    return normalise_line_ends(bytes);
}

// Whether `part` can be obtained from `whole` by deleting characters.
inline bool is_subsequence(std::string_view part, std::string_view whole) {
    std::size_t i = 0;
    for (const char c : whole) {
        if (i < part.size() && part[i] == c) {
            ++i;
        }
    }
    return i == part.size();
}

// A text compared "up to its runs of empty lines": every run of two or more
// line feeds counts as two, and line feeds at the end do not count.
inline std::string without_empty_line_runs(std::string_view text) {
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::string out;
    std::size_t run = 0;
    for (const char c : text) {
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) {
            out += c;
        }
    }
    return out;
}

// Whether the text at `pos` begins with at least `count` decimal digits
// (of any script).
inline bool digits_follow(std::string_view text, std::size_t pos, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (pos >= text.size()) {
            return false;
        }
        std::size_t length = 0;
        if (!is_decimal_digit(decode_code_point(text, pos, &length))) {
            return false;
        }
        pos += length;
    }
    return true;
}

// Whether one of the removal's line patterns takes a line with this content
// (written independently of the removal, from its documented table).
inline bool removal_pattern_takes(std::string_view line) {
    const auto starts = [&](std::string_view prefix) {
        return line.substr(0, prefix.size()) == prefix;
    };
    if (starts("#UC8776832") || starts("over_voltage=") || starts("arm_control=") ||
        starts("# Core configuration")) {
        return true;
    }
    if (starts("#") && digits_follow(line, 1, 14)) {
        return true;
    }
    for (const std::string_view key :
         {"arm_freq=", "gpu_freq=", "core_freq=", "sdram_freq=", "mm_update="}) {
        if (starts(key) && digits_follow(line, key.size(), 1)) {
            return true;
        }
    }
    return false;
}

// The lines of a valid text that neither the removal's patterns nor its
// section path could take: no line a pattern removes, no marker and no state
// key anywhere. Lines keep their line feeds; a last line without one stays so.
inline std::string harmless_lines_of(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(start, end - start);
        if (!removal_pattern_takes(line) && line.find("#UC8776832") == std::string_view::npos &&
            line.find("mm_update=") == std::string_view::npos) {
            out += line;
        }
        start = end;
    }
    return out;
}

// A stdio stream that discards everything: debug lines are composed and
// written the way the program writes them, but not shown.
inline std::FILE* null_sink() {
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    FUZZ_CHECK(sink != nullptr);
    return sink;
}

} // namespace bootclock::fuzz
