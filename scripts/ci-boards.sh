#!/usr/bin/env bash
# ci-boards.sh: the emulated board lab (tests/boards): the arm64 package on an
# emulated Raspberry Pi 3 on every card of the lab (scenarios, and the
# explorer of every crash state with next boots from a sample of them), the
# armhf package on an emulated Raspberry Pi 2 and Raspberry Pi Zero (ARMv6)
# on one card each, pairs of runs at once, and a few timed power cuts on the
# Pi 3 and the Zero (workflow preset boards, CTest label boards). The longer
# campaign is scripts/boards-long.sh.
#
# Runs the packages in build/packages, which scripts/ci-packages.sh leaves
# behind; a missing one is built first. The board roots are cached in
# /var/cache/bootclock-boards (BOOTCLOCK_BOARDS_CACHE).
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/boards-prepare.sh). Without root or QEMU the tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/boards-prepare.sh

printf '\n=== emulated boards\n'
cmake --workflow --preset boards
