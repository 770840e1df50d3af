#!/usr/bin/env bash
# build-root.sh BOARD [RELEASE]: make the board root of an emulated board
# (pi3, pi2, pi0, pi4) with the kernel and packages of Debian RELEASE
# (bookworm, the default, or trixie; see board_select), or reuse the cached
# one, and print its directory.
#
# The root is built only from Debian packages of the board's architecture
# and release, downloaded with a private apt state (board_apt_options) and
# unpacked with dpkg-deb -x, never installed on this machine (the steps the
# fleet lab's builder shares are in roots.sh): the kernel (its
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
# as root-BOARD-RELEASE-KEY, KEY made from those versions and the scripts
# that make it (this one, boards.sh, roots.sh), so a new package version or
# a change there builds a new root; roots of the same board and release
# that no run used for a day are removed. Needs root,
# apt-get, dpkg-deb, depmod, modprobe (kmod), xz (xz-utils) and cpio; the
# Pi 4 also the Debian 13 tools root (tests/trixie/run.sh: fdtput).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/roots.sh"

[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 BOARD [RELEASE]" >&2; exit 2; }
board_select "$@"
release=$board_release
roots_label="build-root $board_name ($release)"

# The apt state's lock is this builder's only one: it serialises the builds
# of every board of the architecture and release.
roots_apt "$board_arch" "$release"
roots_board_candidates "${board_packages[@]}"
key=$(roots_key "$roots_versions" "$0" "$here/boards.sh")
if roots_built "$boards_cache/root-$board_name-$release" "$key" unused; then
    roots_reuse
fi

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

roots_start
roots_download "$roots_kernel_package" "${board_packages[@]}"

root=$roots_work/root
for package in "${board_packages[@]}"; do
    dpkg-deb -x "$roots_work"/debs/"${package}"_*.deb "$root"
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

roots_kernel "${board_module_dirs[@]}"
[[ -z $board_dtb_edit ]] || "${board_dtb_edit}_dtb_edits" "$roots_dir/board.dtb"

# What a shell, mount and bootclock need, and nothing else.
rm -rf "$root"/usr/share/{doc,man,info,locale,lintian,bug,bash-completion} \
    "$root"/usr/lib/*/gconv "$root"/etc/init.d
mkdir -p "$root"/{proc,sys,dev,run,tmp,root,boot/firmware,etc}
chmod 1777 "$root/tmp"
ln -sfn ../proc/self/mounts "$root/etc/mtab"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' \
    >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
roots_initramfs "$root" "$roots_dir/base.cpio" "${board_modules[@]}"
roots_done
