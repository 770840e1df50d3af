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
# update its package lists by itself.
#
# It lives in $BOOTCLOCK_BOARDS_CACHE (default /var/cache/bootclock-boards)
# as fleet-RELEASE-ARCH-KEY, KEY being a hash of the versions of the kernel,
# busybox-static and the packages named above, the machine's Debian sources,
# this script, initramfs-init, the settings of fleet.sh and board_select the
# root depends on, and the lab's public key; a new key builds a new root and
# removes the older ones of the release and architecture. Needs root,
# mmdebstrap, arch-test, qemu-user-static, dpkg-deb, depmod, modprobe
# (kmod), xz, cpio, e2fsprogs and ssh-keygen.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/fleet.sh"

[[ $# -eq 1 || $# -eq 2 ]] || { echo "usage: $0 BOARD [bookworm|trixie]" >&2; exit 2; }
board_select "$1" "${2:-}"
arch=$board_arch
release=$board_release

mkdir -p "$boards_cache"
exec 9>"$boards_cache/lock-fleet-$release-$arch"
flock 9

log() { echo "fleet build-root $board_name $release: $*" >&2; }

fleet_make_ssh_key
public_key=$(cat "$(fleet_ssh_key).pub")
mapfile -t sources < <(boards_debian_sources "$release")
mapfile -t apt_options < <(board_apt_options "$arch" "$release")
# The private apt state of this architecture and release is the board lab's
# too (tests/boards/build-root.sh): apt uses it under that lab's lock.
apt_lock=$boards_cache/lock-$arch
[[ $release == "$boards_host_release" ]] || apt_lock+=-$release
exec 8>"$apt_lock"
flock 8
log "package lists for $release $arch"
apt-get "${apt_options[@]}" -qq update >&2

kernel_package=$(board_kernel_package)
[[ -n $kernel_package ]] || { log "cannot resolve $board_kernel"; exit 1; }
versions=$(for package in "$kernel_package" busybox-static "${fleet_root_packages[@]}"; do
    version=$(apt-cache "${apt_options[@]}" policy "$package" | sed -n 's/^ *Candidate: //p')
    [[ -n $version && $version != "(none)" ]] || { log "no candidate for $package"; exit 1; }
    echo "$package $version"
done)
# The key: what the root is made of and how, not the host side of the lab.
key=$( {
    echo "$versions"
    echo "$public_key"
    declare -p board_release board_arch board_kernel board_dtb fleet_card_mib fleet_boot_sectors fleet_disk_id \
        fleet_user fleet_initramfs_modules fleet_root_modules fleet_module_dirs fleet_root_packages
    cat "${sources[@]}" "$0" "$here/initramfs-init"
} | sha256sum | cut -c1-16)
root_dir=$boards_cache/fleet-$release-$arch-$key

if [[ -f $root_dir/done ]]; then
    log "cached: $root_dir"
    echo "$root_dir"
    exit 0
fi

log "building $root_dir"
started=$SECONDS
rm -rf "$root_dir"
work=$root_dir/work
mkdir -p "$work/debs" "$work/kernel" "$work/initramfs"
(cd "$work/debs" && apt-get "${apt_options[@]}" -qq download "$kernel_package" busybox-static >&2)
exec 8>&-

# The kernel: image, device tree and the module directories the boards need.
# Its modules are under /lib/modules (6.1) or /usr/lib/modules (6.12).
kver=${kernel_package#linux-image-}
kernel_deb=$(echo "$work"/debs/"${kernel_package}"_*.deb)
modules=lib/modules/$kver
# (grep reads it all: a grep -q that stops early breaks dpkg-deb's pipe.)
if dpkg-deb --contents "$kernel_deb" | grep -c " \./usr/lib/modules/$kver/" >/dev/null; then
    modules=usr/lib/modules/$kver
fi
kernel_paths=("./boot/vmlinuz-$kver" "./usr/lib/linux-image-$kver/$board_dtb")
for file in modules.builtin modules.builtin.modinfo modules.order; do
    kernel_paths+=("./$modules/$file")
done
for dir in "${fleet_module_dirs[@]}"; do
    kernel_paths+=("./$modules/kernel/$dir")
done
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$work/kernel" --wildcards "${kernel_paths[@]}"
cp "$work/kernel/boot/vmlinuz-$kver" "$root_dir/vmlinuz"
cp "$work/kernel/usr/lib/linux-image-$kver/$board_dtb" "$root_dir/board.dtb"
if [[ $modules == usr/* ]]; then
    mkdir -p "$work/kernel/lib/modules"
    mv "$work/kernel/$modules" "$work/kernel/lib/modules/"
fi
find "$work/kernel/lib/modules/$kver" -name '*.ko.xz' -exec xz --decompress {} +
depmod -b "$work/kernel" "$kver"

# copy_modules DEST MODULE...: the modules and all they depend on, in the
# order modprobe loads them, copied into DEST/lib/modules/KVER; their paths
# (as the board sees them) are printed in that order. Built-in ones are
# skipped.
copy_modules() {
    local dest=$1 module path relative
    shift
    for module; do
        modprobe -d "$work/kernel" -S "$kver" --show-depends "$module"
    done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++' |
        while read -r path; do
            relative=${path#"$work/kernel"/}
            mkdir -p "$dest/$(dirname "$relative")"
            cp "$path" "$dest/$relative"
            echo "/$relative"
        done
}

# The initramfs: busybox, the modules for the SD card and ext4, and init.
initramfs=$work/initramfs
dpkg-deb -x "$work"/debs/busybox-static_*.deb "$work/busybox"
mkdir -p "$initramfs"/{bin,dev,proc,sys,newroot,lib/modules}
# /bin/busybox in Debian 12's package, /usr/bin/busybox in Debian 13's.
for busybox in "$work/busybox/bin/busybox" "$work/busybox/usr/bin/busybox"; do
    [[ -f $busybox ]] && cp "$busybox" "$initramfs/bin/busybox"
done
[[ -f $initramfs/bin/busybox ]] || { log "no busybox in busybox-static"; exit 1; }
cp "$here/initramfs-init" "$initramfs/init"
copy_modules "$initramfs" "${fleet_initramfs_modules[@]}" >"$initramfs/lib/modules/load-order"
[[ -s $initramfs/lib/modules/load-order ]] || { log "no modules for the initramfs"; exit 1; }
mknod -m 600 "$initramfs/dev/console" c 5 1
(cd "$initramfs" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$root_dir/initrd.cpio"

# The Debian root.
fleet_register_binfmt "$arch"
root=$work/root
log "mmdebstrap $release $arch (a few minutes under emulation)"
include=$(IFS=,; echo "${fleet_root_packages[*]}")
if ! mmdebstrap --verbose --variant=minbase --architectures="$arch" --include="$include" \
        "$release" "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 40 "$work/mmdebstrap.log" >&2
    log "mmdebstrap failed (log: $work/mmdebstrap.log)"
    exit 1
fi

copy_modules "$root" "${fleet_root_modules[@]}" >/dev/null
for file in modules.builtin modules.builtin.modinfo modules.order; do
    cp "$work/kernel/lib/modules/$kver/$file" "$root/lib/modules/$kver/"
done
depmod -b "$root" "$kver"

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
mkdir -p "$root/etc/systemd/system.conf.d"
printf '[Manager]\nDefaultDeviceTimeoutSec=600\nDefaultTimeoutStartSec=600\n' \
    >"$root/etc/systemd/system.conf.d/fleet-lab.conf"
chroot "$root" systemctl --quiet enable systemd-networkd
chroot "$root" systemctl --quiet disable systemd-networkd-wait-online.service apt-daily.timer \
    apt-daily-upgrade.timer
chroot "$root" useradd --create-home --shell /bin/bash --groups sudo "$fleet_user"
install -d -m 700 -o 1000 -g 1000 "$root/home/$fleet_user/.ssh"
install -m 600 -o 1000 -g 1000 "$(fleet_ssh_key).pub" "$root/home/$fleet_user/.ssh/authorized_keys"
echo "$fleet_user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/010_$fleet_user-nopasswd"
chmod 440 "$root/etc/sudoers.d/010_$fleet_user-nopasswd"
[[ $(chroot "$root" id -u "$fleet_user") == 1000 ]] || { log "user $fleet_user is not uid 1000"; exit 1; }

log "root partition (mkfs.ext4 -d)"
truncate -s $(((fleet_card_mib * 2048 - fleet_root_start) * 512)) "$root_dir/root.ext4"
# Inode tables and journal written now: left to the kernel (lazy init),
# they are zeroed in the background of the first boots, through the
# emulated SD card's synchronous writes, and the board crawls for minutes.
mkfs.ext4 -q -F -L rootfs -E lazy_itable_init=0,lazy_journal_init=0 -d "$root" "$root_dir/root.ext4"

{
    echo "$versions"
    echo "kernel $kver"
} >"$root_dir/versions"
rm -rf "$work"
touch "$root_dir/done"
for old in "$boards_cache/fleet-$release-$arch"-*; do
    [[ $old == "$root_dir" ]] || rm -rf "$old"
done
log "built in $((SECONDS - started)) s: $(du -sh "$root_dir" | cut -f1)"
echo "$root_dir"
