#include "common/random_draw.h"

#include <cstdint>
#include <random>

namespace bootclock {

double random_unit_draw() {
    static std::random_device device;
    const std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
    // The top 53 bits fill a double's mantissa exactly: k / 2^53 with k < 2^53.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

} // namespace bootclock
