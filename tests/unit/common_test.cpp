/*
 * Tests three small helpers whose output is compared as exact text: the listing of the switches,
 * the debug log's lines and the fourteen-digit timestamp. The timestamp tests build their expected
 * values from broken-down times, and one of them changes the process's time zone for a moment and
 * puts it back.
 */
#include "common/debug_log.h"
#include "common/switches.h"
#include "common/timestamp.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>

namespace bootclock {
namespace {

TEST(Switches, FormatsInFixedOrder) {
    Switches s;
    s.extreme = true;
    s.debug = true;
    EXPECT_EQ(format_switches(s),
              "{'undo': False, 'extreme': True, 'lotto': False, 'force': False, "
              "'singlecore': False, 'debug': True}");
}

TEST(Switches, AllOffByDefault) {
    EXPECT_EQ(format_switches({}),
              "{'undo': False, 'extreme': False, 'lotto': False, 'force': False, "
              "'singlecore': False, 'debug': False}");
}

TEST(DebugLog, WritesPrefixedLinesOnlyWhenOn) {
    testing::DebugCapture capture;
    debug_log("first", true);
    debug_log("hidden", false);
    debug_log("", true);
    // Each doubled backslash is one in the message. The log writes it as it stands, so the "\n" of
    // the pattern stays two characters and only the final line feed ends the line.
    debug_log("Removed 3 characters with pattern #\\d{14}.*?\\n", true);
    EXPECT_EQ(capture.text(), "DEBUG: first\nDEBUG: \nDEBUG: Removed 3 characters with pattern "
                              "#\\d{14}.*?\\n\n");
}

// A broken-down time from the calendar's numbers (month 1 to 12).
std::tm calendar_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    // The structure counts years from 1900 and months from 0: January 2026 is stored as 126 and 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(Timestamp, FourteenDigitsWithoutSeparators) {
    EXPECT_EQ(format_timestamp(calendar_time(2026, 1, 2, 3, 4, 5)), "20260102030405");
    EXPECT_EQ(format_timestamp(calendar_time(1999, 12, 31, 23, 59, 59)), "19991231235959");
    // A five-digit year would make fifteen digits, so it is refused instead of giving a longer
    // text.
    EXPECT_THROW(format_timestamp(calendar_time(10000, 12, 31, 23, 59, 59)), std::runtime_error);

    const std::string now = current_timestamp();
    ASSERT_EQ(now.size(), 14u);
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
}

// The timestamp is local time: with the zone fourteen hours east of UTC it
// is UTC plus fourteen hours.
TEST(Timestamp, CurrentTimestampIsLocalTime) {
    const char* saved = std::getenv("TZ");
    // A copy, because the setenv call below may invalidate the pointer from getenv.
    const std::string saved_tz = saved != nullptr ? saved : "";
    ::setenv("TZ", "XYZ-14", 1);
    ::tzset();
    const std::time_t before = std::time(nullptr);
    const std::string now = current_timestamp();
    const std::time_t after = std::time(nullptr);
    // The zone is restored before the checks, since a failing ASSERT leaves the test at once and
    // later tests would run in the wrong zone.
    if (saved != nullptr) {
        ::setenv("TZ", saved_tz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    std::set<std::string> acceptable;
    // The second may change between the three clock readings, so each second from `before` to
    // `after` is accepted.
    for (std::time_t t = before; t <= after; ++t) {
        // In a POSIX zone text the sign is reversed: "XYZ-14" lies 14 hours east, so 50400 seconds
        // are added.
        const std::time_t shifted = t + 14 * 3600;
        std::tm utc{};
        ASSERT_NE(::gmtime_r(&shifted, &utc), nullptr);
        acceptable.insert(format_timestamp(utc));
    }
    EXPECT_TRUE(acceptable.contains(now)) << now;
}

} // namespace
} // namespace bootclock
