# shellcheck shell=bash
# fleet.sh: the fleet lab's boards, emulated Raspberry Pi boards that run a
# Debian 12 or Debian 13 userland (systemd, OpenSSH, Python 3, sudo) and are
# reached over SSH: their settings, SD card and keys, which build-root.sh and
# the proof share (tests/fleet/proof/proof_lab.py calls each function through
# bash). A board's life (power-on, SSH, power-off) is fleet_board.py's.
# Sourced, never run.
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
# shellcheck disable=SC2034 # read by build-root.sh and the proof, which source this file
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
# minbase variant): dbus lets systemctl reboot and power off over SSH,
# dosfstools gives systemd-fsck its fsck.fat for /boot/firmware, and
# python3-apt is what ansible.builtin.apt, which installs the package, runs
# on (Raspberry Pi OS has it).
# shellcheck disable=SC2034 # read by build-root.sh, which sources this file
fleet_root_packages=(systemd-sysv udev dbus openssh-server python3 python3-apt sudo iproute2 kmod dosfstools)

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
