#include "common/switches.h"

#include <gtest/gtest.h>

namespace bootclock {
namespace {

TEST(Switches, FormatsInFixedOrder) {
    Switches s;
    s.extreme = true;
    s.debug = true;
    EXPECT_EQ(format_switches(s), "{'undo': False, 'extreme': True, 'lotto': False, 'force': False, "
                                  "'singlecore': False, 'debug': True}");
}

} // namespace
} // namespace bootclock
