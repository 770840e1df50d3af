#pragma once

#include <ctime>
#include <string>

namespace bootclock {

// YYYYMMDDhhmmss: 14 digits, no separators.
std::string format_timestamp(const std::tm& time);

// The local time now, formatted as above.
std::string current_timestamp();

} // namespace bootclock
