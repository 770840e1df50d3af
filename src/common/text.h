#pragma once

// Plain substring tests on text.

#include <string_view>

namespace bootclock {

// Whether `part` occurs anywhere in `text` (case-sensitive; an empty part
// always does).
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

} // namespace bootclock
