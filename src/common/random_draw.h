#pragma once

// The random draws of the lottery.

namespace bootclock {

// A number drawn uniformly from [0, 1), never 1.0, from the operating
// system's entropy source.
double random_unit_draw();

} // namespace bootclock
