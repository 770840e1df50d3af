/*
 * Reports the effective user id through geteuid, which cannot fail.
 */
#include "common/user_id.h"

#include <unistd.h>

namespace bootclock {

unsigned effective_uid() {
    return static_cast<unsigned>(::geteuid());
}

} // namespace bootclock
