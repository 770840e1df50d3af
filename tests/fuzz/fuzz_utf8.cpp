// Fuzz target: reading bytes as UTF-8 and normalising line ends, on arbitrary
// bytes.
//
// Properties:
// - the validator agrees with an independent decoder that checks each
//   sequence's length, continuation bytes, shortest form, surrogates and
//   upper bound: same verdict, same offset of the first bad byte;
// - valid input: decoding gives the line-end-normalised text, code points
//   decode and re-encode to the same bytes, and their count is right;
//   invalid input: decoding throws and the bytes before the offset are valid;
// - normalising line ends leaves no carriage return, turns each CR LF and lone
//   CR into one LF and changes nothing else, is idempotent, and keeps valid
//   UTF-8 valid.

#include "fuzz_support.h"

#include <optional>
#include <stdexcept>

using namespace bootclock;
using namespace bootclock::fuzz;

namespace {

// Offset of the first ill-formed sequence, decoding each one in full.
std::optional<std::size_t> reference_first_invalid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const unsigned lead = static_cast<unsigned char>(bytes[pos]);
        std::size_t length = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return pos;
        }
        if (pos + length > bytes.size()) {
            return pos;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned b = static_cast<unsigned char>(bytes[pos + i]);
            if ((b & 0xC0) != 0x80) {
                return pos;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < shortest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return pos;
        }
        pos += length;
    }
    return std::nullopt;
}

std::string encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

void check_line_ends(std::string_view bytes) {
    const std::string normal = normalise_line_ends(bytes);
    FUZZ_CHECK(normal.find('\r') == std::string::npos);
    std::size_t crlf = 0;
    std::string expected;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            expected += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
                ++crlf;
            }
        } else {
            expected += bytes[i];
        }
    }
    FUZZ_CHECK(normal.size() == bytes.size() - crlf);
    FUZZ_CHECK(normal == expected);
    FUZZ_CHECK(normalise_line_ends(normal) == normal);
}

void check_valid(std::string_view bytes) {
    std::string decoded;
    try {
        decoded = decode_text(std::string(bytes));
    } catch (const std::exception&) {
        FUZZ_CHECK(!"valid UTF-8 was refused");
    }
    FUZZ_CHECK(decoded == normalise_line_ends(bytes));
    FUZZ_CHECK(is_valid_utf8(decoded));

    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = 0;
        const char32_t cp = decode_code_point(bytes, pos, &length);
        FUZZ_CHECK(length >= 1 && length <= 4);
        FUZZ_CHECK(encode(cp) == bytes.substr(pos, length));
        pos += length;
        ++count;
    }
    FUZZ_CHECK(count_code_points(bytes) == count);
}

void check_invalid(std::string_view bytes, std::size_t offset) {
    bool refused = false;
    try {
        (void)decode_text(std::string(bytes));
    } catch (const std::runtime_error&) {
        refused = true;
    }
    FUZZ_CHECK(refused);
    FUZZ_CHECK(!find_invalid_utf8(bytes.substr(0, offset)).has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_bytes(data, size);
    const auto found = find_invalid_utf8(bytes);
    FUZZ_CHECK(found == reference_first_invalid(bytes));
    if (found) {
        check_invalid(bytes, *found);
    } else {
        check_valid(bytes);
    }
    check_line_ends(bytes);
    return 0;
}
