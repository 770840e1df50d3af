# shellcheck shell=bash
# fleet.sh: the fleet lab's boards, emulated Raspberry Pi boards that run a
# Debian 12 or Debian 13 userland (systemd, OpenSSH, Python 3, sudo) and are
# reached over SSH, and the helpers that build-root.sh and the proof share
# (tests/fleet/proof/proof_lab.py calls each function through bash). Sourced,
# never run.
#
# The boards, their kernels and device trees are the board lab's
# (tests/boards/boards.sh, board_select with the board's Debian release);
# what differs is the root: Debian of the board's architecture (arm64 on the
# Pi 3, armhf on the Pi 2, armel on the Zero) and release on the SD card's
# second partition, built by build-root.sh.

fleet_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$fleet_here/../boards/boards.sh"
source "$fleet_here/../boards/cards.sh"

# The SD card: 2 GiB (QEMU's raspi SD needs a power of two), an MBR whose
# disk identifier gives the partitions their PARTUUIDs, the FAT32 boot
# partition (type 0x0c, 512 MiB from 4 MiB) and the ext4 root partition
# behind it, as Raspberry Pi OS lays a card out.
fleet_card_mib=2048
fleet_boot_start=8192 # sectors of 512 bytes
fleet_boot_sectors=1048576
fleet_root_start=$((fleet_boot_start + fleet_boot_sectors))
fleet_disk_id=6c1f2e3d

# The board's user: logs in with the lab's key, sudo without a password.
fleet_user=pi

# Modules of the initramfs, which mounts the root partition: the SD card
# hosts and ext4. Those of the root as well: FAT for /boot/firmware, the
# watchdog through which the board restarts or powers off, and the USB
# network: the USB PHY of the device tree (without it dwc2 never probes), the
# dwc2 host controller and the CDC Ethernet driver for QEMU's usb-net. On the
# Zero's kernel dwc2, the PHY and the SD host are built in.
fleet_initramfs_modules=(mmc_block bcm2835 sdhci-iproc crc32c_generic ext4)
# shellcheck disable=SC2034 # read by build-root.sh, which sources this file
fleet_root_modules=("${fleet_initramfs_modules[@]}" vfat nls_cp437 nls_ascii nls_utf8
                    bcm2835_wdt phy-generic dwc2 usbnet cdc_ether)
# The directories of the kernel package that hold them and what they depend on.
# Patterns for tar --wildcards: a 6.12 kernel's modules end in .ko.xz.
# shellcheck disable=SC2034 # read by build-root.sh, which sources this file
fleet_module_dirs=(drivers/mmc drivers/usb drivers/net/usb 'drivers/net/mii.ko*' drivers/watchdog
                   fs/ext4 fs/jbd2 'fs/mbcache.ko*' fs/fat fs/nls lib crypto)

# The Debian packages of the root besides the required ones (mmdebstrap's
# minbase variant): dbus lets systemctl reboot and power off over SSH, and
# dosfstools gives systemd-fsck its fsck.fat for /boot/firmware.
# shellcheck disable=SC2034 # read by build-root.sh, which sources this file
fleet_root_packages=(systemd-sysv udev dbus openssh-server python3 sudo iproute2 kmod dosfstools)

# fleet_select BOARD: what the fleet lab adds to board_select's QEMU command:
#   fleet_qemu_options  further QEMU options (an array)
# On the Zero, QEMU's virtual clock follows the instructions executed
# (-icount): the ARM1176 has no architected timer, so Linux's clock events
# come from the BCM2835 system timer, whose compare register matches only
# when the counter equals it. Linux writes the counter's value plus a few
# microseconds; with the virtual clock following the host's, a host that
# pauses QEMU between the read and the write lets the counter pass the
# compare value, the interrupt never comes, and the board waits for the
# 32-bit counter to wrap, 71 minutes (seen under load after a few minutes of
# SSH and disk traffic: the processor idle, the system timer's C3 behind
# its counter, every disk write waiting). The Pi 2 and Pi 3 take their
# clock events from the Cortex-A7's and -A53's generic timers, which fire
# once their compare value is reached.
fleet_select() {
    case $1 in
    pi0) fleet_qemu_options=(-icount shift=auto) ;;
    *) fleet_qemu_options=() ;;
    esac
}

# fleet_ssh_key: the lab's SSH key (made once, kept with the board roots).
fleet_ssh_key() {
    echo "$boards_cache/fleet-ssh/id_ed25519"
}

# fleet_make_ssh_key: make the lab's key unless it is there.
fleet_make_ssh_key() {
    local key
    key=$(fleet_ssh_key)
    mkdir -p "$(dirname "$key")"
    (
        flock 9
        [[ -f $key ]] || ssh-keygen -q -t ed25519 -N '' -C bootclock-fleet-lab -f "$key"
    ) 9>"$boards_cache/lock-fleet-ssh"
}

# fleet_register_binfmt ARCH: let this machine run programs of the Debian
# architecture ARCH through qemu-user-static, as mmdebstrap needs for a
# foreign root. Nothing registers the package's binfmt_misc entries here
# (no systemd-binfmt, no binfmt-support): mount binfmt_misc when it is not,
# then register the entry of /usr/lib/binfmt.d unless it is there.
fleet_register_binfmt() {
    local qemu
    case $1 in
    arm64) qemu="qemu-aarch64" ;;
    armhf | armel) qemu="qemu-arm" ;;
    *) echo "no qemu-user entry for $1" >&2; return 1 ;;
    esac
    local misc=/proc/sys/fs/binfmt_misc
    if [[ ! -e $misc/register ]]; then
        mount -t binfmt_misc binfmt_misc "$misc"
    fi
    if [[ ! -e $misc/$qemu ]]; then
        grep -v '^#' "/usr/lib/binfmt.d/$qemu.conf" >"$misc/register"
    fi
}

# The boot partition: FAT32 with clusters of 512 bytes holding the files of
# a Raspberry Pi OS card that a package upgrade left with free directory
# slots before config.txt's entry (the board lab's card fat32-512,
# tests/boards/cards.sh: its cluster size and layout; the partition's size
# is the fleet card's own).
fleet_card=fat32-512

# fleet_make_card ROOT IMAGE CONFIG: a fresh SD card IMAGE for the board root
# ROOT (build-root.sh): the boot partition holding the files of
# fleet_card with CONFIG as config.txt and a cmdline.txt that boots
# the root partition, a copy of ROOT/root.ext4. Writes IMAGE.names: the
# names in the boot partition's top directory, one a line, sorted.
fleet_make_card() {
    local root=$1 image=$2 config=$3 part=$2.boot
    rm -f "$image" "$part"
    truncate -s "${fleet_card_mib}M" "$image"
    printf 'label: dos\nlabel-id: 0x%s\nstart=%s, size=%s, type=c\nstart=%s, type=83\n' \
        "$fleet_disk_id" "$fleet_boot_start" "$fleet_boot_sectors" "$fleet_root_start" |
        sfdisk --quiet "$image"
    card_select "$fleet_card"
    truncate -s $((fleet_boot_sectors * 512)) "$part"
    mkfs.vfat -F "$card_fat" -s "$card_spc" -n bootfs "$part" >/dev/null 2>&1
    printf 'console=serial0,115200 console=tty1 root=PARTUUID=%s-02 rootfstype=ext4 fsck.repair=yes rootwait\n' \
        "$fleet_disk_id" >"$part.cmdline"
    mkdir -p "$part.files"
    card_fill "$part" "$part.files" "$config" "$part.cmdline"
    card_names_of "$part" >"$image.names"
    dd if="$part" of="$image" bs=1M seek=$((fleet_boot_start * 512)) oflag=seek_bytes \
        conv=notrunc status=none
    dd if="$root/root.ext4" of="$image" bs=1M seek=$((fleet_root_start * 512)) oflag=seek_bytes \
        conv=notrunc,sparse status=none
    rm -rf "$part" "$part.cmdline" "$part.files"
}

# fleet_boot_partition IMAGE OUT: a copy of the card's boot partition.
fleet_boot_partition() {
    dd if="$1" of="$2" bs=1M skip=$((fleet_boot_start * 512)) count=$((fleet_boot_sectors * 512)) \
        iflag=skip_bytes,count_bytes status=none
}

# A running board keeps its files in $fleet_dir/BOARD (fleet_dir is the
# caller's working directory):
#   card.img      its SD card
#   port          the host's loopback port forwarded to the board's SSH port
#   console.N     the console of the board's Nth boot (power-ons and
#                 reboots, counted across the card's life)
#   boots         one line per boot: N, the time QEMU started (seconds)
#   off           present once the host has powered the board off or pulled
#                 its plug: QEMU's end is then no reboot
#   qemu.pid, supervisor.pid

# fleet_start BOARD ROOT PORT: power the board on with the card
# $fleet_dir/BOARD/card.img and the root ROOT (build-root.sh), its SSH port
# forwarded to 127.0.0.1:PORT, and return at once. A supervisor starts QEMU
# again whenever it ends without the host having powered the board off: with
# -no-reboot QEMU ends at the board's reboot, which on these machines, as on
# a real Pi, is the watchdog's reset, like its power-off.
# The card is written through the host's page cache (cache=writeback): the
# emulated SD card's writes run in QEMU's one processor thread, and with
# cache=writethrough every write waits for the host's disk while the board
# stands still; under a busy disk the Zero then froze for minutes (udevd's
# watchdog fired, SSH stalled). The lab reads a card only after QEMU has
# ended, and never cuts a board's power while it writes.
fleet_start() {
    # shellcheck disable=SC2154 # fleet_dir is set by the script that sources this file
    local board=$1 root=$2 port=$3 dir=$fleet_dir/$1
    rm -f "$dir/off"
    echo "$port" >"$dir/port"
    fleet_supervise "$board" "$root" "$port" "$dir" </dev/null >"$dir/supervisor.log" 2>&1 &
    echo $! >"$dir/supervisor.pid"
}

fleet_supervise() {
    local board=$1 root=$2 port=$3 dir=$4 boot
    board_select "$board"
    fleet_select "$board"
    while [[ ! -e $dir/off ]]; do
        boot=1
        [[ -f $dir/boots ]] && boot=$(($(wc -l <"$dir/boots") + 1))
        echo "$boot $(date +%s.%N)" >>"$dir/boots"
        local serial=("${board_serial[@]/@CHAR@/file:$dir/console.$boot}")
        "${board_qemu[@]}" "${fleet_qemu_options[@]}" -kernel "$root/vmlinuz" -dtb "$root/board.dtb" -initrd "$root/initrd.cpio" \
            -append "console=$board_console,115200 root=PARTUUID=$fleet_disk_id-02 rootfstype=ext4 ro rootwait fsck.repair=yes quiet lab.clock=$(date +%s) $board_cmdline" \
            -drive "file=$dir/card.img,if=sd,format=raw,cache=writeback" \
            -device usb-net,netdev=net0 -netdev "user,id=net0,hostfwd=tcp:127.0.0.1:$port-:22" \
            "${serial[@]}" -monitor none -display none -no-reboot >>"$dir/qemu.log" 2>&1 &
        echo $! >"$dir/qemu.pid"
        wait $! || true
    done
}

# fleet_ssh BOARD COMMAND...: run COMMAND on the board as its user.
fleet_ssh() {
    local board=$1
    shift
    # A board that hangs must not hang the lab: every command has two minutes.
    timeout 120 ssh -i "$(fleet_ssh_key)" -p "$(cat "$fleet_dir/$board/port")" -o BatchMode=yes \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
        -o ConnectTimeout=10 "$fleet_user@127.0.0.1" "$@"
}

# fleet_boot_id BOARD: the board's boot id (new at every boot).
fleet_boot_id() {
    fleet_ssh "$1" cat /proc/sys/kernel/random/boot_id
}

# fleet_wait_up BOARD SECONDS: wait until the board answers over SSH and
# systemd has finished starting it; print the seconds from QEMU's start of
# the latest boot to the first SSH answer. Fails when the board stays silent.
fleet_wait_up() {
    local board=$1 deadline=$((SECONDS + $2)) dir=$fleet_dir/$1 state
    until fleet_ssh "$board" true 2>/dev/null; do
        if ((SECONDS >= deadline)); then
            echo "$board: no SSH answer within $2 s" >&2
            return 1
        fi
        if [[ -e $dir/off ]] || ! kill -0 "$(cat "$dir/supervisor.pid")" 2>/dev/null; then
            echo "$board: powered off" >&2
            return 1
        fi
        sleep 1
    done
    local answered started
    answered=$(date +%s.%N)
    started=$(tail -n 1 "$dir/boots" | cut -d' ' -f2)
    state=$(fleet_ssh "$board" systemctl is-system-running --wait 2>/dev/null) || true
    [[ $state == running ]] || echo "$board: systemd says '$state'" >&2
    awk -v a="$answered" -v s="$started" 'BEGIN { printf "%.0f\n", a - s }'
}

# fleet_power_off BOARD: a clean power-off (systemctl poweroff over SSH);
# wait until QEMU has ended. Asks again after two minutes, pulls the plug
# after four.
fleet_power_off() {
    local board=$1 dir=$fleet_dir/$1 started=$SECONDS asked_again=false
    touch "$dir/off"
    fleet_ssh "$board" sudo systemctl poweroff 2>/dev/null || true
    while kill -0 "$(cat "$dir/supervisor.pid")" 2>/dev/null; do
        if ((SECONDS - started >= 240)); then
            echo "$board: did not power off within 240 s; pulling the plug" >&2
            fleet_pull_plug "$board"
            return 1
        fi
        if ((SECONDS - started >= 120)) && ! $asked_again; then
            echo "$board: still on after 120 s; asking again" >&2
            asked_again=true
            fleet_ssh "$board" sudo systemctl poweroff 2>/dev/null || true
        fi
        sleep 0.2
    done
}

# fleet_pull_plug BOARD: QEMU ends at once; what the board had not written
# to its card is lost.
fleet_pull_plug() {
    local dir=$fleet_dir/$1 pid
    touch "$dir/off"
    if [[ -f $dir/qemu.pid ]]; then
        pid=$(cat "$dir/qemu.pid")
        # Only the board's own QEMU, never a process that took its old pid.
        if grep -qaF "$dir/card.img" "/proc/$pid/cmdline" 2>/dev/null; then
            kill -9 "$pid" 2>/dev/null
        fi
    fi
    [[ -f $dir/supervisor.pid ]] && wait "$(cat "$dir/supervisor.pid")" 2>/dev/null
    return 0
}

# fleet_read_card IMAGE OUT: the boot partition as the card holds it, read
# from a copy of the partition into OUT.config, OUT.names, OUT.fsck and
# OUT.fsck-status (card_read_partition), and OUT.sha256: the hash of the
# whole partition, byte for byte.
fleet_read_card() {
    local image=$1 out=$2 part=$2.part
    fleet_boot_partition "$image" "$part"
    card_read_partition "$part" "$out"
    sha256sum <"$part" | cut -d' ' -f1 >"$out.sha256"
    rm -f "$part"
}
