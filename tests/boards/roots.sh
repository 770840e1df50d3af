# shellcheck shell=bash
# roots.sh: the steps that make the roots the labs boot or run in, shared by
# their builders: the board lab's (build-root.sh here), the fleet lab's
# (tests/fleet/build-root.sh) and the tools roots' of Debian 13 and unstable
# (tests/toolroot/build-root.sh). Sourced before board_select, never run.
#
# A builder sets roots_label (the start of its log lines), then:
#   roots_apt                 locks the private apt state, refreshes its lists
#   roots_candidates          what the root is made of (roots_board_candidates
#                             for a board's kernel too)
#   roots_key                 the cache key
#   roots_built               whether the root is built: then roots_reuse,
#                             which ends the builder, else roots_start
#   roots_download, roots_kernel, roots_modules, roots_initramfs,
#   roots_mmdebstrap          the steps of a build
#   roots_done                the root is complete: prints its directory
# Every root lives in $boards_cache as PREFIX-KEY and holds at least
# "versions" (what it was built from), "done" (made last: a root without it
# is a build that did not finish) and "used" (touched whenever a run asks
# for it).

source "$(dirname "${BASH_SOURCE[0]}")/boards.sh"

# roots_log MESSAGE: one line of the builder's progress on stderr.
roots_log() {
    # shellcheck disable=SC2154 # roots_label is set by the builder
    echo "$roots_label: $*" >&2
}

# roots_apt ARCH RELEASE: take the lock of the private apt state of ARCH and
# RELEASE (board_apt_options), which the builders of every root of that
# architecture and release share, on file descriptor $roots_apt_fd (closed
# by roots_apt_unlock or the builder's end); set roots_apt_options, and
# roots_aptopts, mmdebstrap's options for the same release (which the root's
# own apt keeps). The
# lists are refreshed at most once an hour (judged by the change time of the
# Release files, which apt rewrites at every refresh while their
# modification time stays the mirror's): every test of the board lab asks
# for its root, and a new package version can wait that long.
roots_apt() {
    local arch=$1 release=$2 name=$1
    [[ $release == "$boards_host_release" ]] || name+=-$release
    mkdir -p "$boards_cache"
    exec {roots_apt_fd}>"$boards_cache/lock-$name"
    flock "$roots_apt_fd"
    mapfile -t roots_apt_options < <(board_apt_options "$arch" "$release")
    roots_aptopts=()
    # shellcheck disable=SC2034 # read by the builders (tests/toolroot/build-root.sh)
    if boards_stale_release "$release"; then
        roots_aptopts=(--aptopt='Acquire::Check-Valid-Until "false"')
    fi
    if [[ -z $(find "$boards_cache/apt-$name/lists" -maxdepth 1 -name '*Release' -cmin -60 2>/dev/null) ]]; then
        roots_log "package lists for $arch ($release)"
        apt-get "${roots_apt_options[@]}" -qq update >&2
    fi
}

# roots_apt_unlock: let other builders use the apt state.
roots_apt_unlock() {
    exec {roots_apt_fd}>&-
}

# roots_candidates PACKAGE...: set roots_versions to "PACKAGE VERSION" lines,
# the candidate versions in the apt state's lists. Fails on a package that
# has none.
roots_candidates() {
    local package version
    roots_versions=""
    for package; do
        version=$(apt-cache "${roots_apt_options[@]}" policy "$package" | sed -n 's/^ *Candidate: //p')
        if [[ -z $version || $version == "(none)" ]]; then
            roots_log "no candidate for $package"
            return 1
        fi
        roots_versions+="$package $version"$'\n'
    done
    roots_versions=${roots_versions%$'\n'}
}

# roots_board_candidates PACKAGE...: roots_candidates of the selected board's
# kernel package (board_kernel_package: roots_kernel_package, its version
# roots_kver) and PACKAGE...
roots_board_candidates() {
    roots_kernel_package=$(board_kernel_package)
    if [[ -z $roots_kernel_package ]]; then
        roots_log "cannot resolve $board_kernel"
        return 1
    fi
    roots_kver=${roots_kernel_package#linux-image-}
    roots_candidates "$roots_kernel_package" "$@"
}

# roots_key TEXT FILE...: the cache key of a root made from TEXT (its
# versions and settings) by the scripts FILE... and this one: a hash, so
# that a new package version or a change of a builder builds a new root.
roots_key() {
    { echo "$1"; cat "${@:2}" "${BASH_SOURCE[0]}"; } | sha256sum | cut -c1-16
}

# roots_built PREFIX KEY RULE: set roots_dir to PREFIX-KEY (PREFIX a path in
# $boards_cache) and the rule by which roots_done and roots_reuse remove the
# other roots PREFIX-*: "unused" (those that no run used for a day: those of
# other package versions or builder scripts, another branch's, say, on the
# same machine, stay while they are in use) or "all" (once a new one is
# built). True when the root is built.
roots_built() {
    roots_prefix=$1
    roots_dir=$1-$2
    roots_rule=$3
    roots_work=$roots_dir/work
    [[ -f $roots_dir/done ]]
}

# roots_remove_old: remove the other roots PREFIX-* by the rule.
roots_remove_old() {
    local old stamp
    for old in "$roots_prefix"-*; do
        [[ $old != "$roots_dir" && -d $old ]] || continue
        if [[ $roots_rule == unused ]]; then
            stamp=$old/used
            [[ -f $stamp ]] || stamp=$old/done
            [[ ! -f $stamp || -n $(find "$stamp" -mmin +1440) ]] || continue
        fi
        rm -rf "$old"
    done
}

# roots_reuse: the built root serves; print its directory and end the
# builder. Roots of the rule "unused" go then too.
roots_reuse() {
    touch "$roots_dir/used"
    [[ $roots_rule != unused ]] || roots_remove_old
    roots_log "cached: $roots_dir"
    echo "$roots_dir"
    exit 0
}

# roots_start: build the root: its directory made anew, with the empty work
# directory $roots_work, removed by roots_done.
roots_start() {
    roots_log "building $roots_dir"
    roots_started=$SECONDS
    rm -rf "$roots_dir"
    mkdir -p "$roots_work/debs"
}

# roots_download PACKAGE...: the packages' files (of the candidate
# versions) into $roots_work/debs.
roots_download() {
    (cd "$roots_work/debs" && apt-get "${roots_apt_options[@]}" -qq download "$@" >&2)
}

# roots_kernel MODULE_DIR...: from the downloaded kernel package
# (roots_board_candidates), the image and the selected board's device tree
# into $roots_dir (vmlinuz, board.dtb), and its modules in the directories
# MODULE_DIR... of its kernel/ tree (patterns of tar --wildcards) with
# modules.builtin, modules.builtin.modinfo and modules.order into
# $roots_work/kernel/lib/modules/$roots_kver, depmod run there. The package
# is unpacked, never installed. Debian 12's kernel keeps its modules in
# /lib/modules, Debian 13's in /usr/lib/modules (both roots have a merged
# /usr, where the two are one) and compressed (.ko.xz), which busybox insmod
# cannot load: they are decompressed.
roots_kernel() {
    local kernel=$roots_work/kernel deb modules dir file paths
    deb=$(echo "$roots_work/debs/${roots_kernel_package}"_*.deb)
    modules=lib/modules/$roots_kver
    # (grep reads the whole listing: one that stopped early would fail the
    # pipeline)
    if dpkg-deb --contents "$deb" | grep -c " \./usr/lib/modules/$roots_kver/modules\.order\$" >/dev/null; then
        modules=usr/lib/modules/$roots_kver
    fi
    paths=("./boot/vmlinuz-$roots_kver" "./usr/lib/linux-image-$roots_kver/$board_dtb")
    for file in modules.builtin modules.builtin.modinfo modules.order; do
        paths+=("./$modules/$file")
    done
    for dir; do
        paths+=("./$modules/kernel/$dir")
    done
    mkdir -p "$kernel"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel" --wildcards "${paths[@]}"
    cp "$kernel/boot/vmlinuz-$roots_kver" "$roots_dir/vmlinuz"
    cp "$kernel/usr/lib/linux-image-$roots_kver/$board_dtb" "$roots_dir/board.dtb"
    if [[ $modules == usr/* ]]; then
        mkdir -p "$kernel/lib/modules"
        mv "$kernel/$modules" "$kernel/lib/modules/"
    fi
    find "$kernel/lib/modules/$roots_kver" -name '*.ko.xz' -exec xz --decompress {} +
    # The package has no modules.dep.
    depmod -b "$kernel" "$roots_kver"
}

# roots_modules DEST MODULE...: the modules (roots_kernel) and all they
# depend on, in the order modprobe loads them, copied into
# DEST/lib/modules/$roots_kver; their paths as the board sees them are
# printed in that order (the guest's init loads each with insmod). Built-in
# ones are skipped.
roots_modules() {
    local dest=$1 kernel=$roots_work/kernel module path relative
    shift
    for module; do
        modprobe -d "$kernel" -S "$roots_kver" --show-depends "$module"
    done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++' |
        while read -r path; do
            relative=${path#"$kernel"/}
            mkdir -p "$dest/$(dirname "$relative")"
            cp "$path" "$dest/$relative"
            echo "/$relative"
        done
}

# roots_initramfs DIR OUT MODULE...: the initramfs OUT (newc, uncompressed,
# every file root's) made of the tree DIR (busybox and an init that loads
# the modules) with the modules and their load order in
# /lib/modules/load-order (roots_modules), and /dev/console, which the
# kernel opens for init before anything is mounted.
roots_initramfs() {
    local dir=$1 out=$2
    mkdir -p "$dir/lib/modules" "$dir/dev"
    roots_modules "$dir" "${@:3}" >"$dir/lib/modules/load-order"
    if [[ ! -s $dir/lib/modules/load-order ]]; then
        roots_log "no modules to load"
        return 1
    fi
    mknod -m 600 "$dir/dev/console" c 5 1
    (cd "$dir" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out"
}

# roots_mmdebstrap LOG ARG...: mmdebstrap ARG..., its output in LOG; when it
# fails, the end of LOG and where it is.
roots_mmdebstrap() {
    local log=$1
    shift
    if ! mmdebstrap "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        roots_log "mmdebstrap failed (log: $log)"
        return 1
    fi
}

# roots_done: the root is complete: its versions ($roots_versions) written,
# the work directory removed, the other roots removed by the rule; print its
# directory.
roots_done() {
    echo "$roots_versions" >"$roots_dir/versions"
    rm -rf "$roots_work"
    touch "$roots_dir/done" "$roots_dir/used"
    roots_remove_old
    roots_log "built in $((SECONDS - roots_started)) s: $(du -sh "$roots_dir" | cut -f1)"
    echo "$roots_dir"
}
