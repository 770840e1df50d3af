/*
 * Renders calendar fields, or the current local time, as zero-padded digits with the largest unit
 * first, so stamps compared as text sort by year, then month, down to the second.
 */
#include "common/timestamp.h"

#include <cstdio>
#include <stdexcept>

namespace bootclock {

std::string format_timestamp(const std::tm& t) {
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // Year 10000 takes five digits and makes 15 characters, so it throws.
    if (n != 14) {
        throw std::runtime_error("cannot format the timestamp: year out of range");
    }
    return std::string(buffer, 14);
}

std::string current_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        throw std::runtime_error("cannot read the local time");
    }
    return format_timestamp(local);
}

} // namespace bootclock
