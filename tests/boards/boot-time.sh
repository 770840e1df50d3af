#!/usr/bin/env bash
# boot-time.sh BOARD PACKAGE [--release bookworm|trixie] [--boots N] [--work DIR]:
# how long an emulated board (boards.sh) takes to boot and run bootclock
# from the Debian package PACKAGE once, N times (default 3) on a fresh card
# of the lab (rpios-upgraded): for each boot, the seconds from starting QEMU
# to the first line of the guest's /init, and to the end of QEMU after the
# run ("bootclock --extreme", which must exit 0) and a clean power-off.
# Prints a line per boot and the fastest of each; writes times.tsv in the
# work directory (default: a new one under /tmp). Exit status 0 when every
# boot ran bootclock successfully, 1 otherwise, 77 (skipped) without root or
# QEMU. The times depend on the host's load: compare boards measured on the
# same machine one after the other.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"

usage() { echo "usage: $0 BOARD PACKAGE [--release bookworm|trixie] [--boots N] [--work DIR]" >&2; exit 2; }
[[ $# -ge 2 ]] || usage
board=$1 package=$2 release="" boots=3 lab_dir=""
shift 2
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 ]] || usage
    case $1 in
    --release) release=$2 ;;
    --boots) boots=$2 ;;
    --work) lab_dir=$2 ;;
    *) usage ;;
    esac
    shift 2
done
board_select "$board" "$release" || usage
card_select rpios-upgraded
lab_require "$package"
[[ -n $lab_dir ]] || lab_dir=$(mktemp -d "/tmp/bootclock-boot-time-$board_tag.XXXXXX")
mkdir -p "$lab_dir"
lab_dir=$(realpath "$lab_dir")
trap lab_cleanup EXIT

lab_root=$("$here/build-root.sh" "$board_name" "$board_release")
echo "boot times of $board_name ($board_model, kernel $board_kernel_series): $boots boots; work in $lab_dir"
echo "once run root --extreme" >"$lab_dir/once.job"
printf 'boot\tinit_s\toff_s\tstatus\n' >"$lab_dir/times.tsv"
bad=0
for ((boot = 1; boot <= boots; boot++)); do
    lab_make_sd "$lab_dir/sd.img"
    lab_boot "boot-$boot" "$lab_dir/once.job"
    init=- off=-
    if lab_wait_for @@init 300; then
        init=$(lab_seconds)
        lab_wait_off 300 && off=$(lab_seconds)
    else
        lab_kill
    fi
    status=$(lab_console_lines | sed -n 's/^@@status run //p')
    [[ $status == 0 && $off != - ]] || bad=$((bad + 1))
    printf '%s\t%s\t%s\t%s\n' "$boot" "$init" "$off" "${status:--}" | tee -a "$lab_dir/times.tsv"
done
lab_qemu_pid=""
fastest() { awk -F '\t' -v column="$1" 'NR > 1 && $column != "-" && (best == "" || $column + 0 < best + 0) { best = $column } END { print best == "" ? "-" : best }' "$lab_dir/times.tsv"; }
echo "boot times of $board_name (kernel $board_kernel_series), fastest of $boots: first /init $(fastest 2) s, run to power-off $(fastest 3) s; $bad bad boot(s)"
[[ $bad -eq 0 ]]
