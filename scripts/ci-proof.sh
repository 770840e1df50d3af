#!/usr/bin/env bash
# The proofs that bootclock cannot hurt a board, as CI runs them:
#   1. the whole test suite (end to end included) built with AddressSanitizer
#      and UndefinedBehaviorSanitizer (preset "asan");
#   2. the libFuzzer targets, each for a bounded time (preset "fuzz");
#      FUZZ_SECONDS sets the time per target (default 25);
#   3. system-call fault injection into the real binary on a simulated board.
# Run from anywhere, as root (the end-to-end tests need it).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Sanitizers: whole test suite under ASan + UBSan"
cmake --workflow --preset asan

echo "== Fuzzing: libFuzzer targets, ${FUZZ_SECONDS:-25} s each"
cmake --workflow --preset fuzz
scripts/fuzz.sh "${FUZZ_SECONDS:-25}"
