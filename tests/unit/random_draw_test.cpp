#include "common/random_draw.h"

#include <gtest/gtest.h>

#include <set>

namespace bootclock {
namespace {

// Draws lie in [0, 1) and vary; the spread is only checked coarsely.
TEST(RandomUnitDraw, UniformInUnitInterval) {
    std::set<double> seen;
    int below_tenth = 0;
    for (int i = 0; i < 2000; ++i) {
        const double d = random_unit_draw();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        seen.insert(d);
        below_tenth += d < 0.1 ? 1 : 0;
    }
    EXPECT_GT(seen.size(), 1990u);
    // About 200 expected; these bounds fail with a chance far below 1e-9.
    EXPECT_GT(below_tenth, 100);
    EXPECT_LT(below_tenth, 320);
}

} // namespace
} // namespace bootclock
