#include "run/run_sequence.h"

int main(int argc, char** argv) {
    return bootclock::run_main(argc, argv);
}
