#!/usr/bin/env bash
# build-root.sh: make the Debian 13 (trixie) tools root, or reuse the cached
# one, and print its directory.
#
# The root holds the tools the labs take from Debian 13 rather than from this
# Debian 12 machine: ansible-core 2.19 (the second controller of the fleet
# lab), ansible-lint, yamllint and shellcheck (the lint of the collection and
# of every shell script), QEMU 10 (its raspi4b machine emulates the Pi 4),
# dtc and pytest. It is a plain mmdebstrap root of the apt variant, made
# from the machine's own mirror (boards_debian_sources trixie); run.sh runs
# a command in it through chroot.
#
# It lives in $BOOTCLOCK_BOARDS_CACHE (default /var/cache/bootclock-boards)
# as trixie-tools-KEY, KEY being a hash of this script and the candidate
# versions of the packages below; a new key builds a new root and removes
# the older ones. Needs root, mmdebstrap and apt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../boards/boards.sh"

# The tools, and what they need to run here: ssh for Ansible's connections,
# git for ansible-lint's view of a project, xz for the 6.12 kernels' modules.
trixie_tools_packages=(ansible-core ansible-lint yamllint shellcheck qemu-system-arm
                       device-tree-compiler python3 python3-pytest openssh-client git xz-utils
                       ca-certificates)

mkdir -p "$boards_cache"
exec 9>"$boards_cache/lock-trixie-tools"
flock 9

log() { echo "trixie tools root: $*" >&2; }

arch=$(dpkg --print-architecture)
mapfile -t apt_options < <(board_apt_options "$arch" trixie)
lists=$boards_cache/apt-$arch-trixie/lists
if [[ -z $(find "$lists" -maxdepth 1 -name '*Release' -cmin -60 2>/dev/null) ]]; then
    log "package lists"
    apt-get "${apt_options[@]}" -qq update >&2
fi
versions=$(for package in "${trixie_tools_packages[@]}"; do
    version=$(apt-cache "${apt_options[@]}" policy "$package" | sed -n 's/^ *Candidate: //p')
    [[ -n $version && $version != "(none)" ]] || { log "no candidate for $package"; exit 1; }
    echo "$package $version"
done)
key=$( { echo "$versions"; cat "$0"; } | sha256sum | cut -c1-16)
root_dir=$boards_cache/trixie-tools-$key

if [[ -f $root_dir/done ]]; then
    echo "$root_dir"
    exit 0
fi

log "building $root_dir (about 90 s)"
started=$SECONDS
rm -rf "$root_dir"
mkdir -p "$root_dir"
include=$(IFS=,; echo "${trixie_tools_packages[*]}")
if ! mmdebstrap --variant=apt --include="$include" trixie "$root_dir/root" \
        "$(boards_debian_sources trixie)" >"$root_dir/mmdebstrap.log" 2>&1; then
    tail -n 40 "$root_dir/mmdebstrap.log" >&2
    log "mmdebstrap failed (log: $root_dir/mmdebstrap.log)"
    exit 1
fi
echo "$versions" >"$root_dir/versions"
touch "$root_dir/done"
for old in "$boards_cache"/trixie-tools-*; do
    [[ $old == "$root_dir" ]] || rm -rf "$old"
done
log "built in $((SECONDS - started)) s: $(du -sh "$root_dir" | cut -f1)"
echo "$root_dir"
