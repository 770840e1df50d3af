#!/usr/bin/env bash
# ci-boards.sh: the emulated board lab (tests/boards): the arm64 package on an
# emulated Raspberry Pi 3 and the armhf package on an emulated Raspberry Pi 2
# and Raspberry Pi Zero (ARMv6), each through its scenarios, and bounded
# power-cut campaigns on the Pi 3 and the Zero (workflow preset boards, CTest
# label boards).
#
# Runs the packages in build/packages, which scripts/ci-packages.sh leaves
# behind; a missing one is built first (package-arm64 / package-armhf). The
# board roots are cached in /var/cache/bootclock-boards (BOOTCLOCK_BOARDS_CACHE).
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/need-packages.sh): QEMU, the FAT tools (dosfstools, mtools),
# fdisk (sfdisk), cpio and kmod (depmod, modprobe) on the host, and what
# building a missing package takes. The boards' own packages come from the
# Debian mirror. Without root or QEMU the tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/need-packages.sh cmake make g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabi \
    dpkg-dev git qemu-system-arm dosfstools mtools fdisk cpio kmod apt

version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
for arch in arm64 armhf; do
    if [[ ! -f build/packages/bootclock_${version}_$arch.deb ]]; then
        printf '\n=== Debian package for %s (missing)\n' "$arch"
        cmake --workflow --preset "package-$arch"
    fi
done

printf '\n=== emulated boards\n'
cmake --workflow --preset boards
