#pragma once

// Who the program runs as.

namespace bootclock {

// The effective user id of this process; 0 is root.
unsigned effective_uid();

} // namespace bootclock
