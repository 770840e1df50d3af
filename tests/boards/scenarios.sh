#!/usr/bin/env bash
# scenarios.sh BOARD PACKAGE [--card NAME] [--pairs N] [--work DIR]
#              [--release bookworm|trixie]:
# bootclock from its Debian package on an emulated Raspberry Pi (BOARD pi3,
# pi2, pi0 or pi4, see boards.sh) with the kernel of the Debian release
# (default: bookworm's 6.1; the Pi 4 only trixie's 6.12), on a fresh SD card
# of the lab (cards.sh; default rpios-upgraded).
#
# First boot: the board's model as its kernel shows it, the boot partition
# mounted as /etc/fstab says, then one run after another on the same card;
# after each run the board pauses and this script reads the card (mtools,
# fsck.fat -n):
#   road        --extreme --debug on the fresh config.txt: the typical road,
#               its trace the one the end-to-end suite expects
#               (tests/e2e/fixtures/trace-typical-road-{rw,ro}.txt)
#   update      a plain run: the block replaced
#   singlecore  --singlecore --debug: the core lines, for the board's model
#               (none on a single-core board)
#   lotto       --lotto --force: applied for certain
#   not_root    --extreme --debug as nobody: refused, nothing changed
#   undo        --undo: the block removed
# After every run: the exit status, the output, an empty standard error, the
# boot partition read-only in the board's mount listing, config.txt exactly
# as expected (the run's timestamp masked), no name on the partition but the
# card's own (no temporary file), and fsck.fat -n clean. Then a clean
# power-off and a second boot, which checks the boot partition with
# fsck.fat -a before mounting it, as Raspberry Pi OS does: nothing to
# repair, config.txt as the first boot left it, a further run (--extreme)
# that succeeds, and then N pairs of runs at once (default 0): each time
# "bootclock --extreme" in the background and a plain "bootclock" started
# together; both must succeed, and config.txt must hold one block, that of
# the one that ran last.
#
# Exit status 0 when every check passes, 1 otherwise, 77 (skipped) without
# root or without QEMU. The work directory (default: a new directory under
# /tmp) keeps the card, the console logs and what was read.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"

usage() { echo "usage: $0 BOARD PACKAGE [--card NAME] [--pairs N] [--work DIR] [--release bookworm|trixie]" >&2; exit 2; }
[[ $# -ge 2 ]] || usage
board=$1 package=$2 release=""
shift 2
card=rpios-upgraded pairs=0 lab_dir=""
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 ]] || usage
    case $1 in
    --card) card=$2 ;;
    --pairs) pairs=$2 ;;
    --work) lab_dir=$2 ;;
    --release) release=$2 ;;
    *) usage ;;
    esac
    shift 2
done
board_select "$board" "$release" || usage
card_select "$card"
lab_require "$package"
[[ -n $lab_dir ]] || lab_dir=$(mktemp -d "/tmp/bootclock-$board_tag.XXXXXX")
mkdir -p "$lab_dir"
lab_dir=$(realpath "$lab_dir")
trap lab_cleanup EXIT

echo "board $board_name ($board_model, $board_arch, kernel $board_kernel_series), card $card_name, package $lab_deb, work in $lab_dir"
lab_root=$("$here/build-root.sh" "$board_name" "$board_release")

lab_make_sd "$lab_dir/sd.img"
cp "$lab_dir/card-files/config.txt" "$lab_dir/fresh.expected.model"
# expected NAME PREVIOUS [SWITCH...]: the model's text after a run with the
# switches over its text after the step PREVIOUS ("fresh": the card's
# config.txt), masked as the card's text is, in $lab_dir/NAME.expected
# (lab_after_text; NAME.expected.model unmasked).
expected() {
    local name=$1 previous=$2
    shift 2
    lab_after_text "$lab_dir/$previous.expected.model" "$lab_dir/$name.expected" "$@"
}

# collect NAME: the board's reports of the step NAME and the card as it is now.
collect() {
    local part
    for part in out err mount names; do
        lab_report "$1.$part" "$lab_dir/$1.$part" || fail "$1: the board's report $1.$part is missing"
    done
    lab_read_sd "$lab_dir/sd.img" "$lab_dir/$1.card"
    lab_mask_since_boot "$lab_dir/$1.card.config" >"$lab_dir/$1.card.masked" 2>/dev/null || true
}

# check_card NAME CLASS: the partition holds the card's own names only (no
# temporary file), and fsck.fat -n finds it CLASS.
check_card() {
    local class
    if cmp -s "$lab_dir/sd.img.names" "$lab_dir/$1.card.names"; then
        pass "$1: no name on the partition but the card's own"
    else
        fail "$1: names on the partition that the card did not have, or lacks: $(diff "$lab_dir/sd.img.names" "$lab_dir/$1.card.names" | sed -n 's/^[<>] //p' | tr '\n' ' ')"
    fi
    class=$(lab_fsck_class "$lab_dir/$1.card")
    if [[ $class == "$2" ]]; then
        pass "$1: fsck.fat -n: $class"
    else
        fail "$1: fsck.fat -n: $class, expected $2"
        cat "$lab_dir/$1.card.fsck"
    fi
}

# check_run NAME STATUS: what every run must show, and its exit status.
check_run() {
    local name=$1 status
    status=$(lab_console_lines | sed -n "s/^@@status $name //p")
    check "$name: exit status '$status', expected $2" test "$status" = "$2"
    empty "$name: standard error empty" "$lab_dir/$name.err"
    if grep -q '^/dev/mmcblk0p1 /boot/firmware vfat ro,' "$lab_dir/$name.mount"; then
        pass "$name: /boot/firmware read-only afterwards"
    else
        fail "$name: mount listing afterwards: $(cat "$lab_dir/$name.mount")"
    fi
    check_card "$name" clean
}

# step NAME: wait for the board to finish the step and collect it.
step() {
    lab_wait_for "@@wait $1" 120 || { fail "$1: the board never finished it"; return 1; }
    collect "$1"
}

quiet_output() {
    empty "$1: no output" "$lab_dir/$1.out"
}

# ---------------------------------------------------------------------------
# First boot.
cat >"$lab_dir/first.job" <<'JOB'
report boot.model /proc/device-tree/model
grep ' /boot/firmware ' /proc/mounts >/tmp/mount
report boot.mount /tmp/mount
step road root --extreme --debug
step update root
step singlecore root --singlecore --debug
step lotto root --lotto --force
step not_root nobody --extreme --debug
step undo root --undo
JOB
lab_boot first "$lab_dir/first.job"
lab_clock=$(cat "$lab_dir/first.boot/root/lab/clock")
started=$SECONDS
lab_wait_for "@@boot" 180 || exit 1
say "first boot: the board's job started after $((SECONDS - started)) s"
lab_report boot.model "$lab_dir/boot.model"
printf '%s\0' "$board_model" >"$lab_dir/boot.model.expected"
same "boot: the board's model is '$board_model'" "$lab_dir/boot.model.expected" "$lab_dir/boot.model"
lab_report boot.mount "$lab_dir/boot.mount"
if grep -q "^/dev/mmcblk0p1 /boot/firmware vfat $board_fstab_mode," "$lab_dir/boot.mount"; then
    pass "boot: /etc/fstab mounted the boot partition $board_fstab_mode"
else
    fail "boot: mount listing: $(cat "$lab_dir/boot.mount")"
fi

if step road; then
    check_run road 0
    # The end-to-end suite's trace is that of its realistic config.txt (1250
    # bytes, 1361 with the block); a card with another one shows its sizes,
    # and the "[all]" line when its file gets one before the block.
    expected road fresh --extreme
    appending=""
    if "${lab_model[@]}" needs-all-line "$lab_dir/fresh.expected.model"; then
        appending="/^DEBUG: Writing new config with size: /i DEBUG: Appending [all] so that the settings apply on every board"
    fi
    sed -e "s/size: 1250 bytes/size: $(wc -c <"$lab_dir/card-files/config.txt") bytes/" \
        -e "s/size: 1361 bytes/size: $(wc -c <"$lab_dir/road.expected.model") bytes/" \
        -e "$appending" \
        "$here/../e2e/fixtures/trace-typical-road-$board_fstab_mode.txt" >"$lab_dir/road.expected-out"
    same "road: the --debug trace is the end-to-end suite's" "$lab_dir/road.expected-out" "$lab_dir/road.out"
    same "road: config.txt with the extreme block" "$lab_dir/road.expected" "$lab_dir/road.card.masked"
fi
lab_answer

if step update; then
    check_run update 0
    quiet_output update
    expected update road
    same "update: config.txt with the standard block instead" "$lab_dir/update.expected" "$lab_dir/update.card.masked"
fi
lab_answer

if step singlecore; then
    check_run singlecore 0
    check "singlecore: the trace ends with the completed run" \
        test "$(tail -n 1 "$lab_dir/singlecore.out")" = "DEBUG: Script completed successfully"
    if ((board_cores > 1)); then
        message="DEBUG: Setting up single-core mode (disabling $((board_cores - 1)) cores)"
        check "singlecore: '$message' in the trace" grep -qxF "$message" "$lab_dir/singlecore.out"
        expected singlecore update --singlecore
        same "singlecore: config.txt with the core lines" "$lab_dir/singlecore.expected" "$lab_dir/singlecore.card.masked"
    else
        # A single-core board has no cores to disable.
        check "singlecore: no single-core message in the trace" \
            test "$(grep -c 'single-core mode' "$lab_dir/singlecore.out")" = 0
        expected singlecore update --singlecore
        same "singlecore: config.txt with the standard block, no core lines" \
            "$lab_dir/singlecore.expected" "$lab_dir/singlecore.card.masked"
    fi
fi
lab_answer

if step lotto; then
    check_run lotto 0
    quiet_output lotto
    # The single-core draw of the lottery adds the core lines by chance, on
    # a board with more than one core.
    expected lotto singlecore --lotto --force
    if ((board_cores > 1)) && ! cmp -s "$lab_dir/lotto.expected" "$lab_dir/lotto.card.masked"; then
        expected lotto singlecore --lotto --force --core-draw
    fi
    same "lotto: config.txt with the standard block, applied for certain" "$lab_dir/lotto.expected" "$lab_dir/lotto.card.masked"
fi
lab_answer

if step not_root; then
    check_run not_root 1
    printf 'DEBUG: %s\n' "Script started" \
        "Arguments: {'undo': False, 'extreme': True, 'lotto': False, 'force': False, 'singlecore': False, 'debug': True}" \
        "Error: Script must be run as root" >"$lab_dir/not_root.expected-out"
    same "not_root: the trace stops at the root check" "$lab_dir/not_root.expected-out" "$lab_dir/not_root.out"
    same "not_root: config.txt unchanged" "$lab_dir/lotto.card.config" "$lab_dir/not_root.card.config"
fi
lab_answer

if step undo; then
    check_run undo 0
    quiet_output undo
    expected undo lotto --undo
    same "undo: config.txt without the block" "$lab_dir/undo.expected" "$lab_dir/undo.card.masked"
fi
lab_answer

check "first boot: clean power-off" lab_wait_off 60
lab_read_sd "$lab_dir/sd.img" "$lab_dir/off.card"
same "power-off: config.txt as the last run left it" "$lab_dir/undo.card.config" "$lab_dir/off.card.config"
check_card off clean

# ---------------------------------------------------------------------------
# Second boot on the same card, which checks it first, and the pairs.
cat >"$lab_dir/second.job" <<JOB
report seen /boot/firmware/config.txt
pause seen
step again root --extreme
pairs $pairs
JOB
lab_boot second "$lab_dir/second.job" --fsck
lab_clock=$(cat "$lab_dir/second.boot/root/lab/clock")
if lab_wait_for "@@wait seen" 180; then
    boot_fsck=$(lab_console_lines | sed -n 's/^@@fsck //p')
    check "second boot: fsck.fat -a before the mount found nothing to repair (status '$boot_fsck')" \
        test "$boot_fsck" = 0
    lab_report seen "$lab_dir/seen.config" || fail "second boot: no report of config.txt"
    same "second boot: the board reads config.txt as the first boot left it" "$lab_dir/off.card.config" "$lab_dir/seen.config"
    lab_read_sd "$lab_dir/sd.img" "$lab_dir/seen.card"
    same "second boot: the card holds config.txt unchanged" "$lab_dir/off.card.config" "$lab_dir/seen.card.config"
    # Mounted read-write, the kernel marks the file system dirty until the
    # read-only remount.
    [[ $board_fstab_mode == ro ]] && class=clean || class=dirty-bit
    check_card seen "$class"
else
    fail "second boot: the board never reported config.txt"
fi
lab_answer
if step again; then
    check_run again 0
    quiet_output again
    expected again undo --extreme
    same "again: config.txt with the extreme block" "$lab_dir/again.expected" "$lab_dir/again.card.masked"
fi
lab_answer

# check_pair I PREVIOUS: pair I, after the text in the file PREVIOUS: both
# runs succeeded, silently; config.txt holds one block, that of the run that
# went last, in the place the lab expects; the partition read-only, no
# temporary file.
check_pair() {
    local i=$1 previous=$2 statuses name part
    statuses=$(lab_console_lines | sed -n "s/^@@pair $i //p")
    for part in text mount names; do
        lab_report "pair.$i.$part" "$lab_dir/pair.$i.$part" || { fail "pair $i: no report of its $part"; return 1; }
    done
    for name in extreme standard; do
        if lab_console_lines | grep -qxF "@@end pair.$i.$name.err"; then
            lab_report "pair.$i.$name.err" "$lab_dir/pair.$i.$name.err"
            fail "pair $i: the $name run's standard error:"
            sed 's/^/    /' "$lab_dir/pair.$i.$name.err"
        fi
    done
    check "pair $i: exit statuses '$statuses' (extreme, standard), expected 0 0" test "$statuses" = "0 0"
    # Either run may go last; each removes the block it finds.
    lab_after_text "$previous" "$lab_dir/pair.$i.first-extreme"
    lab_after_text "$lab_dir/pair.$i.first-extreme.model" "$lab_dir/pair.$i.last-extreme" --extreme
    lab_after_text "$previous" "$lab_dir/pair.$i.first-standard" --extreme
    lab_after_text "$lab_dir/pair.$i.first-standard.model" "$lab_dir/pair.$i.last-standard"
    lab_mask_since_boot "$lab_dir/pair.$i.text" >"$lab_dir/pair.$i.masked"
    if cmp -s "$lab_dir/pair.$i.last-extreme" "$lab_dir/pair.$i.masked" ||
        cmp -s "$lab_dir/pair.$i.last-standard" "$lab_dir/pair.$i.masked"; then
        pass "pair $i: config.txt holds one block, after both runs"
    else
        fail "pair $i: config.txt is not what two whole runs leave (against the extreme run last:)"
        diff -u --label expected --label actual "$lab_dir/pair.$i.last-extreme" "$lab_dir/pair.$i.masked" |
            head -n 40 || true
    fi
    if grep -q '^/dev/mmcblk0p1 /boot/firmware vfat ro,' "$lab_dir/pair.$i.mount" &&
        [[ -z $(lab_temporary_names "$lab_dir/pair.$i.names") ]]; then
        pass "pair $i: /boot/firmware read-only afterwards, no temporary file"
    else
        fail "pair $i: mount listing: $(cat "$lab_dir/pair.$i.mount"), temporary files: $(lab_temporary_names "$lab_dir/pair.$i.names")"
    fi
}

pairs_good=0
previous=$lab_dir/again.card.config
for ((i = 1; i <= pairs; i++)); do
    if ! lab_wait_for "@@end pair.$i.names" 120; then
        fail "pair $i: the board never finished it"
        break
    fi
    before_pair=$failed
    check_pair "$i" "$previous" || true
    [[ $failed -ne $before_pair ]] || pairs_good=$((pairs_good + 1))
    previous=$lab_dir/pair.$i.text
done
((pairs == 0)) || echo "pairs of runs at once: $pairs_good of $pairs good"
check "second boot: clean power-off" lab_wait_off 60
lab_read_sd "$lab_dir/sd.img" "$lab_dir/off2.card"
check_card off2 clean
((pairs == 0)) || same "after the pairs: config.txt as the last pair left it" "$previous" "$lab_dir/off2.card.config"

echo "board $board_name (kernel $board_kernel_series), card $card_name: $failed check(s) failed; work in $lab_dir"
[[ $failed -eq 0 ]]
