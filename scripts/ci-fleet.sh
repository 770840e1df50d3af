#!/usr/bin/env bash
# ci-fleet.sh [--all]: the Ansible role bootclock (ansible/) proven with this
# machine's Debian ansible on emulated Raspberry Pi boards that run Debian 12
# and are reached over SSH (tests/fleet/prove.sh): the Pi 3 with the arm64
# package and the Zero with the armel package, as .ci/run does; with --all
# the Pi 2 with the armhf package too.
#
# Runs the packages in build/packages, which scripts/ci-packages.sh leaves
# behind; a missing one is built first (package-arm64 / -armhf / -armel). The
# boards' Debian roots are built with mmdebstrap and cached in
# /var/cache/bootclock-boards (BOOTCLOCK_BOARDS_CACHE); the proof's files go
# to build/fleet.
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/need-packages.sh): QEMU, qemu-user-static, mmdebstrap and
# arch-test for the roots, ansible, the FAT and ext4 tools, and what building
# a missing package takes. The boards' own packages come from the Debian
# mirror.
set -euo pipefail
cd "$(dirname "$0")/.."

boards=pi3,pi0
case ${1:-} in
"") ;;
--all) boards=pi3,pi2,pi0 ;;
*) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

scripts/need-packages.sh cmake make g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabi \
    dpkg-dev git qemu-system-arm qemu-user-static mmdebstrap arch-test ansible dosfstools \
    mtools fdisk e2fsprogs cpio kmod openssh-client patch util-linux mount apt

version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
for arch in arm64 armhf armel; do
    if [[ ! -f build/packages/bootclock_${version}_$arch.deb ]]; then
        printf '\n=== Debian package for %s (missing)\n' "$arch"
        cmake --workflow --preset "package-$arch"
    fi
done

printf '\n=== the Ansible role on emulated boards running Debian (%s)\n' "$boards"
tests/fleet/prove.sh --boards "$boards"
