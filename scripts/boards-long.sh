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
# DIR (for example a build of another commit). Prints each part's last line
# as it goes and a table at the end, also written to WORK/summary.tsv; every
# part's work directory stays under WORK (default: a new directory under
# /tmp). About three hours a release with every board, card and part (the
# Pi 2 takes half a minute to boot, the Pi 4 about as long on a busy host).
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/boards-prepare.sh). Exit status 0 when every part passed.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/boards/cards.sh
source tests/boards/boards.sh

usage() {
    sed -n '2,5s/^# //p' "$0" >&2
    exit 2
}
boards="pi3 pi2 pi0 pi4" releases="bookworm trixie" cards=$(card_names | tr '\n' ' ')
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
version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
[[ -n $work ]] || work=$(mktemp -d /tmp/bootclock-boards-long.XXXXXX)
mkdir -p "$work"
echo "boards: $boards; releases: $releases; cards: $cards; parts: $parts; seed $seed; packages in $packages; work in $work"

printf 'board\tkernel\tcard\tpart\tstatus\tminutes\tresult\n' >"$work/summary.tsv"
# The scenarios, the explorer and the power cuts are pytest runs of the lab's
# test files (tests/boards/conftest.py has their options); the last line of
# each part's log is pytest's summary line.
pytest=(env PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -v -s -rs)
failed=0
# part TAG CARD PART COMMAND...: run one part of the board TAG (board_tag),
# its output in its log; one line of the summary from its last line.
part() {
    local tag=$1 card=$2 name=$3 status=0 started=$SECONDS log=$work/$1-$3-$2.log
    shift 3
    "$@" >"$log" 2>&1 || status=$?
    local result
    result=$(grep -v '^$' "$log" | tail -n 1)
    if [[ $name == explore && -f $work/$tag-explore-$card/summary.txt ]]; then
        result="$(head -n 1 "$work/$tag-explore-$card/summary.txt"); $(sed -n 's/^fsck.fat -n: //p' "$work/$tag-explore-$card/summary.txt"); $(sed -n 's/^explorer .*next boots \([0-9]* of [0-9]* good\).*/next boots \1/p' "$log")"
    elif [[ $name == scenarios ]]; then
        result="$(sed -n 's/^pairs of runs at once: //p' "$log" | sed 's/^/pairs /'); $result"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%d.%d\t%s\n' "${tag%-6.12}" "$board_kernel_series" "$card" "$name" "$status" \
        $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60 / 6)) "$result" | tee -a "$work/summary.tsv"
    [[ $status == 0 ]] || failed=$((failed + 1))
}

has_part() { [[ " $parts " == *" $1 "* ]]; }

for release in $releases; do
    for board in $boards; do
        # The Pi 4 exists with Debian 13's kernel only.
        board_select "$board" "$release" 2>/dev/null || continue
        tag=$board_tag
        [[ $board_arch == arm64 ]] && package=$packages/bootclock_${version}_arm64.deb ||
            package=$packages/bootclock_${version}_armhf.deb
        if has_part times; then
            part "$tag" rpios-upgraded times tests/boards/boot_time.py "$board" "$package" --release "$release" \
                --boots 3 --work "$work/$tag-times"
        fi
        lab=(--board "$board" --package "$package" --release "$release")
        for card in $cards; do
            if has_part scenarios; then
                part "$tag" "$card" scenarios "${pytest[@]}" tests/boards/test_scenarios.py "${lab[@]}" \
                    --card "$card" --pairs "$pairs" --work "$work/$tag-scenarios-$card"
            fi
            if has_part explore; then
                part "$tag" "$card" explore "${pytest[@]}" tests/boards/test_explore.py "${lab[@]}" \
                    --card "$card" --next-boots "$next_boots" --epochs --seed "$seed" \
                    --work "$work/$tag-explore-$card"
            fi
        done
        if has_part cuts; then
            part "$tag" rpios-upgraded cuts "${pytest[@]}" tests/boards/test_power_cuts.py "${lab[@]}" \
                --card rpios-upgraded --cuts "$cuts" --seed "$seed" --work "$work/$tag-cuts"
        fi
    done
done

printf '\n'
column -t -s $'\t' "$work/summary.tsv"
echo "$failed part(s) failed; work in $work"
[[ $failed -eq 0 ]]
