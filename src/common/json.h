#pragma once

// Writing JSON by hand: the few pieces a program's report needs.

#include <string>
#include <string_view>

namespace bootclock {

// The text as a JSON string, quotes included. The text must be valid UTF-8;
// it is copied as it stands but for '"' and '\' (escaped with a backslash),
// line feeds and tabs (\n, \t) and the other control characters below U+0020
// (\u00XX).
std::string json_string(std::string_view text);

// "true" or "false".
std::string_view json_bool(bool value);

} // namespace bootclock
