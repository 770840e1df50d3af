#include "run/run_sequence.h"

#include <csignal>

int main(int argc, char** argv) {
    // A reader of the debug output that goes away (bootclock --debug | head)
    // must not kill the run between the read-write and the read-only remount:
    // with SIGPIPE ignored the lost output is only lost output.
    std::signal(SIGPIPE, SIG_IGN);
    return bootclock::run_main(argc, argv);
}
