#!/usr/bin/env bash
# explore.sh BOARD PACKAGE [--card NAME] [--next-boots MODE] [--kinds N]
#            [--seed S] [--work DIR] [--release bookworm|trixie]
# Every crash state of runs of every kind of bootclock from the Debian
# package PACKAGE on an emulated board (pi3, pi2, pi0 or pi4; the kernel of
# the Debian release, default bookworm's, see boards.sh), on a card of the
# lab (cards.sh; default rpios-upgraded), and the next boot from a sample of
# them.
#
# One boot runs bootclock once of every kind (extreme, standard, single-core,
# lotto record, lotto refresh, force, undo; the guest's explore) while
# QEMU's blklogwrites driver logs every sector the SD card receives; the
# board marks where each run begins and ends and reports the text of
# config.txt after each. Each run must succeed, leave no temporary file and
# leave the text the model of bootclock's text predicts
# (tests/model/bootclock_model.py; of a draw, one of the ways it can go).
# Then replay.py rebuilds every state a power cut can leave (every prefix of
# the log, in sectors) and checks each on the host: config.txt exactly the
# text before the run in progress or after it, the same after fsck.fat -a,
# and what fsck.fat -n finds (fsck-classes.txt). It prints a summary and
# writes states.tsv.
#
# The next boots: the board boots from the state as the card holds it,
# checks and repairs the boot partition with fsck.fat -a before mounting it,
# as Raspberry Pi OS does, and runs "bootclock --extreme": the board must
# read config.txt as the state held it, the run must succeed and leave no
# temporary file, and after a clean power-off fsck.fat -n finds the card
# clean, config.txt is what that run wrote and no name is new but the files
# in which fsck.fat -a saves lost clusters (FSCK0000.REC, as on Raspberry Pi
# OS). MODE chooses the states:
#   kinds       (default) one state of each kind: the fsck.fat -n class, the
#               files its findings name, whether a temporary file is left;
#               which one of a kind's states is drawn from the seed. With
#               --kinds N, of N kinds at most: those with a temporary file
#               first, then the worst findings
#   temporary   those, and every state that holds a temporary file
#   all         every state
#   none        no next boot
#
# Exit status 0 when every run, every state and every next boot is good, 1
# otherwise, 77 (skipped) without root or QEMU. The work directory (default:
# a new one under /tmp) keeps the card before the runs (base.img), the log
# (writes.log), the board's reports (reports/), the states (states.tsv,
# summary.txt, findings/) and each next boot's files (next-N.*).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"

usage() { echo "usage: $0 BOARD PACKAGE [--card NAME] [--next-boots kinds|temporary|all|none] [--kinds N] [--seed S] [--work DIR] [--release bookworm|trixie]" >&2; exit 2; }
[[ $# -ge 2 ]] || usage
board=$1 package=$2 release=""
shift 2
card=rpios-upgraded next_boots=kinds kinds=() seed=$(date +%s) lab_dir=""
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 ]] || usage
    case $1 in
    --card) card=$2 ;;
    --next-boots) next_boots=$2 ;;
    --kinds) kinds=(--max "$2") ;;
    --seed) seed=$2 ;;
    --work) lab_dir=$2 ;;
    --release) release=$2 ;;
    *) usage ;;
    esac
    shift 2
done
board_select "$board" "$release" || usage
[[ $next_boots =~ ^(kinds|temporary|all|none)$ ]] || usage
card_select "$card"
lab_require "$package"
[[ -n $lab_dir ]] || lab_dir=$(mktemp -d "/tmp/bootclock-explore-$board_tag.XXXXXX")
mkdir -p "$lab_dir"
lab_dir=$(realpath "$lab_dir")
trap lab_cleanup EXIT
# Debian's python3, whatever else is first on the path.
replay=(/usr/bin/python3 "$here/replay.py")

lab_root=$("$here/build-root.sh" "$board_name" "$board_release")
echo "explorer on $board_name ($board_model, kernel $board_kernel_series), card $card_name: package $lab_deb"
echo "next boots: $next_boots, seed $seed; work in $lab_dir"
lab_make_sd "$lab_dir/sd.img"
cp --sparse=always "$lab_dir/sd.img" "$lab_dir/base.img"
"${replay[@]}" layout --card "$lab_dir/base.img"

# ---------------------------------------------------------------------------
# The logged boot.
started=$SECONDS
echo explore >"$lab_dir/explore.job"
lab_boot explore "$lab_dir/explore.job" --log "$lab_dir/writes.log"
lab_clock=$(cat "$lab_dir/explore.boot/root/lab/clock")
lab_wait_for "@@boot" 180 || exit 1
check "the runs are done and the board powered off" lab_wait_off 900
reports=$lab_dir/reports
mkdir -p "$reports"
lab_console_lines | sed -n 's/^@@run \([0-9]*\) \([a-z-]*\) status \([0-9]*\)$/\1\t\2\t\3/p' >"$reports/runs.tsv"
lab_report text.0 "$reports/text.0" || fail "no report of config.txt before the runs"
same "the board read config.txt as the card was made" "$lab_dir/card-files/config.txt" "$reports/text.0"
while IFS=$'\t' read -r n kind status; do
    lab_report "text.$n" "$reports/text.$n" || fail "run $n ($kind): no report of config.txt"
    lab_report "names.$n" "$reports/names.$n" || fail "run $n ($kind): no report of the names"
    if [[ $status == 0 && -z $(lab_temporary_names "$reports/names.$n") ]]; then
        pass "run $n ($kind): status 0, no temporary file left"
    else
        fail "run $n ($kind): status $status, temporary files: $(lab_temporary_names "$reports/names.$n")"
        lab_report "err.$n" /dev/stdout 2>/dev/null | sed 's/^/    /' || true
    fi
    # The model's text of the run (lab_after_text); of a draw, each way it
    # can go (lost, won, won with the core lines).
    case $kind in
    extreme) ways=(--extreme) ;;
    standard) ways=("") ;;
    single-core) ways=(--singlecore) ;;
    lotto-record) ways=(--lotto "--lotto --lucky" "--lotto --lucky --core-draw") ;;
    lotto-refresh) ways=(--lotto) ;;
    force) ways=("--force --extreme") ;;
    undo) ways=(--undo) ;;
    *) fail "run $n: a kind of run the lab does not know: $kind"; continue ;;
    esac
    lab_mask_since_boot "$reports/text.$n" >"$lab_dir/model.$n.masked"
    for way in "${ways[@]}"; do
        # shellcheck disable=SC2086 # the switches are words
        lab_after_text "$reports/text.$((n - 1))" "$lab_dir/model.$n" $way
        ! cmp -s "$lab_dir/model.$n" "$lab_dir/model.$n.masked" || break
    done
    same "run $n ($kind): config.txt as the lab expects" "$lab_dir/model.$n" "$lab_dir/model.$n.masked"
done <"$reports/runs.tsv"
runs=$(wc -l <"$reports/runs.tsv")
last=$(tail -n 1 "$reports/runs.tsv" | cut -f1)
check "runs of all seven kinds" test "$(cut -f2 "$reports/runs.tsv" | sort -u | wc -l)" = 7
lab_read_sd "$lab_dir/sd.img" "$lab_dir/final.card"
same "after the clean power-off: config.txt as the last run left it" "$reports/text.$last" "$lab_dir/final.card.config"
check "after the clean power-off: fsck.fat -n clean" test "$(lab_fsck_class "$lab_dir/final.card")" = clean
echo "logged boot: $runs runs in $((SECONDS - started)) s"

# ---------------------------------------------------------------------------
# Every state.
started=$SECONDS
replay_status=0
"${replay[@]}" explore --card "$lab_dir/base.img" --log "$lab_dir/writes.log" --reports "$reports" \
    --out "$lab_dir" || replay_status=$?
case $replay_status in
0) pass "every state: config.txt before or after the run, the same after fsck.fat -a" ;;
1) fail "bad states (above; states.tsv)" ;;
*) fail "replay.py failed (status $replay_status)" ;;
esac
echo "replay: $(($(wc -l <"$lab_dir/states.tsv") - 1)) states in $((SECONDS - started)) s"

# ---------------------------------------------------------------------------
# The next boots.

# state_field N COLUMN: a column of state N's line in states.tsv.
state_field() {
    awk -F '\t' -v state="$1" -v column="$2" '
        NR == 1 { for (i = 1; i <= NF; i++) index_of[$i] = i; next }
        $1 == state { print $index_of[column] }' "$lab_dir/states.tsv"
}

next_boot_good=0 next_boot_total=0
# next_boot N: boot from state N and check what the board and the card show.
next_boot() {
    local n=$1 name=next-$1 good=yes prefix
    prefix="next boot from state $1 ($(state_field "$1" fsck), $(state_field "$1" kind), temporary: $(state_field "$1" temporary))"
    next_boot_total=$((next_boot_total + 1))
    "${replay[@]}" state --card "$lab_dir/base.img" --log "$lab_dir/writes.log" --state "$n" --out "$lab_dir/$name.img"
    cat >"$lab_dir/$name.job" <<'JOB'
report seen /boot/firmware/config.txt
once next root --extreme
report next.text /boot/firmware/config.txt
JOB
    lab_boot "$name" "$lab_dir/$name.job" --card "$lab_dir/$name.img" --fsck
    lab_clock=$(cat "$lab_dir/$name.boot/root/lab/clock")
    lab_wait_for "@@end next.text" 180 || good=no
    lab_wait_off 60 || good=no
    local fsck_status status
    fsck_status=$(lab_console_lines | sed -n 's/^@@fsck //p')
    lab_report fsck "$lab_dir/$name.boot-fsck" || good=no
    lab_report seen "$lab_dir/$name.seen" || good=no
    for part in out err names; do
        lab_report "next.$part" "$lab_dir/$name.$part" || good=no
    done
    lab_report next.text "$lab_dir/$name.text" || good=no
    status=$(lab_console_lines | sed -n 's/^@@status next //p')
    lab_read_sd "$lab_dir/$name.img" "$lab_dir/$name.card"
    [[ $good == yes ]] || { fail "$prefix: the board did not finish (console: $lab_dir/$name.serial)"; return; }

    # What the boot's fsck did, in the classes of fsck.fat -n.
    cp "$lab_dir/$name.boot-fsck" "$lab_dir/$name.boot.fsck"
    local repaired
    repaired=$(lab_fsck_class "$lab_dir/$name.boot")
    local holds
    holds=$(state_field "$n" holds)
    if [[ $holds == - ]]; then
        fail "$prefix: the state holds no text of a run (config.txt $(state_field "$n" config))"
        good=no
    elif ! cmp -s "$reports/$holds" "$lab_dir/$name.seen"; then
        fail "$prefix: after its fsck.fat -a (status $fsck_status, $repaired) the board reads another config.txt"
        echo "    expected $holds ($(wc -c <"$reports/$holds") bytes), read $(wc -c <"$lab_dir/$name.seen") bytes"
        good=no
    fi
    lab_after_text "$lab_dir/$name.seen" "$lab_dir/$name.expected" --extreme
    lab_mask_since_boot "$lab_dir/$name.text" >"$lab_dir/$name.text.masked"
    local temporary class
    temporary=$(lab_temporary_names "$lab_dir/$name.names")
    class=$(lab_fsck_class "$lab_dir/$name.card")
    if [[ $status != 0 || -s $lab_dir/$name.err || -n $temporary ]]; then
        fail "$prefix: bootclock --extreme: status $status, temporary files: ${temporary:-none}"
        sed 's/^/    /' "$lab_dir/$name.err"
        good=no
    fi
    if ! cmp -s "$lab_dir/$name.expected" "$lab_dir/$name.text.masked"; then
        fail "$prefix: the run wrote another text than the lab expects"
        good=no
    fi
    # fsck.fat -a saves the chains of lost clusters as files, FSCK0000.REC
    # and on: the only names besides the card's own that may appear.
    local saved
    saved=$(grep -x 'FSCK[0-9]\{4\}\.REC' "$lab_dir/$name.card.names" | paste -sd ' ' - || true)
    if ! cmp -s "$lab_dir/$name.text" "$lab_dir/$name.card.config" || [[ $class != clean ]] ||
        ! grep -vx 'FSCK[0-9]\{4\}\.REC' "$lab_dir/$name.card.names" | cmp -s "$lab_dir/sd.img.names" -; then
        fail "$prefix: after the power-off: fsck.fat -n $class, config.txt $(cmp -s "$lab_dir/$name.text" "$lab_dir/$name.card.config" && echo "as written" || echo "NOT as written"), names: $(diff "$lab_dir/sd.img.names" "$lab_dir/$name.card.names" | sed -n 's/^[<>] //p' | tr '\n' ' ')"
        good=no
    fi
    if [[ $good == yes ]]; then
        next_boot_good=$((next_boot_good + 1))
        pass "$prefix: boot fsck status $fsck_status ($repaired${saved:+, lost clusters saved as $saved}); config.txt read as the state held it; run status 0, no temporary file; card clean, config.txt as written"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$(state_field "$n" fsck)" "$(state_field "$n" temporary)" \
        "$fsck_status" "$repaired" "${saved:--}" "$status" "$good" >>"$lab_dir/next-boots.tsv"
    rm -f "$lab_dir/$name.img"
}

if [[ $next_boots != none ]]; then
    started=$SECONDS
    printf 'state\tfsck\ttemporary\tboot_fsck_status\tboot_fsck\tsaved\tstatus\tgood\n' >"$lab_dir/next-boots.tsv"
    for n in $("${replay[@]}" sample --states "$lab_dir/states.tsv" --mode "$next_boots" --seed "$seed" "${kinds[@]}"); do
        next_boot "$n"
    done
    echo "next boots: $next_boot_good of $next_boot_total good in $((SECONDS - started)) s"
fi

echo "explorer on $board_name (kernel $board_kernel_series), card $card_name: $runs runs, $(sed -n '1s/.*states \([0-9]*\), bad \([0-9]*\)$/\1 states, \2 bad/p' "$lab_dir/summary.txt"), next boots $next_boot_good of $next_boot_total good; $failed check(s) failed; work in $lab_dir"
[[ $failed -eq 0 ]]
