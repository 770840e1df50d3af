#!/usr/bin/env bash
# The proofs that bootclock cannot hurt a board, as CI runs them:
#   1. the whole test suite (end to end included) built with AddressSanitizer
#      and UndefinedBehaviorSanitizer;
# Run from anywhere, as root (the end-to-end tests need it).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Sanitizers: whole test suite under ASan + UBSan"
cmake --workflow --preset asan
