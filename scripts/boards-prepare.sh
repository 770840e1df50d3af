#!/usr/bin/env bash
# boards-prepare.sh: what the emulated board lab (tests/boards) needs on this
# machine before it runs: the Debian packages it uses and the machine lacks
# (scripts/need-packages.sh), and the bootclock packages in build/packages
# that are missing (package-arm64 / package-armhf). Run by
# scripts/ci-boards.sh and scripts/boards-long.sh.
#
# Host packages: QEMU, the FAT tools (dosfstools, mtools), fdisk (sfdisk),
# cpio and kmod (depmod, modprobe), xz-utils (the 6.12 kernels' modules),
# mmdebstrap (the Debian 13 tools root, whose QEMU 10 runs the Pi 4 and
# whose fdtput edits its device tree), Debian's python3 (the crash-state
# replay and the model of bootclock's text) with python3-pytest (the fsck
# classifier's test), and what building a missing package takes. The boards' own
# packages come from the Debian mirror when the lab builds their roots.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/need-packages.sh cmake make g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabi \
    dpkg-dev git qemu-system-arm dosfstools mtools fdisk cpio kmod xz-utils mmdebstrap apt python3 \
    python3-pytest

version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
for arch in arm64 armhf; do
    if [[ ! -f build/packages/bootclock_${version}_$arch.deb ]]; then
        printf '\n=== Debian package for %s (missing)\n' "$arch"
        cmake --workflow --preset "package-$arch"
    fi
done
