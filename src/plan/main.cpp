/*
 * Hands the arguments after the program name to plan_main and returns its result as the exit
 * status.
 */
#include "plan/plan_run.h"

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return bootclock::plan_main(args);
}
