#pragma once

// Comparing two configuration texts the way the planner needs: whether a run
// would leave anything but new timestamps, and whether the firmware would read
// anything else. Both comparisons are linear in the texts.

#include <string_view>

namespace bootclock {

// Whether the texts are the same line by line once the timestamp lines of the
// program's blocks and the empty lines are left out of both. A block's
// timestamp line is the line right after its marker line "#UC8776832" when it
// begins with "#"; as for update_lotto_timestamp, a marker line is one that
// ends with the marker. A last line without its line feed differs from one with it.
bool same_apart_from_timestamps(std::string_view a, std::string_view b);

// Whether the firmware reads the line (without its line feed): one that is
// not blank (spaces, tabs), not a comment ("#" first after blanks) and not
// the program's state line ("mm_update=" first after blanks). Section headers
// are read.
bool is_firmware_line(std::string_view line);

// Whether the texts hold the same lines that the firmware reads, in the same
// order.
bool same_firmware_lines(std::string_view a, std::string_view b);

} // namespace bootclock
