#!/usr/bin/env bash
# build-root.sh BOARD [RELEASE]: make the Debian root of an emulated fleet
# board (pi3, pi2, pi0) running Debian RELEASE (bookworm, the default: Debian
# 12 with kernel 6.1; trixie: Debian 13 with kernel 6.12), or reuse the
# cached one, and print its directory.
#
# The root is Debian RELEASE of the board's architecture (arm64, armhf,
# armel), built by mmdebstrap (variant minbase and fleet_root_packages)
# through qemu-user-static and binfmt_misc, from the machine's mirror
# (boards_debian_sources). The kernel is the board lab's for that release
# (the one its meta package names), downloaded with the lab's private apt
# state (board_apt_options) and unpacked, never installed: its image and
# device tree boot the board, the modules the board needs go into the root
# (depmod -b), and the SD card and ext4 modules into a small initramfs
# (busybox-static of the board's architecture and release, and
# initramfs-init) that mounts the root partition and starts systemd. The
# 6.12 kernels ship their modules xz-compressed under /usr/lib/modules:
# they are decompressed (busybox's insmod takes plain ones only) and laid
# out under lib/modules, which is the same directory in the merged-/usr
# roots of both releases. The directory holds:
#   vmlinuz      the kernel
#   board.dtb    the board's device tree
#   initrd.cpio  the initramfs (newc, uncompressed)
#   root.ext4    the root partition: ext4 made with mkfs.ext4 -d, no mount
#   versions     what it was built from
# The root: /etc/fstab mounts / and /boot/firmware (vfat, fsck pass 2) by
# PARTUUID as Raspberry Pi OS does; systemd-networkd gives the USB network
# device (usb0, or enx<MAC> once udev renames it) QEMU's user network
# address; user pi logs in with the lab's key (fleet_ssh_key) and may sudo
# without a password; the apt timers are off, so that the board does not
# update its package lists by itself; systemd arms no watchdog for reboots
# (RebootWatchdogSec=0), so that a reboot's argument reaches the kernel;
# /usr/bin/vcgencmd is the lab's stand-in (vcgencmd in this directory).
#
# It lives in $BOOTCLOCK_BOARDS_CACHE (default /var/cache/bootclock-boards)
# as fleet-RELEASE-ARCH-KEY, KEY being a hash of the versions of the kernel,
# busybox-static and the packages named above, the machine's Debian sources,
# the scripts that make it (this one, ../boards/roots.sh, initramfs-init,
# vcgencmd),
# the settings of fleet.sh and board_select the root depends on, and the
# lab's public key; a new key builds a new root and removes the older ones
# of the release and architecture. The steps the board lab's builder shares
# (its private apt state and lock, whose package lists are refreshed at
# most once an hour, the cache, the kernel and its modules, the initramfs)
# are in ../boards/roots.sh. Needs root,
# mmdebstrap, arch-test, qemu-user-static, dpkg-deb, depmod, modprobe
# (kmod), xz, cpio, e2fsprogs and ssh-keygen.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/fleet.sh"
source "$here/../boards/roots.sh"

[[ $# -eq 1 || $# -eq 2 ]] || { echo "usage: $0 BOARD [bookworm|trixie]" >&2; exit 2; }
board_select "$1" "${2:-}"
arch=$board_arch
release=$board_release
roots_label="fleet build-root $board_name $release"

mkdir -p "$boards_cache"
exec 9>"$boards_cache/lock-fleet-$release-$arch"
flock 9

fleet_make_ssh_key
public_key=$(cat "$(fleet_ssh_key).pub")
mapfile -t sources < <(boards_debian_sources "$release")
# The private apt state of this architecture and release is the board lab's
# too (tests/boards/build-root.sh): it stays locked until the packages are
# downloaded.
roots_apt "$arch" "$release"
roots_board_candidates busybox-static "${fleet_root_packages[@]}"
# The key: what the root is made of and how, not the host side of the lab.
settings=$(
    echo "$public_key"
    declare -p board_release board_arch board_kernel board_dtb fleet_card_mib fleet_boot_sectors fleet_disk_id \
        fleet_user fleet_initramfs_modules fleet_root_modules fleet_module_dirs fleet_root_packages
)
key=$(roots_key "$roots_versions"$'\n'"$settings" "${sources[@]}" "$0" "$here/initramfs-init" "$here/vcgencmd")
if roots_built "$boards_cache/fleet-$release-$arch" "$key" all; then
    roots_reuse
fi

roots_start
roots_download "$roots_kernel_package" busybox-static
roots_apt_unlock
# The kernel: image, device tree and the module directories the boards need.
roots_kernel "${fleet_module_dirs[@]}"

# The initramfs: busybox, the modules for the SD card and ext4, and init.
initramfs=$roots_work/initramfs
dpkg-deb -x "$roots_work"/debs/busybox-static_*.deb "$roots_work/busybox"
mkdir -p "$initramfs"/{bin,dev,proc,sys,newroot,lib/modules}
# /bin/busybox in Debian 12's package, /usr/bin/busybox in Debian 13's.
for busybox in "$roots_work/busybox/bin/busybox" "$roots_work/busybox/usr/bin/busybox"; do
    [[ -f $busybox ]] && cp "$busybox" "$initramfs/bin/busybox"
done
[[ -f $initramfs/bin/busybox ]] || { roots_log "no busybox in busybox-static"; exit 1; }
cp "$here/initramfs-init" "$initramfs/init"
roots_initramfs "$initramfs" "$roots_dir/initrd.cpio" "${fleet_initramfs_modules[@]}"

# The Debian root.
fleet_register_binfmt "$arch"
root=$roots_work/root
roots_log "mmdebstrap $release $arch (a few minutes under emulation)"
include=$(IFS=,; echo "${fleet_root_packages[*]}")
roots_mmdebstrap "$roots_work/mmdebstrap.log" --verbose --variant=minbase --architectures="$arch" \
    --include="$include" "$release" "$root" "${sources[@]}"

roots_modules "$root" "${fleet_root_modules[@]}" >/dev/null
for file in modules.builtin modules.builtin.modinfo modules.order; do
    cp "$roots_work/kernel/lib/modules/$roots_kver/$file" "$root/lib/modules/$roots_kver/"
done
depmod -b "$root" "$roots_kver"

cat >"$root/etc/fstab" <<EOT
PARTUUID=$fleet_disk_id-02  /               ext4  defaults,noatime  0  1
PARTUUID=$fleet_disk_id-01  /boot/firmware  vfat  defaults          0  2
EOT
mkdir -p "$root/boot/firmware"
echo raspberrypi >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\traspberrypi\n' \
    >"$root/etc/hosts"
cat >"$root/etc/systemd/network/10-usb.network" <<EOT
# QEMU's usb-net on its user network: the board is 10.0.2.15, the host 10.0.2.2.
[Match]
Name=usb0 enx*

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
DNS=10.0.2.3
EOT
# An emulated board is slow, the more so on a busy host: udev may take longer
# than systemd's 90 s to show the boot partition's device, and a board that
# gives up waiting for it stops in emergency mode (seen on a Pi 3 running
# Debian 13 beside two root builds). Ten minutes for devices and services.
# No watchdog for reboots (RebootWatchdogSec=0, lab boards only): QEMU's
# BCM2835 watchdog does not count down, so arming it for the reboot (10 min
# by default) resets the board at once, before systemd-shutdown's last steps
# (the final sync and unmounts) and before the reboot system call, whose
# argument ("0 tryboot") the lab reads from the console's "reboot: Restarting
# system with command '...'" line (tests/fleet/firmware.py).
mkdir -p "$root/etc/systemd/system.conf.d"
printf '[Manager]\nDefaultDeviceTimeoutSec=600\nDefaultTimeoutStartSec=600\nRebootWatchdogSec=0\n' \
    >"$root/etc/systemd/system.conf.d/fleet-lab.conf"
# The lab's vcgencmd, which answers from the lab's emulated firmware (a real
# board's comes with Raspberry Pi OS's firmware tools).
install -m 755 "$here/vcgencmd" "$root/usr/bin/vcgencmd"
chroot "$root" systemctl --quiet enable systemd-networkd
chroot "$root" systemctl --quiet disable systemd-networkd-wait-online.service apt-daily.timer \
    apt-daily-upgrade.timer
chroot "$root" useradd --create-home --shell /bin/bash --groups sudo "$fleet_user"
install -d -m 700 -o 1000 -g 1000 "$root/home/$fleet_user/.ssh"
install -m 600 -o 1000 -g 1000 "$(fleet_ssh_key).pub" "$root/home/$fleet_user/.ssh/authorized_keys"
echo "$fleet_user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/010_$fleet_user-nopasswd"
chmod 440 "$root/etc/sudoers.d/010_$fleet_user-nopasswd"
[[ $(chroot "$root" id -u "$fleet_user") == 1000 ]] || { roots_log "user $fleet_user is not uid 1000"; exit 1; }

roots_log "root partition (mkfs.ext4 -d)"
truncate -s $(((fleet_card_mib * 2048 - fleet_root_start) * 512)) "$roots_dir/root.ext4"
# Inode tables and journal written now: left to the kernel (lazy init),
# they are zeroed in the background of the first boots, through the
# emulated SD card's synchronous writes, and the board crawls for minutes.
mkfs.ext4 -q -F -L rootfs -E lazy_itable_init=0,lazy_journal_init=0 -d "$root" "$roots_dir/root.ext4"

roots_versions+=$'\n'"kernel $roots_kver"
roots_done
