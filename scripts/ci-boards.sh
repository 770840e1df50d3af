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
# as day N would (days since 1970). The whole campaign on both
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

# The 6.12 tests' boards and cards ("pi3-6.12 rpios", "pi4 fat16", ...), from
# CTest's list, in its order.
mapfile -t pairs < <(ctest --preset boards-6.12 -N |
    sed -n 's/^ *Test *#[0-9]*: boards\.\(.*\)\.scenarios\.\(.*\)$/\1 \2/p')
# The Zero on 6.12 stays in the long campaign only: the mirror these machines
# reach answers 404 for Debian 13's armel kernel and libc6, so its root
# cannot be built here.
mapfile -t boards_612 < <(printf '%s\n' "${pairs[@]}" | grep -v -e '^pi4 ' -e '^pi0-6\.12 ')
mapfile -t pi4 < <(printf '%s\n' "${pairs[@]}" | grep '^pi4 ')
((${#boards_612[@]} > 0 && ${#pi4[@]} > 0)) || { echo "no 6.12 tests in build/boards" >&2; exit 1; }
day=${BOOTCLOCK_BOARDS_DAY:-$(($(date -u +%s) / 86400))}
if ((day % 2 == 0)); then
    picked=${boards_612[day / 2 % ${#boards_612[@]}]}
else
    picked=${pi4[day / 2 % ${#pi4[@]}]}
fi
board=${picked%% *} card=${picked#* }
regex="boards\\.${board//./\\.}\\.(scenarios|explore)\\.${card//./\\.}"
printf '\n=== emulated boards, kernel 6.12: day %d picked %s\n' "$day" "$picked"
ctest --preset boards-6.12 -R "^$regex\$"
