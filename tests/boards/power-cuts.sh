#!/usr/bin/env bash
# power-cuts.sh BOARD PACKAGE [--card NAME] [--cuts N] [--seed S]
#               [--first-cut I] [--max-delay MS] [--work DIR] [--release bookworm|trixie]
# Pull the plug on an emulated board (pi3, pi2, pi0 or pi4; the kernel of the
# Debian release, default bookworm's, see boards.sh) while bootclock from the
# Debian package PACKAGE rewrites config.txt, N times (default 20), on a card
# of the lab (cards.sh; default rpios-upgraded).
#
# Each cut: boot on the card the previous cut left, checking and repairing
# the boot partition with fsck.fat -a before mounting it as Raspberry Pi OS
# does (its status goes into cuts.tsv), loop whole runs of bootclock (odd
# runs --extreme, even runs plain, each with its two remounts), wait until
# the boot's first run is done (that one shows what the previous cut left),
# wait the cut's delay, and kill QEMU: the board loses its memory and
# whatever it had not written to the card. Then, on the card (mtools,
# fsck.fat -n):
#   - config.txt must be exactly the text before the run in progress or
#     exactly the text after it: the board reports the text after every
#     finished run; the text after the cut run, if never reported, is the text
#     before it with its block replaced, the new timestamp masked. Otherwise
#     the cut is bad: config.txt missing, unreadable (mtype fails), empty or
#     torn (any other text);
#   - what fsck.fat -n says is recorded and classified (lab_fsck_class);
# and on the next boot (the next cut's, or a last one without a cut):
#   - after its fsck.fat -a, the board reads config.txt as the card held it
#     after the cut, its first run succeeds and leaves no temporary file in
#     the boot directory.
# A bad cut's card is mended (fsck.fat -a, config.txt put back as it was
# before the run) so that later cuts start from a sound card.
#
# The delays come from the seed: cut I waits delay(S, I) milliseconds, in
# [0, MS] (default 3000). The seed (default: the time) and each delay are
# printed; "--seed S --first-cut I --cuts 1" waits cut I's delay again.
# Results in the work directory: cuts.tsv (one line per cut), the console
# logs and what fsck said. Exit status 0 when no cut went bad, 1 otherwise,
# 77 (skipped) without root or QEMU.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"

usage() { echo "usage: $0 BOARD PACKAGE [--card NAME] [--cuts N] [--seed S] [--first-cut I] [--max-delay MS] [--work DIR] [--release bookworm|trixie]" >&2; exit 2; }
[[ $# -ge 2 ]] || usage
board=$1 package=$2 release=""
shift 2
card=rpios-upgraded cuts=20 seed=$(date +%s) first_cut=1 max_delay=3000 lab_dir=""
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 ]] || usage
    case $1 in
    --card) card=$2 ;;
    --cuts) cuts=$2 ;;
    --seed) seed=$2 ;;
    --first-cut) first_cut=$2 ;;
    --max-delay) max_delay=$2 ;;
    --work) lab_dir=$2 ;;
    --release) release=$2 ;;
    *) usage ;;
    esac
    shift 2
done
board_select "$board" "$release" || usage
card_select "$card"
lab_require "$package"
[[ -n $lab_dir ]] || lab_dir=$(mktemp -d "/tmp/bootclock-cuts-$board_tag.XXXXXX")
mkdir -p "$lab_dir"
lab_dir=$(realpath "$lab_dir")
trap lab_cleanup EXIT

# delay CUT: the cut's delay in milliseconds, from the seed and the cut's number.
delay() {
    local hash
    hash=$(printf '%s:%s' "$seed" "$1" | sha256sum | cut -c1-8)
    echo $((16#$hash % (max_delay + 1)))
}

# after_text BEFORE RUN OUT: the text run RUN writes over BEFORE, its
# timestamp masked (odd runs --extreme, even runs the standard profile).
after_text() {
    if (($2 % 2)); then
        lab_after_text "$1" "$3" --extreme
    else
        lab_after_text "$1" "$3"
    fi
}

lab_root=$("$here/build-root.sh" "$board_name" "$board_release")
echo "power cuts on $board_name ($board_model, kernel $board_kernel_series), card $card_name: package $lab_deb"
echo "seed $seed, cuts $first_cut to $((first_cut + cuts - 1)), delays 0 to $max_delay ms; work in $lab_dir"
echo "replay a cut: $0 $board_name PACKAGE --card $card_name --seed $seed --first-cut I --cuts 1 --max-delay $max_delay --release $board_release"

lab_make_sd "$lab_dir/sd.img"
cp "$lab_dir/card-files/config.txt" "$lab_dir/card.config" # what the card holds
printf 'cut\tdelay_ms\tfirst_run_s\trun\toutcome\tfsck\tnext_boot_fsck\tnext_boot\n' >"$lab_dir/cuts.tsv"
bad=0
declare -A outcomes=() classes=()
run=1            # the next run's number
previous_cut=""  # the cut whose next boot this is, with its line so far

# check_next_boot NAME: what the boot NAME shows of the previous cut: after
# its fsck.fat -a the board reads config.txt as the card held it, its first
# run succeeds and leaves no temporary file. Sets next_boot to a word or two
# and boot_fsck to the status and class of the boot's fsck.fat -a; true when
# good.
check_next_boot() {
    local serial_name=$1 status temporary
    boot_fsck=-
    if lab_report fsck "$lab_dir/$serial_name.boot.fsck"; then
        boot_fsck="$(lab_console_lines | sed -n 's/^@@fsck //p'):$(lab_fsck_class "$lab_dir/$serial_name.boot")"
    fi
    if ! lab_report "text.$((run - 1))" "$lab_dir/$serial_name.found"; then
        next_boot="no-report-of-config"
        return 1
    fi
    if ! cmp -s "$lab_dir/card.config" "$lab_dir/$serial_name.found"; then
        next_boot="board-reads-other-text"
        return 1
    fi
    if ! lab_wait_for "@@end names.$run" 120 >/dev/null; then
        next_boot="first-run-unfinished"
        return 1
    fi
    status=$(lab_console_lines | sed -n "s/^@@run $run status //p")
    if ! lab_report "names.$run" "$lab_dir/$serial_name.names"; then
        next_boot="no-report-of-names"
        return 1
    fi
    temporary=$(lab_temporary_names "$lab_dir/$serial_name.names")
    if [[ $status != 0 ]]; then
        next_boot="run-failed:$status"
        return 1
    elif [[ -n $temporary ]]; then
        next_boot="temporary-file-left:$temporary"
        return 1
    fi
    next_boot=ok
}

# finish_previous_cut: complete and print the previous cut's line.
finish_previous_cut() {
    [[ -n $previous_cut ]] || return 0
    printf '%s\t%s\t%s\n' "$previous_cut" "$boot_fsck" "$next_boot" >>"$lab_dir/cuts.tsv"
    printf '%s\t%s\t%s\n' "$previous_cut" "$boot_fsck" "$next_boot"
    if [[ $next_boot != ok ]]; then
        bad=$((bad + 1))
        outcomes[next-boot-bad]=$((${outcomes[next-boot-bad]:-0} + 1))
    fi
    previous_cut=""
}

for ((cut = first_cut; cut < first_cut + cuts; cut++)); do
    ms=$(delay "$cut")
    name=cut-$cut
    echo "run_loop $run" >"$lab_dir/$name.job"
    lab_boot "$name" "$lab_dir/$name.job" --fsck
    booted=$(date +%s%N)
    lab_clock=$(cat "$lab_dir/$name.boot/root/lab/clock")
    # The boot's first run is never cut: it shows what the previous cut left.
    if ! lab_wait_for "@@end names.$run" 180; then
        lab_kill
        echo "cut $cut: the board never finished run $run"
        exit 1
    fi
    first_run_ms=$((($(date +%s%N) - booted) / 1000000))
    sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
    lab_kill

    next_boot_good=true
    check_next_boot "$name" || next_boot_good=false
    if [[ -n $previous_cut ]]; then
        finish_previous_cut
    elif [[ $next_boot_good == false ]]; then
        echo "cut $cut: the first boot went wrong: $next_boot"
        exit 1
    fi

    # The last text the board reported whole, and the run it was in then.
    done_run=$((run - 1))
    cp "$lab_dir/card.config" "$lab_dir/$name.before"
    for ((k = run; ; k++)); do
        lab_report "text.$k" "$lab_dir/$name.text" 2>/dev/null || break
        status=$(lab_console_lines | sed -n "s/^@@run $k status //p")
        if [[ $status != 0 ]]; then
            echo "cut $cut: run $k failed with status $status before the cut"
            bad=$((bad + 1))
        fi
        mv "$lab_dir/$name.text" "$lab_dir/$name.before"
        done_run=$k
    done
    cut_run=$((done_run + 1))
    after_text "$lab_dir/$name.before" "$cut_run" "$lab_dir/$name.after"

    lab_read_sd "$lab_dir/sd.img" "$lab_dir/$name.card"
    class=$(lab_fsck_class "$lab_dir/$name.card")
    classes[$class]=$((${classes[$class]:-0} + 1))
    if ! grep -qxF config.txt "$lab_dir/$name.card.names"; then
        outcome=BAD-missing
    elif [[ ! -f $lab_dir/$name.card.config ]]; then
        outcome=BAD-unreadable
    elif cmp -s "$lab_dir/$name.before" "$lab_dir/$name.card.config"; then
        outcome=before
    elif lab_mask_since_boot "$lab_dir/$name.card.config" | cmp -s "$lab_dir/$name.after" -; then
        outcome=after
    elif [[ ! -s $lab_dir/$name.card.config ]]; then
        outcome=BAD-empty
    else
        outcome=BAD-torn
    fi
    outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
    previous_cut=$(printf '%s\t%s\t%d.%d\t%s\t%s\t%s' "$cut" "$ms" $((first_run_ms / 1000)) \
        $((first_run_ms % 1000 / 100)) "$cut_run" "$outcome" "$class")
    if [[ $outcome == BAD-* ]]; then
        bad=$((bad + 1))
        echo "cut $cut: config.txt is neither the text before run $cut_run nor the text after it; fsck.fat -n said:"
        sed 's/^/    /' "$lab_dir/$name.card.fsck"
        # Mend the card for the cuts to come: fsck, and the text before.
        lab_get_partition "$lab_dir/sd.img" "$lab_dir/mend.part"
        fsck.fat -a -w "$lab_dir/mend.part" >"$lab_dir/$name.mend" 2>&1 || true
        mcopy -o -i "$lab_dir/mend.part" "$lab_dir/$name.before" ::config.txt
        lab_put_partition "$lab_dir/sd.img" "$lab_dir/mend.part"
        rm -f "$lab_dir/mend.part"
        cp "$lab_dir/$name.before" "$lab_dir/card.config"
    else
        cp "$lab_dir/$name.card.config" "$lab_dir/card.config"
    fi
    run=$((cut_run + 1))
done

# A last boot without a cut: the last cut's next boot, then a clean power-off.
echo "run_loop $run $run" >"$lab_dir/last.job"
lab_boot last "$lab_dir/last.job" --fsck
check_next_boot last || true
lab_wait_off 120 || true
finish_previous_cut
lab_read_sd "$lab_dir/sd.img" "$lab_dir/last.card"
final_class=$(lab_fsck_class "$lab_dir/last.card")

echo "seed $seed: $cuts cuts on $board_name (kernel $board_kernel_series)"
for key in "${!outcomes[@]}"; do echo "  config.txt $key: ${outcomes[$key]}"; done | sort
for key in "${!classes[@]}"; do echo "  fsck.fat -n after the cut: $key: ${classes[$key]}"; done | sort
echo "  fsck.fat -n after the last clean power-off: $final_class"
if [[ $final_class != clean ]]; then
    # Lost clusters of earlier cuts stay until fsck mends them; say so, but
    # only a damaged file system fails the campaign.
    [[ $final_class != damaged ]] || bad=$((bad + 1))
fi
echo "bad cuts: $bad"
[[ $bad -eq 0 ]]
