# lab.sh: the host side of the emulated board lab: SD card images, booting a
# board with a job, talking to its console, and reading the boot partition
# back. Sourced by scenarios.sh and power-cuts.sh, never run.
#
# The caller sets lab_dir (its working directory) and, through board_select
# (boards.sh), the board; lab_root is the board root from build-root.sh.

lab_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$lab_here/boards.sh"

# The SD card: a 64 MiB image (QEMU's raspi SD needs a power of two) with an
# MBR whose disk identifier gives the partition its PARTUUID, and a FAT32
# boot partition (type 0x0c) from 4 MiB to the end, as Raspberry Pi OS lays
# it out.
lab_sd_size_mib=64
lab_part_start=8192 # sectors of 512 bytes
lab_disk_id=5a7b2c3d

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
}

# lab_config_fixture: the realistic config.txt every SD card starts with, the
# one the end-to-end suite uses.
lab_config_fixture() {
    echo "$lab_here/../e2e/fixtures/config-rpios.txt"
}

# lab_make_sd IMAGE: a fresh SD card holding config.txt and cmdline.txt.
lab_make_sd() {
    local image=$1 part=$1.part
    rm -f "$image" "$part"
    truncate -s "${lab_sd_size_mib}M" "$image"
    printf 'label: dos\nlabel-id: 0x%s\nstart=%s, type=c\n' "$lab_disk_id" "$lab_part_start" |
        sfdisk --quiet "$image"
    truncate -s $(((lab_sd_size_mib * 2048 - lab_part_start) * 512)) "$part"
    mkfs.vfat -F 32 -n bootfs "$part" >/dev/null 2>&1
    printf 'console=serial0,115200 console=tty1 root=PARTUUID=%s-02 rootfstype=ext4 fsck.repair=yes rootwait\n' \
        "$lab_disk_id" >"$lab_dir/cmdline.txt"
    mcopy -i "$part" "$(lab_config_fixture)" ::config.txt
    mcopy -i "$part" "$lab_dir/cmdline.txt" ::cmdline.txt
    lab_put_partition "$image" "$part"
    rm -f "$part"
}

# lab_get_partition IMAGE PART, lab_put_partition IMAGE PART: copy the boot
# partition out of the card image, or back into it.
lab_get_partition() {
    dd if="$1" of="$2" bs=1M skip=$((lab_part_start * 512)) iflag=skip_bytes status=none
}

lab_put_partition() {
    dd if="$2" of="$1" bs=1M seek=$((lab_part_start * 512)) oflag=seek_bytes conv=notrunc status=none
}

# lab_read_sd IMAGE OUT: the boot partition as the card holds it now, read
# with mtools and fsck.fat from a copy of the partition (this machine's
# kernel never mounts it):
#   OUT.config  config.txt (missing if there is none)
#   OUT.names   the names in the partition's top directory, one a line
#   OUT.fsck    what fsck.fat -n says, and OUT.fsck-status its exit status
lab_read_sd() {
    local image=$1 out=$2 part=$2.part
    lab_get_partition "$image" "$part"
    rm -f "$out.config"
    mtype -i "$part" ::config.txt >"$out.config" 2>"$out.mtype-err" || rm -f "$out.config"
    # mdir fails on a damaged FAT after listing what it could.
    { mdir -i "$part" -a -b :: 2>/dev/null || true; } | sed 's|^::/||' | LC_ALL=C sort >"$out.names"
    local status=0
    fsck.fat -n "$part" >"$out.fsck" 2>&1 || status=$?
    echo "$status" >"$out.fsck-status"
    rm -f "$part"
}

# What fsck.fat -n says, line by line, for each class below but the worst
# (extended regular expressions).
lab_fsck_dirty_bit=('^Dirty bit is set\. Fs was not properly unmounted'
    '^ *Automatically removing dirty bit\.$'
    '^There are differences between boot sector and its backup\.$'
    '^This is mostly harmless\. Differences: \(offset:original/backup\)$'
    '^ +65:0[01]/0[01]$' '^ *Not automatically fixing this\.$')
lab_fsck_fat_copies=('^FATs differ but appear to be intact\.$' '^ *Using first FAT\.$')
lab_fsck_free_count=('^Free cluster summary wrong \([0-9]+ vs\. really [0-9]+\)$' '^ *Auto-correcting\.$')
lab_fsck_lost_clusters=('^Reclaimed [0-9]+ unused clusters? \([0-9]+ bytes\)( in [0-9]+ chains?)?\.$')

# lab_fsck_class OUT: one word for what fsck.fat -n said (lab_read_sd), the
# worst of:
#   clean          nothing to mend
#   dirty-bit      the file system was not unmounted: its dirty bit, and the
#                  backup boot sector differing in that bit (offset 65)
#   fat-copies     the two FATs differ, both intact: the cut fell between
#                  the writes of the first and the second
#   free-count     the free cluster summary is off
#   lost-clusters  clusters marked in use that no file holds
#   damaged        anything else: a file or a directory entry is wrong
lab_fsck_class() {
    local rest class
    rest=$(sed -e '1{/^fsck\.fat /d}' -e '/: [0-9]* files, [0-9]*\/[0-9]* clusters$/d' \
        -e '/^Leaving filesystem unchanged\.$/d' -e '/^$/d' "$1.fsck")
    [[ -n $rest ]] || { echo clean; return; }
    for class in dirty-bit fat-copies free-count lost-clusters; do
        local -n harmless=lab_fsck_${class//-/_}
        rest=$(lab_drop_lines "$rest" "${harmless[@]}")
        [[ -n $rest ]] || { echo "$class"; return; }
    done
    echo damaged
}

# lab_drop_lines TEXT PATTERN...: TEXT without the lines matching a PATTERN.
lab_drop_lines() {
    local text=$1 pattern
    shift
    for pattern; do
        text=$(grep -v -E -e "$pattern" <<<"$text" || true)
    done
    printf '%s' "$text"
}

# lab_boot NAME JOB [CARD]: start the board with the job file JOB on the SD
# card image CARD (default $lab_dir/sd.img) and return at once. Its console
# goes to $lab_dir/NAME.serial; lab_wait_for and lab_answer talk to it.
lab_boot() {
    local name=$1 job=$2 image=${3:-$lab_dir/sd.img}
    local boot=$lab_dir/$name.boot
    rm -rf "$boot"
    mkdir -p "$boot/root/lab" "$boot/root/etc"
    cp "$lab_here/guest/init" "$boot/root/init"
    cp "$job" "$boot/root/lab/job"
    date +%s >"$boot/root/lab/clock"
    printf 'proc /proc proc defaults 0 0\n/dev/mmcblk0p1 /boot/firmware vfat defaults,%s 0 2\n' \
        "$board_fstab_mode" >"$boot/root/etc/fstab"
    # The package's own files, unpacked fresh from the .deb for every boot.
    dpkg-deb -x "$lab_deb" "$boot/root"
    (cd "$boot/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$boot/own.cpio"
    cat "$lab_root/base.cpio" "$boot/own.cpio" >"$boot/initrd.cpio"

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
        -drive "file=$image,if=sd,format=raw,cache=writethrough" \
        "${serial[@]}" -monitor none -display none -no-reboot \
        </dev/null >"$lab_dir/$name.qemu" 2>&1 &
    lab_qemu_pid=$!
    lab_boot_started=$(date +%s.%N)
}

# lab_cleanup: on the way out of a script, end the board it started, if any
# (kept out of the exit status).
lab_cleanup() {
    if [[ -n ${lab_qemu_pid:-} ]]; then
        kill -9 "$lab_qemu_pid" 2>/dev/null || true
    fi
}

# lab_console_lines: the console so far, without carriage returns.
lab_console_lines() {
    tr -d '\r' <"$lab_serial"
}

# lab_wait_for LINE SECONDS: wait until the console shows LINE (whole line);
# fail when the board stops, reports a failure, or time runs out.
lab_wait_for() {
    local line=$1 deadline=$((SECONDS + $2))
    while ! grep -aqxF -- "$line" < <(lab_console_lines); do
        if grep -aq '^@@fail' < <(lab_console_lines); then
            say "board failed: $(lab_console_lines | grep -a '^@@fail' | head -n 1)"
            return 1
        fi
        if ! kill -0 "$lab_qemu_pid" 2>/dev/null; then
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

lab_answer() {
    echo go >&"$lab_console"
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
    wait "$lab_reader_pid" 2>/dev/null || true
    exec {lab_console}>&-
}

# lab_text VAR FILE: the bytes of FILE in the variable VAR, its final line
# feeds too (a plain command substitution would drop them).
lab_text() {
    local -n lab_text_into=$1
    lab_text_into=$(cat "$2" && printf x)
    lab_text_into=${lab_text_into%x}
}

# lab_mask FILE FROM TO: the file's bytes with every timestamp line, "#" and
# 14 digits, whose timestamp lies between FROM and TO shown as "#@NOW@", the
# way the end-to-end suite masks what a run wrote. Everything else, a missing
# final line feed too, stays as it is.
lab_mask() {
    perl -pe 'BEGIN { ($from, $to) = splice @ARGV, 1, 2 }
              s/^#([0-9]{14})$/$1 ge $from && $1 le $to ? "#\@NOW\@" : $&/e' "$1" "$2" "$3"
}

# A timestamp as bootclock writes them (the board's clock is UTC).
lab_timestamp() {
    date -u -d "@$1" +%Y%m%d%H%M%S
}

# lab_mask_since_boot FILE: lab_mask for the timestamps a run of this boot
# may have written, from the clock the board started with (lab_clock) to now.
lab_mask_since_boot() {
    lab_mask "$1" "$(lab_timestamp "$lab_clock")" "$(lab_timestamp "$(date +%s)")"
}

# The blocks a run appends, with the timestamp masked.
lab_block_standard=$'\n#UC8776832\n#@NOW@\narm_freq=500\ngpu_freq=175\ncore_freq=175\nsdram_freq=275\nover_voltage=-3\nmm_update=1\n'
lab_block_standard_cores=$'\n#UC8776832\n#@NOW@\narm_freq=500\ngpu_freq=175\ncore_freq=175\nsdram_freq=275\nover_voltage=-3\n# Core configuration\narm_control=0x1\n\nmm_update=1\n'
lab_block_extreme=$'\n#UC8776832\n#@NOW@\narm_freq=400\ngpu_freq=150\ncore_freq=150\nsdram_freq=250\nover_voltage=-4\nmm_update=2\n'
