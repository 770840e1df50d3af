#!/usr/bin/env bash
# ci-boards.sh: the emulated board lab (tests/boards) as CI runs it.
#
# With Debian 12's kernel 6.1, all of the lab's CI part (workflow preset
# boards, CTest label boards): the arm64 package on an emulated Raspberry
# Pi 3 on every card of the lab (scenarios, and the explorer of every crash
# state with next boots from a sample of them), the armhf package on an
# emulated Raspberry Pi 2 and Raspberry Pi Zero (ARMv6) on one card each,
# pairs of runs at once, and a few timed power cuts on the Pi 3 and the Zero.
#
# With Debian 13's kernel 6.12 (test preset boards-6.12), a part that
# rotates with the date (UTC), printed first: the scenarios and the explorer
# of one board and card, on even days one of the 6.1 part's boards on one of
# its cards, on odd days the Pi 4 on one of its cards; each day of a kind
# picks the next pair of that kind, so every pair comes round (the 6.12
# boards' in 16 days, the Pi 4's cards in 14). BOOTCLOCK_BOARDS_DAY=N picks
# as day N would (days since 1970; scripts/lab run --day N boards.ci). The whole campaign on both
# kernels is scripts/boards-long.sh.
#
# Runs the packages in build/packages, which scripts/ci-packages.sh leaves
# behind; a missing one is built first. The board roots are cached in
# /var/cache/bootclock-boards (BOOTCLOCK_BOARDS_CACHE); the Pi 4's QEMU runs
# in the Debian 13 tools root (tests/trixie/run.sh), built there on first
# use. Leaves build/boards (the tests' work directories).
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/boards-prepare.sh). Without root or QEMU the tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/boards-prepare.sh

printf '\n=== emulated boards, kernel 6.1\n'
cmake --workflow --preset boards

# The day's 6.12 pair ("pi3-6.12 rpios", "pi4 fat16", ...), among CTest's
# 6.12 tests in its order (scripts/lab picks, which CI's other picks by the
# date come from too).
day=${BOOTCLOCK_BOARDS_DAY:-$(($(date -u +%s) / 86400))}
read -r _ board card < <(scripts/lab picks --day "$day" boards-6.12) || true
[[ -n ${card:-} ]] || { echo "no 6.12 pair picked for day $day from build/boards" >&2; exit 1; }
picked="$board $card"
regex="boards\\.${board//./\\.}\\.(scenarios|explore)\\.${card//./\\.}"
printf '\n=== emulated boards, kernel 6.12: day %d picked %s\n' "$day" "$picked"
ctest --preset boards-6.12 -R "^$regex\$"
