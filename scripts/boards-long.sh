#!/usr/bin/env bash
# boards-long.sh [--boards "pi3 pi2 pi0 pi4"] [--releases "bookworm trixie"]
#                [--cards "NAME..."] [--parts "times scenarios explore cuts"]
#                [--next-boots MODE] [--pairs N] [--cuts N] [--seed S]
#                [--packages DIR] [--work DIR]
# The emulated board lab's longer campaign (scripts/ci-boards.sh runs the
# part of it that fits CI): on every board, with the kernel of each Debian
# release (bookworm: 6.1; trixie: 6.12; the Pi 4 only with trixie), and on
# every card of the lab (tests/boards/cards.sh),
#   times      on each board, three boots that run bootclock once: the
#              seconds to the first line of /init and to the power-off;
#   scenarios  the scenarios, with N pairs of runs at once (default 20);
#   explore    the explorer of every crash state, with next boots from every
#              state that holds a temporary file and from one state of each
#              other kind (--next-boots temporary; kinds, all or none too),
#              and every state of a card with a write cache (--epochs: the
#              kernel's trace of the logged boot cut into epochs by its
#              flushes, every subset of each epoch's writes);
#   cuts       on each board, N timed power cuts (default 40) on the card
#              rpios-upgraded.
# The packages are those in build/packages (built first when missing), or in
# DIR (for example a build of another commit). Each part is a CTest test of
# the lab (tests/boards/CMakeLists.txt, BOOTCLOCK_BOARD_CAMPAIGN), configured
# in WORK/build and run there one after another; CTest prints each as it
# ends, and this script the campaign's table at the end, also written to
# WORK/summary.tsv. Every part's log and work directory stays under WORK
# (default: a new directory under /tmp). About three hours a release with every board, card and part (the
# Pi 2 takes half a minute to boot, the Pi 4 about as long on a busy host).
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/boards-prepare.sh). Exit status 0 when every part passed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    sed -n '2,5s/^# //p' "$0" >&2
    exit 2
}
boards="pi3 pi2 pi0 pi4" releases="bookworm trixie" cards=""
parts="times scenarios explore cuts"
next_boots=temporary pairs=20 cuts=40 seed=$(date +%s) packages="" work=""
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 ]] || usage
    case $1 in
    --boards) boards=$2 ;;
    --releases) releases=$2 ;;
    --cards) cards=$2 ;;
    --parts) parts=$2 ;;
    --next-boots) next_boots=$2 ;;
    --pairs) pairs=$2 ;;
    --cuts) cuts=$2 ;;
    --seed) seed=$2 ;;
    --packages) packages=$2 ;;
    --work) work=$2 ;;
    *) usage ;;
    esac
    shift 2
done

scripts/boards-prepare.sh
[[ -n $packages ]] || packages=build/packages
[[ -n $work ]] || work=$(mktemp -d /tmp/bootclock-boards-long.XXXXXX)
mkdir -p "$work"
work=$(cd "$work" && pwd) packages=$(cd "$packages" && pwd)
echo "boards: $boards; releases: $releases; cards: ${cards:-every card}; parts: $parts; seed $seed; packages in $packages; work in $work"

printf 'board\tkernel\tcard\tpart\tstatus\tminutes\tresult\n' >"$work/summary.tsv"
cmake -S . -B "$work/build" -DBOOTCLOCK_BUILD_TESTS=OFF -DBOOTCLOCK_BUILD_BENCH=OFF -DBOOTCLOCK_BOARD_LAB=ON \
    -DBOOTCLOCK_BOARD_CAMPAIGN=ON -DBOOTCLOCK_BOARD_PACKAGES="$packages" -DBOOTCLOCK_BOARD_SEED="$seed" \
    -DBOOTCLOCK_CAMPAIGN_BOARDS="$boards" -DBOOTCLOCK_CAMPAIGN_RELEASES="$releases" \
    -DBOOTCLOCK_CAMPAIGN_CARDS="$cards" -DBOOTCLOCK_CAMPAIGN_PARTS="$parts" \
    -DBOOTCLOCK_CAMPAIGN_NEXT_BOOTS="$next_boots" -DBOOTCLOCK_CAMPAIGN_PAIRS="$pairs" \
    -DBOOTCLOCK_CAMPAIGN_CUTS="$cuts" -DBOOTCLOCK_CAMPAIGN_WORK="$work" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
ctest --test-dir "$work/build" -L '^boards-long$' --no-tests=error || true

printf '\n'
column -t -s $'\t' "$work/summary.tsv"
failed=$(awk -F '\t' 'NR > 1 && $5 != 0' "$work/summary.tsv" | wc -l)
parts_run=$(($(wc -l <"$work/summary.tsv") - 1))
planned=$(ctest --test-dir "$work/build" -L '^boards-long$' -N | sed -n 's/^Total Tests: //p')
# A part that did not get to its line of the table (killed) failed too.
failed=$((failed + planned - parts_run))
echo "$failed part(s) failed; work in $work"
[[ $failed -eq 0 ]]
