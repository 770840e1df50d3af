#!/usr/bin/env bash
# campaign-part.sh WORK TAG KERNEL CARD PART COMMAND...: one part of the
# board lab's long campaign (scripts/boards-long.sh), as its CTest test runs
# it: COMMAND's output goes to WORK/TAG-PART-CARD.log, and one line of the
# campaign's table, from that log, to stdout and WORK/summary.tsv: the board
# (TAG without "-6.12"), KERNEL, CARD, PART, the exit status, the minutes and
# the result (the last line of the log; the explorer's summary and next
# boots, the scenarios' pairs of runs at once in front). Exit status:
# COMMAND's.
set -uo pipefail

(($# >= 6)) || { echo "usage: $0 WORK TAG KERNEL CARD PART COMMAND..." >&2; exit 2; }
work=$1 tag=$2 kernel=$3 card=$4 name=$5
shift 5
log=$work/$tag-$name-$card.log
mkdir -p "$work"
status=0
started=$SECONDS
"$@" >"$log" 2>&1 || status=$?
result=$(grep -v '^$' "$log" | tail -n 1)
if [[ $name == explore && -f $work/$tag-explore-$card/summary.txt ]]; then
    result="$(head -n 1 "$work/$tag-explore-$card/summary.txt"); $(sed -n 's/^fsck.fat -n: //p' "$work/$tag-explore-$card/summary.txt"); $(sed -n 's/^explorer .*next boots \([0-9]* of [0-9]* good\).*/next boots \1/p' "$log")"
elif [[ $name == scenarios ]]; then
    result="$(sed -n 's/^pairs of runs at once: //p' "$log" | sed 's/^/pairs /'); $result"
fi
printf '%s\t%s\t%s\t%s\t%s\t%d.%d\t%s\n' "${tag%-6.12}" "$kernel" "$card" "$name" "$status" \
    $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60 / 6)) "$result" | tee -a "$work/summary.tsv"
exit "$status"
