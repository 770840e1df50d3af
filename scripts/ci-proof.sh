#!/usr/bin/env bash
# The proofs that bootclock cannot hurt a board, as CI runs them:
#   1. the whole test suite (end to end and the fault matrix of
#      tests/fault included) built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (preset "asan");
#   2. the libFuzzer targets, each for a bounded time (preset "fuzz");
#      FUZZ_SECONDS sets the time per target (default 20).
# The fault matrix also runs in the default preset's test suite; its reports
# are printed at the end. Run from anywhere, as root (the simulated boards
# need it); it first installs the Debian packages it needs and the machine
# lacks (scripts/need-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The default suite's packages (scripts/test.sh), and clang with its
# sanitizer and libFuzzer runtimes.
scripts/need-packages.sh cmake make g++ libgtest-dev libbenchmark-dev python3 strace \
    util-linux mount diffutils clang libclang-rt-14-dev

echo "== Sanitizers: whole test suite under ASan + UBSan"
cmake --workflow --preset asan

echo "== Fuzzing: libFuzzer targets, ${FUZZ_SECONDS:-20} s each"
cmake --workflow --preset fuzz
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

for preset in default asan; do
    report=build/$preset/tests/fault/fault-matrix.txt
    if [[ -f $report ]]; then
        echo "== Fault matrix ($preset build)"
        tail -n 1 "$report"
    fi
done
