#!/usr/bin/env bash
# build-root.sh RELEASE: make the tools root of Debian RELEASE (trixie:
# Debian 13; sid: Debian unstable), or reuse the cached one, and print its
# directory.
#
# Each root holds the tools the labs take from a newer Debian than this
# Debian 12 machine's, with what ansible-test's sanity tests and unit tests
# take from Debian (tests/collection/sanity.py), ssh for Ansible's
# connections and git for ansible-lint's and ansible-test's view of a
# project:
#   trixie  ansible-core 2.19 (the second controller of the fleet lab),
#           ansible-lint, yamllint and shellcheck (the lint of the collection
#           and of every shell script), QEMU 10 (its raspi4b machine emulates
#           the Pi 4), dtc and pytest; xz for the 6.12 kernels' modules.
#   sid     ansible-core 2.22 with Python 3.14 (the third controller).
# It is a plain mmdebstrap root of the apt variant, made from the machine's
# own mirror (boards_debian_sources); run.sh runs a command in it through
# chroot. Debian unstable's Release files are past their Valid-Until date on
# the mirror here: its apt state and the root's apt do not check that date.
#
# It lives in $BOOTCLOCK_BOARDS_CACHE (default /var/cache/bootclock-boards)
# as RELEASE-tools-KEY, KEY being a hash of this script, ../boards/roots.sh
# (the steps the labs' root builders share: the private apt state, whose
# lists are refreshed at most once an hour, the key, the cache) and the
# candidate versions of the root's packages; a new key builds a new root and
# removes the older ones. Needs root, mmdebstrap and apt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../boards/roots.sh"

# What ansible-test sanity and units run with, from Debian: the linters and
# libraries the tests import, pytest's plugins, and venv for the test's
# virtual environments.
sanity_packages=(python3-venv python3-pytest python3-pytest-xdist python3-pytest-mock python3-mock
                 python3-yaml python3-jinja2 python3-voluptuous pylint pycodestyle yamllint
                 shellcheck)
release=${1:-}
case $release in
trixie)
    packages=(ansible-core ansible-lint qemu-system-arm device-tree-compiler python3 openssh-client
              git xz-utils ca-certificates "${sanity_packages[@]}")
    ;;
sid)
    packages=(ansible-core python3 openssh-client git ca-certificates "${sanity_packages[@]}")
    ;;
*)
    echo "usage: $0 trixie|sid" >&2
    exit 2
    ;;
esac

mkdir -p "$boards_cache"
exec 9>"$boards_cache/lock-$release-tools"
flock 9

roots_label="$release tools root"
roots_apt "$(dpkg --print-architecture)" "$release"
roots_candidates "${packages[@]}"
key=$(roots_key "$roots_versions" "$0")
# A cached root is printed without a word: run.sh asks for it whenever its
# root directory is not given, and its callers read what its command prints.
if roots_built "$boards_cache/$release-tools" "$key" all; then
    echo "$roots_dir"
    exit 0
fi

roots_start
roots_mmdebstrap "$roots_dir/mmdebstrap.log" --variant=apt "${roots_aptopts[@]}" \
    --include="$(IFS=,; echo "${packages[*]}")" "$release" "$roots_dir/root" \
    "$(boards_debian_sources "$release")"
roots_done
