#include "common/unicode_digits.h"

#include "common/unicode_digits_table.h"

#include <algorithm>

namespace bootclock {

bool is_decimal_digit(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    const auto& ranges = unicode_digits::decimal_digit_ranges;
    // First range whose last code point is not below c.
    const auto it =
        std::lower_bound(ranges.begin(), ranges.end(), c,
                         [](const auto& range, char32_t value) { return range.last < value; });
    return it != ranges.end() && it->first <= c;
}

} // namespace bootclock
