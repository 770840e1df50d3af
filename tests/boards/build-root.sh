#!/usr/bin/env bash
# build-root.sh BOARD [RELEASE]: make the board root of an emulated board
# (pi3, pi2, pi0, pi4) with the kernel and packages of Debian RELEASE
# (bookworm, the default, or trixie; see board_select), or reuse the cached
# one, and print its directory.
#
# The root is built only from Debian packages of the board's architecture
# and release, downloaded with a private apt state (board_apt_options) and
# unpacked with dpkg-deb -x, never installed on this machine: the kernel (its
# image, the board's device tree and the modules the guest loads),
# busybox-static, and util-linux mount with the libraries it and bootclock
# need, in a merged /usr (/bin, /sbin and /lib link into /usr, as on Debian;
# Debian 13's packages ship their files under /usr only). Debian 13's kernel
# ships its modules compressed (.ko.xz), which busybox insmod cannot load:
# they are decompressed before depmod. The Pi 4's device tree is edited for
# what QEMU's raspi4b lacks (pi4_dtb_edits). The directory holds:
#   vmlinuz      the kernel
#   board.dtb    the board's device tree
#   base.cpio    the initramfs without the per-boot parts (newc, uncompressed)
#   versions     the packages and versions it was built from
# It lives in $BOOTCLOCK_BOARDS_CACHE (default /var/cache/bootclock-boards)
# as root-BOARD-RELEASE-KEY, KEY made from those versions and this script, so
# a new package version or a change here builds a new root; roots of the same
# board and release that no run used for a day are removed. Needs root,
# apt-get, dpkg-deb, depmod, modprobe (kmod), xz (xz-utils) and cpio; the
# Pi 4 also the Debian 13 tools root (tests/trixie/run.sh: fdtput).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/boards.sh"

[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 BOARD [RELEASE]" >&2; exit 2; }
board_select "$@"
arch=$board_arch
release=$board_release

# One lock for each private apt state (board_apt_options).
mkdir -p "$boards_cache"
lock=$boards_cache/lock-$arch
[[ $release == "$boards_host_release" ]] || lock+=-$release
exec 9>"$lock"
flock 9

mapfile -t apt_options < <(board_apt_options "$arch" "$release")
log() { echo "build-root $board_name ($release): $*" >&2; }

# The lists are refreshed at most once an hour (judged by the change time
# of the Release files, which apt rewrites at every refresh while their
# modification time stays the mirror's): every test of the lab asks for its
# root, and a new package version can wait that long.
lists=$boards_cache/apt-$arch
[[ $release == "$boards_host_release" ]] || lists+=-$release
lists+=/lists
if [[ -z $(find "$lists" -maxdepth 1 -name '*Release' -cmin -60 2>/dev/null) ]]; then
    log "package lists for $arch ($release)"
    apt-get "${apt_options[@]}" -qq update >&2
fi

kernel_package=$(board_kernel_package)
[[ -n $kernel_package ]] || { log "cannot resolve $board_kernel"; exit 1; }

packages=("$kernel_package" "${board_packages[@]}")
versions=$(for package in "${packages[@]}"; do
    version=$(apt-cache "${apt_options[@]}" policy "$package" |
        sed -n 's/^ *Candidate: //p')
    [[ -n $version && $version != "(none)" ]] || { log "no candidate for $package"; exit 1; }
    echo "$package $version"
done)
key=$( { echo "$versions"; cat "$0" "$here/boards.sh"; } | sha256sum | cut -c1-16)
root_dir=$boards_cache/root-$board_name-$release-$key

# Roots of this board and release that no run has used for a day go: those
# of other package versions or builder scripts (another branch's, say, on the
# same machine) stay while they are in use.
remove_unused_roots() {
    local old stamp
    for old in "$boards_cache/root-$board_name-$release"-*; do
        [[ $old != "$root_dir" && -d $old ]] || continue
        stamp=$old/used
        [[ -f $stamp ]] || stamp=$old/done
        if [[ ! -f $stamp ]] || [[ -n $(find "$stamp" -mmin +1440) ]]; then
            rm -rf "$old"
        fi
    done
}

# pi4_dtb_edits DTB: the packaged Raspberry Pi 4 device tree made to boot
# on QEMU 10's raspi4b, edited in place with fdtput (the Debian 13 tools
# root). What QEMU does not emulate is disabled, else the kernel panics or
# waits on it: the always-on interrupt controller (brcmstb_l2_intc_of_init
# panics), the display pipeline (HDMI, HVS, pixel valves, V3D), the HDMI
# ports' DDC I2C controllers (brcmstb_i2c_probe takes an external abort)
# and the DVP clock (clk_disable_unused panics); the firmware's GPIO expander, which
# QEMU's mailbox does not answer, with what hangs on it: the Wi-Fi power
# sequence, the SD card's 1.8 V regulator, the GPIO of the SD card's supply
# and EMMC2's I/O supply. QEMU attaches the card to the older SDHCI
# (mmcnr, the Wi-Fi's host on a board): it stays, without its power
# sequence and Wi-Fi child, and becomes mmc0 (the card is mmcblk0).
pi4_dtb_edits() {
    local dtb=$1 node
    local fdtput=("$here/../trixie/run.sh" fdtput)
    TRIXIE_ROOT_DIR=${TRIXIE_ROOT_DIR:-$("$here/../trixie/build-root.sh")}
    export TRIXIE_ROOT_DIR
    for node in /soc/interrupt-controller@7ef00100 /soc/hdmi@7ef00700 /soc/hdmi@7ef05700 \
        /soc/i2c@7ef04500 /soc/i2c@7ef09500 \
        /soc/hvs@7e400000 /soc/pixelvalve@7e206000 /soc/pixelvalve@7e207000 \
        /soc/pixelvalve@7e20a000 /soc/pixelvalve@7e216000 /soc/pixelvalve@7ec12000 \
        /scb/gpu@7ec00000 /soc/clock@7ef00000 /soc/firmware/gpio /wifi-pwrseq \
        /regulator-sd-io-1v8; do
        "${fdtput[@]}" -t s "$dtb" "$node" status disabled
    done
    "${fdtput[@]}" -d "$dtb" /regulator-sd-vcc gpio enable-active-high
    "${fdtput[@]}" -d "$dtb" /emmc2bus/mmc@7e340000 vqmmc-supply
    "${fdtput[@]}" -d "$dtb" /soc/mmc@7e300000 mmc-pwrseq
    "${fdtput[@]}" -r "$dtb" /soc/mmc@7e300000/wifi@1
    "${fdtput[@]}" -t s "$dtb" /aliases mmc0 /soc/mmc@7e300000
    "${fdtput[@]}" -t s "$dtb" /aliases mmc1 /emmc2bus/mmc@7e340000
}

if [[ -f $root_dir/done ]]; then
    touch "$root_dir/used"
    remove_unused_roots
    log "cached: $root_dir"
    echo "$root_dir"
    exit 0
fi

log "building $root_dir"
rm -rf "$root_dir"
work=$root_dir/work
mkdir -p "$work/debs" "$work/kernel" "$work/root"
(cd "$work/debs" && apt-get "${apt_options[@]}" -qq download "${packages[@]}" >&2)

root=$work/root
for package in "${board_packages[@]}"; do
    dpkg-deb -x "$work"/debs/"${package}"_*.deb "$root"
done
# A merged /usr: what a package put in /bin, /sbin or /lib moves under /usr,
# and those become links, so that the paths of either layout work (the
# dynamic loader's /lib/ld-linux-*.so.*, /bin/busybox of the guest's init).
mkdir -p "$root/usr"
for dir in bin sbin lib; do
    if [[ -d $root/$dir && ! -L $root/$dir ]]; then
        mkdir -p "$root/usr/$dir"
        cp -a "$root/$dir/." "$root/usr/$dir/"
        rm -rf "${root:?}/$dir"
    fi
    mkdir -p "$root/usr/$dir"
    ln -sfn "usr/$dir" "$root/$dir"
done

kver=${kernel_package#linux-image-}
kernel_deb=$(echo "$work"/debs/"${kernel_package}"_*.deb)
# Debian 12's kernel keeps its modules in /lib/modules, Debian 13's in
# /usr/lib/modules.
modules=lib/modules/$kver
# (grep reads the whole listing: one that stopped early would fail the
# pipeline)
if dpkg-deb -c "$kernel_deb" | grep -c " \./usr/lib/modules/$kver/modules\.order\$" >/dev/null; then
    modules=usr/lib/modules/$kver
fi
kernel_paths=("./boot/vmlinuz-$kver" "./usr/lib/linux-image-$kver/$board_dtb"
              "./$modules/modules.builtin" "./$modules/modules.builtin.modinfo" "./$modules/modules.order")
for dir in "${board_module_dirs[@]}"; do
    kernel_paths+=("./$modules/kernel/$dir")
done
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$work/kernel" "${kernel_paths[@]}"
cp "$work/kernel/boot/vmlinuz-$kver" "$root_dir/vmlinuz"
cp "$work/kernel/usr/lib/linux-image-$kver/$board_dtb" "$root_dir/board.dtb"
if [[ $modules != lib/modules/$kver ]]; then
    mkdir -p "$work/kernel/lib/modules"
    mv "$work/kernel/$modules" "$work/kernel/lib/modules/$kver"
fi
# busybox insmod loads plain .ko files only.
find "$work/kernel/lib/modules/$kver" -name '*.ko.xz' -exec xz -d {} +
[[ -z $board_dtb_edit ]] || "${board_dtb_edit}_dtb_edits" "$root_dir/board.dtb"

# The kernel package has no modules.dep. The guest loads each module with
# insmod, dependencies first, in the order modprobe shows.
depmod -b "$work/kernel" "$kver"
: >"$work/modules"
for module in "${board_modules[@]}"; do
    modprobe -d "$work/kernel" -S "$kver" --show-depends "$module" >>"$work/modules"
done
mkdir -p "$root/lib/modules"
sed -n 's/^insmod \([^ ]*\).*/\1/p' "$work/modules" | awk '!seen[$0]++' |
    while read -r path; do
        relative=${path#"$work/kernel"/}
        mkdir -p "$root/$(dirname "$relative")"
        cp "$path" "$root/$relative"
        echo "/$relative"
    done >"$root/lib/modules/load-order"
[[ -s $root/lib/modules/load-order ]] || { log "no modules to load"; exit 1; }

# What a shell, mount and bootclock need, and nothing else.
rm -rf "$root"/usr/share/{doc,man,info,locale,lintian,bug,bash-completion} \
    "$root"/usr/lib/*/gconv "$root"/etc/init.d
mkdir -p "$root"/{proc,sys,dev,run,tmp,root,boot/firmware,etc}
chmod 1777 "$root/tmp"
ln -sfn ../proc/self/mounts "$root/etc/mtab"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' \
    >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
# The kernel opens /dev/console for init before anything is mounted.
mknod -m 600 "$root/dev/console" c 5 1
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$root_dir/base.cpio"

echo "$versions" >"$root_dir/versions"
rm -rf "$work"
touch "$root_dir/done" "$root_dir/used"
remove_unused_roots
log "built: $(du -sh "$root_dir" | cut -f1)"
echo "$root_dir"
