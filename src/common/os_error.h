#pragma once

// Failures of operating system calls that the callers do not expect. They
// are thrown as std::system_error whose message names the operation and the
// path, such as "cannot open /boot/firmware/config.txt: Permission denied".

#include <string>
#include <system_error>

namespace bootclock {

[[noreturn]] inline void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace bootclock
