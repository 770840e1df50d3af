/*
 * Tests the decimal digit lookup from two sides: chosen characters with known answers, and the
 * range table itself, whose order and shape the lookup relies on. The table test also feeds the
 * edges of each range back through is_decimal_digit, so that table and lookup are checked
 * together.
 */
#include "common/unicode_digits.h"
#include "common/unicode_digits_table.h"

#include <gtest/gtest.h>

namespace bootclock {
namespace {

// Only characters of the Unicode category Nd count. Superscripts, Roman numerals, circled numbers
// and fractions have a numeric value but belong to other categories, so they must be refused. The
// rows on either side of a range, such as U+065F and U+066A around the Arabic-Indic digits, catch
// a bound that is off by one.
TEST(IsDecimalDigit, KnowsDigitsOfEveryScript) {
    struct Case {
        char32_t c;
        const char* what;
        bool digit;
    };
    const Case cases[] = {
        {U'0', "digit zero", true},
        {U'9', "digit nine", true},
        {U'/', "character before zero", false},
        {U':', "character after nine", false},
        {U'a', "letter", false},
        {U'\u0660', "Arabic-Indic zero", true},
        {U'\u0669', "Arabic-Indic nine", true},
        {U'\u065F', "before Arabic-Indic zero", false},
        {U'\u066A', "after Arabic-Indic nine", false},
        {U'\u06F4', "extended Arabic-Indic four", true},
        {U'\u0966', "Devanagari zero", true},
        {U'\u096F', "Devanagari nine", true},
        {U'\uFF10', "fullwidth zero", true},
        {U'\uFF19', "fullwidth nine", true},
        {U'\uFF1A', "fullwidth colon", false},
        {U'\U0001D7CE', "mathematical bold zero", true},
        {U'\U0001D7FF', "mathematical monospace nine", true},
        {U'\U0001FBF9', "segmented digit nine, the last range", true},
        {U'\u00B2', "superscript two", false},
        {U'\u00B9', "superscript one", false},
        {U'\u2082', "subscript two", false},
        {U'\u2160', "Roman numeral one", false},
        {U'\u2171', "small Roman numeral two", false},
        {U'\u2460', "circled one", false},
        {U'\u00BD', "vulgar fraction one half", false},
        {U'\u4E09', "CJK three", false},
        {U'\U0010FFFF', "last code point", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_decimal_digit(c.c), c.digit);
    }
}

// The lookup is a binary search: it needs sorted, disjoint ranges, and every
// Nd block is a run of ten consecutive digits (or several such runs).
TEST(DecimalDigitTable, RangesAreSortedDisjointRunsOfTen) {
    const auto& ranges = unicode_digits::decimal_digit_ranges;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(ranges[i].first, ranges[i].last);
        // Both ends belong to the range, hence the + 1: U+0030 to U+0039 gives 9 + 1 = 10.
        EXPECT_EQ((ranges[i].last - ranges[i].first + 1) % 10, 0u);
        if (i > 0) {
            // Stricter than disjoint: at least one code point must lie between two ranges, so
            // touching runs have to be merged into one. The mathematical digits U+1D7CE to U+1D7FF
            // are five such runs, 50 code points. The checks just outside each range below depend
            // on this gap.
            EXPECT_LT(ranges[i - 1].last + 1, ranges[i].first);
        }
        EXPECT_TRUE(is_decimal_digit(ranges[i].first));
        EXPECT_TRUE(is_decimal_digit(ranges[i].last));
        EXPECT_FALSE(is_decimal_digit(ranges[i].first - 1));
        EXPECT_FALSE(is_decimal_digit(ranges[i].last + 1));
    }
}

} // namespace
} // namespace bootclock
