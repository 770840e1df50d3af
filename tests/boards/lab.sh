# shellcheck shell=bash
# lab.sh: the host side of the emulated board lab: SD card images, booting a
# board with a job, talking to its console, and reading the boot partition
# back. Sourced by scenarios.sh and power-cuts.sh, never run.
#
# The caller sets lab_dir (its working directory) and, through board_select
# (boards.sh), the board; lab_root is the board root from build-root.sh.

lab_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$lab_here/boards.sh"
source "$lab_here/cards.sh"

# The SD cards (cards.sh): the boot partition starts at this sector.
lab_part_start=$card_part_start

say() { printf '%s\n' "$*"; }

# lab_require PACKAGE: exit 77 (skipped, with the reason) without root or
# without the board's QEMU, 1 without the package; then set lab_deb to the
# package's absolute path. Call after board_select.
lab_require() {
    if [[ $EUID -ne 0 ]]; then
        echo "skipped: the board lab needs root (it builds board roots with device nodes)"
        exit 77
    fi
    if ! command -v "${board_qemu[0]}" >/dev/null; then
        echo "skipped: ${board_qemu[0]} is missing (Debian package qemu-system-arm)"
        exit 77
    fi
    [[ -f $1 ]] || { echo "no package $1: build it first (scripts/ci-boards.sh does)" >&2; exit 1; }
    lab_deb=$(realpath "$1")
    # A board whose QEMU runs in the Debian 13 tools root: that root is
    # looked up once here, not at every boot.
    if [[ ${board_qemu[0]} == */trixie/run.sh ]]; then
        TRIXIE_ROOT_DIR=$("$lab_here/../trixie/build-root.sh")
        export TRIXIE_ROOT_DIR
    fi
}

# lab_config_fixture: the realistic config.txt every SD card starts with, the
# one the end-to-end suite uses.
lab_config_fixture() {
    echo "$lab_here/../e2e/fixtures/config-rpios.txt"
}

# lab_make_sd IMAGE: a fresh SD card of the selected card (card_select) in
# IMAGE, with its names in IMAGE.names.
lab_make_sd() {
    # shellcheck disable=SC2154 # lab_dir: the caller's working directory
    card_make "$1" "$lab_dir/card-files"
}

# lab_get_partition IMAGE PART, lab_put_partition IMAGE PART: copy the boot
# partition out of the card image, or back into it, sparse.
lab_get_partition() {
    rm -f "$2"
    dd if="$1" of="$2" bs=1M skip=$((lab_part_start * 512)) iflag=skip_bytes conv=sparse status=none
    truncate -s $(($(stat -c %s "$1") - lab_part_start * 512)) "$2"
}

lab_put_partition() {
    # A fresh image with the card's first sectors, where the partition's
    # zeros stay holes.
    local size
    size=$(stat -c %s "$1")
    dd if="$1" of="$1.new" bs=1M count=$((lab_part_start * 512)) iflag=count_bytes status=none
    truncate -s "$size" "$1.new"
    dd if="$2" of="$1.new" bs=1M seek=$((lab_part_start * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
    mv "$1.new" "$1"
}

# lab_read_sd IMAGE OUT: the boot partition as the card holds it now, read
# from a copy of the partition into OUT.config, OUT.names, OUT.fsck and
# OUT.fsck-status (card_read_partition).
lab_read_sd() {
    local image=$1 out=$2 part=$2.part
    lab_get_partition "$image" "$part"
    card_read_partition "$part" "$out"
    rm -f "$part"
}

# The model of bootclock's text and of fsck.fat's verdicts (Debian's
# python3, whatever else PATH holds).
lab_model=(/usr/bin/python3 "$lab_here/../model/bootclock_model.py")

# lab_fsck_class OUT: one word for what fsck.fat said in OUT.fsck
# (lab_read_sd): the class of fsck-classes.txt its findings fall in (clean,
# dirty-bit, fat-copies, free-count, lost-clusters, broken-chain,
# shared-clusters or damaged).
lab_fsck_class() {
    "${lab_model[@]}" fsck-class "$1.fsck"
}

# lab_boot NAME JOB [OPTION...]: start the board with the job file JOB and
# return at once. Its console goes to $lab_dir/NAME.serial; lab_wait_for and
# lab_answer talk to it. Options:
#   --card IMAGE  the SD card image (default $lab_dir/sd.img)
#   --fsck        the boot checks and repairs the boot partition (fsck.fat -a)
#                 before mounting it, as Raspberry Pi OS does
#   --log LOG     log every sector the card receives, in order, to LOG
#                 (QEMU's blklogwrites driver: the dm-log-writes format)
lab_boot() {
    lab_boot_args=("$@")
    lab_boot_again=yes
    local name=$1 job=$2 image=$lab_dir/sd.img fsck=no log=""
    shift 2
    while [[ $# -gt 0 ]]; do
        case $1 in
        --card) image=$2; shift ;;
        --fsck) fsck=yes ;;
        --log) log=$2; shift ;;
        *) echo "lab_boot: unknown option $1" >&2; return 2 ;;
        esac
        shift
    done
    local boot=$lab_dir/$name.boot
    rm -rf "$boot"
    mkdir -p "$boot/root/lab" "$boot/root/etc"
    cp "$lab_here/guest/init" "$boot/root/init"
    cp "$job" "$boot/root/lab/job"
    [[ $fsck == no ]] || touch "$boot/root/lab/fsck"
    lab_answers=0 lab_answer_image=""
    if [[ $board_answers == card ]]; then
        touch "$boot/root/lab/answer-card"
        lab_answer_image=$image
        lab_put_answer ""
    fi
    date +%s >"$boot/root/lab/clock"
    printf 'proc /proc proc defaults 0 0\n/dev/mmcblk0p1 /boot/firmware vfat defaults,%s 0 2\n' \
        "$board_fstab_mode" >"$boot/root/etc/fstab"
    # The package's own files, unpacked fresh from the .deb for every boot.
    dpkg-deb -x "$lab_deb" "$boot/root"
    (cd "$boot/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$boot/own.cpio"
    # shellcheck disable=SC2154 # lab_root: the caller's board root (build-root.sh)
    cat "$lab_root/base.cpio" "$boot/own.cpio" >"$boot/initrd.cpio"

    local drive=file=$image,if=sd,format=raw,cache=writethrough
    if [[ -n $log ]]; then
        : >"$log"
        drive=if=sd,driver=blklogwrites,file.driver=file,file.filename=$image
        drive+=,log.driver=file,log.filename=$log,cache=writethrough
    fi
    lab_serial=$lab_dir/$name.serial
    rm -f "$boot/console.in" "$boot/console.out"
    mkfifo "$boot/console.in" "$boot/console.out"
    cat "$boot/console.out" >"$lab_serial" &
    lab_reader_pid=$!
    exec {lab_console}<>"$boot/console.in"
    local serial=("${board_serial[@]/@CHAR@/pipe:$boot/console}")
    "${board_qemu[@]}" -kernel "$lab_root/vmlinuz" -dtb "$lab_root/board.dtb" \
        -initrd "$boot/initrd.cpio" \
        -append "console=$board_console,115200 rdinit=/init quiet loglevel=3 panic=1 $board_cmdline" \
        -drive "$drive" \
        "${serial[@]}" -monitor none -display none -no-reboot \
        </dev/null >"$lab_dir/$name.qemu" 2>&1 &
    lab_qemu_pid=$!
    lab_boot_dir=$boot
    lab_boot_started=$(date +%s.%N)
}

# lab_seconds: seconds since the board's QEMU started, to a tenth.
lab_seconds() {
    awk -v now="$(date +%s.%N)" -v started="$lab_boot_started" 'BEGIN { printf "%.1f\n", now - started }'
}

# lab_cleanup: on the way out of a script, end the board it started, if any
# (kept out of the exit status).
lab_cleanup() {
    if [[ -n ${lab_qemu_pid:-} ]]; then
        kill -9 "$lab_qemu_pid" 2>/dev/null || true
    fi
}

# lab_console_lines: the console so far, without carriage returns (nothing
# before the reader has made the file).
lab_console_lines() {
    [[ ! -e $lab_serial ]] || tr -d '\r' <"$lab_serial"
}

# A board whose console shows nothing this many seconds after QEMU started
# never reached /init (its first act is to print a line): the emulated
# Zero's kernel hangs so about one boot in fifty, before any output.
# lab_wait_for boots such a board once more, with the same card and job.
lab_init_seconds=90

# lab_wait_for LINE SECONDS: wait until the console shows LINE (whole line);
# fail when the board stops, reports a failure, or time runs out.
lab_wait_for() {
    local line=$1 deadline=$((SECONDS + $2))
    while ! grep -aqxF -- "$line" < <(lab_console_lines); do
        if [[ $lab_boot_again == yes && ! -s $lab_serial ]] &&
            (($(date +%s) - ${lab_boot_started%.*} >= lab_init_seconds)); then
            say "the board showed nothing on its console for $lab_init_seconds s: its kernel never reached /init; booting it again"
            lab_kill
            lab_boot "${lab_boot_args[@]}"
            lab_boot_again=no
            continue
        fi
        if grep -aq '^@@fail' < <(lab_console_lines); then
            say "board failed: $(lab_console_lines | grep -a '^@@fail' | head -n 1)"
            return 1
        fi
        if ! kill -0 "$lab_qemu_pid" 2>/dev/null; then
            # It may have written the line and powered off since the look
            # above: look again once the reader has all of it.
            wait "$lab_reader_pid" 2>/dev/null || true
            grep -aqxF -- "$line" < <(lab_console_lines) && return 0
            say "board stopped before '$line'"
            return 1
        fi
        if ((SECONDS >= deadline)); then
            say "no '$line' from the board within $2 s"
            return 1
        fi
        sleep 0.05
    done
}

# lab_answer: let a board that waits (the guest's pause) go on: a line on
# its console, or for a board whose console takes no input (board_answers
# card) the line "@@answer N go" for its Nth pause in the card's sector
# lab_answer_sector, outside the boot partition, which it polls.
lab_answer() {
    if [[ -n $lab_answer_image ]]; then
        lab_answers=$((lab_answers + 1))
        lab_put_answer "@@answer $lab_answers go"
    else
        echo go >&"$lab_console"
    fi
}
lab_answer_sector=2049

# lab_put_answer LINE: LINE (and a line feed; nothing when empty) in the
# answer sector of the board's card, the rest zeros.
lab_put_answer() {
    { [[ -z $1 ]] || printf '%s\n' "$1"; } |
        dd of="$lab_answer_image" bs=512 seek="$lab_answer_sector" count=1 conv=sync,notrunc status=none
}

# lab_report NAME OUT: the file the board reported as NAME, decoded into OUT,
# waiting for the report while the board runs; fails when the report is
# missing or cut short.
lab_report() {
    local lines
    lab_wait_for "@@end $1" 60 >/dev/null || return 1
    lines=$(lab_console_lines | sed -n "/^@@begin $1\$/,/^@@end $1\$/p")
    grep -aqxF "@@end $1" <<<"$lines" || return 1
    sed -n 's/^@@ //p' <<<"$lines" | base64 -d >"$2"
}

# lab_wait_off SECONDS: wait for the board to power itself off.
lab_wait_off() {
    local deadline=$((SECONDS + $1))
    while kill -0 "$lab_qemu_pid" 2>/dev/null; do
        if ((SECONDS >= deadline)); then
            say "the board did not power off within $1 s"
            lab_kill
            return 1
        fi
        sleep 0.05
    done
    lab_reap
}

# lab_kill: pull the plug: QEMU ends at once, and whatever the board had not
# written to its SD card is lost.
lab_kill() {
    kill -9 "$lab_qemu_pid" 2>/dev/null || true
    lab_reap
}

lab_reap() {
    wait "$lab_qemu_pid" 2>/dev/null || true
    # A reader still waiting for QEMU to open the console (a board ended
    # that early) gets a writer and, at once, the end of its input.
    : 1<>"$lab_boot_dir/console.out"
    wait "$lab_reader_pid" 2>/dev/null || true
    exec {lab_console}>&-
    # The boot's initramfs is made anew for every boot (and takes 10 MB).
    rm -f "$lab_boot_dir/initrd.cpio"
}

# lab_mask FILE FROM TO: the file's bytes with the timestamp line of every
# block of bootclock's whose timestamp lies between FROM and TO shown masked.
# Everything else, a missing final line feed too, stays as it is.
lab_mask() {
    "${lab_model[@]}" mask "$1" --from "$2" --to "$3"
}

# A timestamp as bootclock writes them (the board's clock is UTC).
lab_timestamp() {
    date -u -d "@$1" +%Y%m%d%H%M%S
}

# lab_mask_since_boot FILE: lab_mask for the timestamps a run of this boot
# may have written, from the clock the board started with (lab_clock) to now.
lab_mask_since_boot() {
    # shellcheck disable=SC2154 # lab_clock: set by the caller from the boot's clock file
    lab_mask "$1" "$(lab_timestamp "$lab_clock")" "$(lab_timestamp "$(date +%s)")"
}

# lab_after_text BEFORE OUT [SWITCH...]: the text bootclock with the
# switches leaves over the text in the file BEFORE on the board
# (board_cores), as the model has it: in OUT.model with the timestamp of the
# boot's clock (lab_clock), in OUT masked as lab_mask_since_boot masks the
# card's text (the new timestamps, and those of earlier runs of this boot
# that it keeps). With --lotto the draw is lost unless --lucky is given too
# (and --core-draw: the single-core draw won). Chain the texts of two runs
# through OUT.model.
lab_after_text() {
    local before=$1 out=$2
    shift 2
    "${lab_model[@]}" after "$before" --cores "$board_cores" \
        --timestamp "$(lab_timestamp "$lab_clock")" "$@" >"$out.model"
    lab_mask_since_boot "$out.model" >"$out"
}

# lab_temporary_names FILE: bootclock's temporary files among the names in
# FILE (one a line), on one line.
lab_temporary_names() {
    grep -a '^\.config\.txt\.' "$1" | tr '\n' ' ' || true
}

# Checks of the lab's scripts: each prints one line, "ok" or "FAIL", and a
# failed one counts in $failed.
failed=0
pass() { say "ok   $*"; }
fail() {
    say "FAIL $*"
    failed=$((failed + 1))
}
# check WHAT COMMAND...: passes when COMMAND succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# empty WHAT FILE: the file is empty; shown when it is not.
empty() {
    if [[ ! -s $2 ]]; then
        pass "$1"
    else
        fail "$1"
        sed 's/^/    /' "$2"
    fi
}
# same WHAT EXPECTED ACTUAL: the two files hold the same bytes.
same() {
    if cmp -s "$2" "$3"; then
        pass "$1"
    else
        fail "$1"
        diff -u --label expected --label actual "$2" "$3" | head -n 40 || true
    fi
}
