#!/usr/bin/env bash
# boards-long.sh [--boards "pi3 pi2 pi0"] [--cards "NAME..."] [--parts "scenarios explore cuts"]
#                [--next-boots MODE] [--pairs N] [--cuts N] [--seed S]
#                [--packages DIR] [--work DIR]
# The emulated board lab's longer campaign (scripts/ci-boards.sh runs the
# part of it that fits CI): on every board and every card of the lab
# (tests/boards/cards.sh),
#   scenarios  the scenarios, with N pairs of runs at once (default 20);
#   explore    the explorer of every crash state, with next boots from every
#              state that holds a temporary file and from one state of each
#              other kind (--next-boots temporary; kinds, all or none too);
#   cuts       on each board, N timed power cuts (default 40) on the card
#              rpios-upgraded.
# The packages are those in build/packages (built first when missing), or in
# DIR (for example a build of another commit). Prints each part's last line
# as it goes and a table at the end, also written to WORK/summary.tsv; every
# part's work directory stays under WORK (default: a new directory under
# /tmp). About three hours with every board, card and part: the Pi 2 takes
# half a minute to boot.
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/boards-prepare.sh). Exit status 0 when every part passed.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/boards/cards.sh

usage() {
    sed -n '2,4s/^# //p' "$0" >&2
    exit 2
}
boards="pi3 pi2 pi0" cards=$(card_names | tr '\n' ' ') parts="scenarios explore cuts"
next_boots=temporary pairs=20 cuts=40 seed=$(date +%s) packages="" work=""
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 ]] || usage
    case $1 in
    --boards) boards=$2 ;;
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
version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
[[ -n $work ]] || work=$(mktemp -d /tmp/bootclock-boards-long.XXXXXX)
mkdir -p "$work"
echo "boards: $boards; cards: $cards; parts: $parts; seed $seed; packages in $packages; work in $work"

printf 'board\tcard\tpart\tstatus\tminutes\tresult\n' >"$work/summary.tsv"
failed=0
# part BOARD CARD PART COMMAND...: run one part, its output in its log; one
# line of the summary from its last line.
part() {
    local board=$1 card=$2 name=$3 status=0 started=$SECONDS log=$work/$1-$3-$2.log
    shift 3
    "$@" >"$log" 2>&1 || status=$?
    local result
    result=$(grep -v '^$' "$log" | tail -n 1)
    if [[ $name == explore && -f $work/$board-explore-$card/summary.txt ]]; then
        result="$(head -n 1 "$work/$board-explore-$card/summary.txt"); $(sed -n 's/^fsck.fat -n: //p' "$work/$board-explore-$card/summary.txt"); $(sed -n 's/^explorer .*next boots \([0-9]* of [0-9]* good\).*/next boots \1/p' "$log")"
    elif [[ $name == scenarios ]]; then
        result="$(sed -n 's/^pairs of runs at once: //p' "$log" | sed 's/^/pairs /'); $result"
    fi
    printf '%s\t%s\t%s\t%s\t%d.%d\t%s\n' "$board" "$card" "$name" "$status" $(((SECONDS - started) / 60)) \
        $(((SECONDS - started) % 60 / 6)) "$result" | tee -a "$work/summary.tsv"
    [[ $status == 0 ]] || failed=$((failed + 1))
}

for board in $boards; do
    [[ $board == pi3 ]] && package=$packages/bootclock_${version}_arm64.deb ||
        package=$packages/bootclock_${version}_armhf.deb
    for card in $cards; do
        if [[ " $parts " == *" scenarios "* ]]; then
            part "$board" "$card" scenarios tests/boards/scenarios.sh "$board" "$package" --card "$card" \
                --pairs "$pairs" --work "$work/$board-scenarios-$card"
        fi
        if [[ " $parts " == *" explore "* ]]; then
            part "$board" "$card" explore tests/boards/explore.sh "$board" "$package" --card "$card" \
                --next-boots "$next_boots" --seed "$seed" --work "$work/$board-explore-$card"
        fi
    done
    if [[ " $parts " == *" cuts "* ]]; then
        part "$board" rpios-upgraded cuts tests/boards/power-cuts.sh "$board" "$package" --card rpios-upgraded \
            --cuts "$cuts" --seed "$seed" --work "$work/$board-cuts"
    fi
done

printf '\n'
column -t -s $'\t' "$work/summary.tsv"
echo "$failed part(s) failed; work in $work"
[[ $failed -eq 0 ]]
