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
# as trixie-tools-KEY, KEY being a hash of this script, ../boards/roots.sh
# (the steps the labs' root builders share: the private apt state, whose
# lists are refreshed at most once an hour, the key, the cache) and the
# candidate versions of the packages below; a new key builds a new root and
# removes the older ones. Needs root, mmdebstrap and apt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../boards/roots.sh"

# The tools, and what they need to run here: ssh for Ansible's connections,
# git for ansible-lint's view of a project, xz for the 6.12 kernels' modules.
trixie_tools_packages=(ansible-core ansible-lint yamllint shellcheck qemu-system-arm
                       device-tree-compiler python3 python3-pytest openssh-client git xz-utils
                       ca-certificates)

mkdir -p "$boards_cache"
exec 9>"$boards_cache/lock-trixie-tools"
flock 9

roots_label="trixie tools root"
roots_apt "$(dpkg --print-architecture)" trixie
roots_candidates "${trixie_tools_packages[@]}"
key=$(roots_key "$roots_versions" "$0")
# A cached root is printed without a word: run.sh asks for it whenever
# TRIXIE_ROOT_DIR is not set, and its callers read what its command prints.
if roots_built "$boards_cache/trixie-tools" "$key" all; then
    echo "$roots_dir"
    exit 0
fi

roots_start
roots_mmdebstrap "$roots_dir/mmdebstrap.log" --variant=apt \
    --include="$(IFS=,; echo "${trixie_tools_packages[*]}")" trixie "$roots_dir/root" \
    "$(boards_debian_sources trixie)"
roots_done
