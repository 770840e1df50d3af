#include "common/utf8.h"

#include <stdexcept>

namespace bootclock {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence at bytes[pos], or 0 if there is none.
// Follows the table of well-formed byte sequences of the Unicode standard.
std::size_t sequence_length(std::string_view bytes, std::size_t pos) {
    const auto at = [&](std::size_t i) -> int {
        return pos + i < bytes.size() ? static_cast<unsigned char>(bytes[pos + i]) : -1;
    };
    const int b0 = at(0);
    if (b0 < 0x80) {
        return 1;
    }
    int lo = 0x80;
    int hi = 0xBF;
    std::size_t length = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) {
            lo = 0xA0; // overlong below U+0800
        } else if (b0 == 0xED) {
            hi = 0x9F; // surrogates U+D800..U+DFFF
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            lo = 0x90; // overlong below U+10000
        } else if (b0 == 0xF4) {
            hi = 0x8F; // above U+10FFFF
        }
    } else {
        return 0; // C0, C1, F5..FF or a stray continuation byte
    }
    const int b1 = at(1);
    if (b1 < lo || b1 > hi) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        const int b = at(i);
        if (b < 0 || !is_continuation(static_cast<unsigned char>(b))) {
            return 0;
        }
    }
    return length;
}

} // namespace

std::optional<std::size_t> find_invalid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t length = sequence_length(bytes, pos);
        if (length == 0) {
            return pos;
        }
        pos += length;
    }
    return std::nullopt;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if (!is_continuation(static_cast<unsigned char>(c))) {
            ++count;
        }
    }
    return count;
}

char32_t decode_code_point(std::string_view text, std::size_t pos, std::size_t* length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b0 = byte(0);
    if (sequence_length(text, pos) == 0) {
        *length = 1; // not reached for validated text; stay in bounds anyway
        return 0xFFFD;
    }
    if (b0 < 0x80) {
        *length = 1;
        return b0;
    }
    if (b0 < 0xE0) {
        *length = 2;
        return (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    }
    if (b0 < 0xF0) {
        *length = 3;
        return (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    }
    *length = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
           (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

std::string normalise_line_ends(std::string_view text) {
    std::string out(text);
    normalise_line_ends_in_place(out);
    return out;
}

void normalise_line_ends_in_place(std::string& text) {
    // Every CR becomes LF and a LF right after a CR goes, so the text only
    // shrinks: writing at kept <= i never overtakes the reading.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            text[kept++] = text[i];
            continue;
        }
        text[kept++] = '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
    }
    text.resize(kept);
}

std::string decode_text(std::string bytes) {
    if (const auto bad = find_invalid_utf8(bytes)) {
        throw std::runtime_error("not valid UTF-8 (invalid byte at offset " + std::to_string(*bad) +
                                 ")");
    }
    normalise_line_ends_in_place(bytes);
    return bytes;
}

} // namespace bootclock
