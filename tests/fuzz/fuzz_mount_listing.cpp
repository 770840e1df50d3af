// Fuzz target: reading the boot partition's access mode from the mount
// listing.
//
// The last input byte chooses the boot directory; the rest is the listing
// (the program refuses a listing that is not valid UTF-8 before reading it).
//
// Properties:
// - the result agrees with a plain, independent reading of the listing rules:
//   not listed when the directory is nowhere in the listing; otherwise the
//   options text after the first "<dir> type" up to the next line feed or the
//   next "<dir> type", read-only when it holds "ro,", else read-write when it
//   holds "rw,", else unknown;
// - a line for the directory put in front of any listing decides the result.

#include "fuzz_support.h"
#include "host/host_checks.h"

using namespace bootclock;
using namespace bootclock::fuzz;

namespace {

bool holds_at(std::string_view text, std::size_t pos, std::string_view part) {
    if (pos + part.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (text[pos + i] != part[i]) {
            return false;
        }
    }
    return true;
}

bool holds(std::string_view text, std::string_view part) {
    for (std::size_t pos = 0; pos + part.size() <= text.size(); ++pos) {
        if (holds_at(text, pos, part)) {
            return true;
        }
    }
    return part.empty();
}

MountAccess reference_access(std::string_view listing, std::string_view dir) {
    if (!holds(listing, dir)) {
        return MountAccess::not_listed;
    }
    const std::string search = std::string(dir) + " type";
    std::size_t pos = 0;
    while (pos < listing.size() && !holds_at(listing, pos, search)) {
        ++pos;
    }
    if (pos >= listing.size()) {
        return MountAccess::unknown;
    }
    std::string options;
    for (std::size_t i = pos + search.size();
         i < listing.size() && listing[i] != '\n' && !holds_at(listing, i, search); ++i) {
        options += listing[i];
    }
    if (holds(options, "ro,")) {
        return MountAccess::read_only;
    }
    if (holds(options, "rw,")) {
        return MountAccess::read_write;
    }
    return MountAccess::unknown;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return -1;
    }
    static constexpr std::string_view dirs[] = {"/boot/firmware", "/boot", "/boot/efi"};
    const std::string_view dir = dirs[data[size - 1] % 3];
    std::string_view listing = as_bytes(data, size - 1);
    if (const auto bad = find_invalid_utf8(listing)) {
        listing = listing.substr(0, *bad);
    }
    // A dozen kilobytes is a long listing; the reference reading is quadratic.
    if (listing.size() > 12000) {
        return -1;
    }

    FUZZ_CHECK(mount_access_in_listing(listing, dir) == reference_access(listing, dir));

    const std::string line = "/dev/mmcblk0p1 on " + std::string(dir) + " type vfat (";
    const std::string rest = std::string(listing);
    FUZZ_CHECK(mount_access_in_listing(line + "ro,relatime,fmask=0022)\n" + rest, dir) ==
               MountAccess::read_only);
    FUZZ_CHECK(mount_access_in_listing(line + "rw,relatime,fmask=0022)\n" + rest, dir) ==
               MountAccess::read_write);
    FUZZ_CHECK(mount_access_in_listing(line + "relatime,ro)\n" + rest, dir) ==
               MountAccess::unknown);
    return 0;
}
