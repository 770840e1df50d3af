#!/usr/bin/env bash
# build-root.sh BOARD: make the board root of an emulated board (pi3, pi2,
# pi0), or reuse the cached one, and print its directory.
#
# The root is built only from Debian packages of the board's architecture,
# downloaded with a private apt state (board_apt_options) and unpacked with
# dpkg-deb -x, never installed on this machine: the kernel (its image, the
# board's device tree and the modules the guest loads), busybox-static, and
# util-linux mount with the libraries it and bootclock need. The directory
# holds:
#   vmlinuz      the kernel
#   board.dtb    the board's device tree
#   base.cpio    the initramfs without the per-boot parts (newc, uncompressed)
#   versions     the packages and versions it was built from
# It lives in $BOOTCLOCK_BOARDS_CACHE (default /var/cache/bootclock-boards)
# under a name keyed by those versions and by this script, so a new package
# version or a change here builds a new root; roots of the same architecture
# that no run used for a day are removed. Needs root, apt-get, dpkg-deb, depmod,
# modprobe (kmod) and cpio.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/boards.sh"

[[ $# -eq 1 ]] || { echo "usage: $0 BOARD" >&2; exit 2; }
board_select "$1"
arch=$board_arch

mkdir -p "$boards_cache"
exec 9>"$boards_cache/lock-$arch"
flock 9

mapfile -t apt_options < <(board_apt_options "$arch")
log() { echo "build-root $board_name: $*" >&2; }

# The lists are refreshed at most once an hour (judged by the change time
# of the Release files, which apt rewrites at every refresh while their
# modification time stays the mirror's): every test of the lab asks for its
# root, and a new package version can wait that long.
lists=$boards_cache/apt-$arch/lists
if [[ -z $(find "$lists" -maxdepth 1 -name '*Release' -cmin -60 2>/dev/null) ]]; then
    log "package lists for $arch"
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
root_dir=$boards_cache/$arch-$key

# Roots of this architecture that no run has used for a day go: those of
# other package versions or builder scripts (another branch's, say, on the
# same machine) stay while they are in use.
remove_unused_roots() {
    local old stamp
    for old in "$boards_cache/$arch"-*; do
        [[ $old != "$root_dir" && -d $old ]] || continue
        stamp=$old/used
        [[ -f $stamp ]] || stamp=$old/done
        if [[ ! -f $stamp ]] || [[ -n $(find "$stamp" -mmin +1440) ]]; then
            rm -rf "$old"
        fi
    done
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
kver=${kernel_package#linux-image-}
kernel_paths=("./boot/vmlinuz-$kver" "./usr/lib/linux-image-$kver/$board_dtb"
              "./lib/modules/$kver/modules.builtin" "./lib/modules/$kver/modules.builtin.modinfo"
              "./lib/modules/$kver/modules.order")
for dir in "${board_module_dirs[@]}"; do
    kernel_paths+=("./lib/modules/$kver/kernel/$dir")
done
dpkg-deb --fsys-tarfile "$work"/debs/"${kernel_package}"_*.deb |
    tar -x -C "$work/kernel" "${kernel_paths[@]}"
cp "$work/kernel/boot/vmlinuz-$kver" "$root_dir/vmlinuz"
cp "$work/kernel/usr/lib/linux-image-$kver/$board_dtb" "$root_dir/board.dtb"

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
mkdir -p "$root"/{proc,sys,dev,run,tmp,root,boot/firmware,etc,usr/sbin,usr/bin,sbin}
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
