#pragma once

namespace bootclock {

// True for characters of Unicode general category Nd (decimal digits in any
// script: 0-9, Arabic-Indic, Devanagari, fullwidth, ...).
bool is_decimal_digit(char32_t c);

} // namespace bootclock
