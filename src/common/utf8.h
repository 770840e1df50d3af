#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bootclock {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (stray continuation bytes, truncated sequences, overlong forms, encoded
// surrogates, code points above U+10FFFF), or nothing for valid UTF-8.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

// Number of code points in valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// Decodes the code point that starts at text[pos] in valid UTF-8 text and
// stores its encoded length in *length.
char32_t decode_code_point(std::string_view text, std::size_t pos, std::size_t* length);

// Every CR LF and every lone CR becomes one LF.
std::string normalise_line_ends(std::string_view text);
void normalise_line_ends_in_place(std::string& text);

// Validates bytes as UTF-8 and normalises their line ends in place: the
// configuration text as the program holds it. Throws std::runtime_error
// naming the offset of the first invalid byte.
std::string decode_text(std::string bytes);

} // namespace bootclock
