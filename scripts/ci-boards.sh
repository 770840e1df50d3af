#!/usr/bin/env bash
# ci-boards.sh: the emulated board lab (tests/boards): the arm64 package on an
# emulated Raspberry Pi 3 and the armhf package on an emulated Raspberry Pi 2,
# each through its scenarios, and a bounded power-cut campaign on the Pi 3
# (workflow preset boards, CTest label boards).
#
# Runs the packages in build/packages, which scripts/ci-packages.sh leaves
# behind; a missing one is built first (package-arm64 / package-armhf). The
# board roots are cached in /var/cache/bootclock-boards (BOOTCLOCK_BOARDS_CACHE).
#
# Needs root and the Debian packages qemu-system-arm, dosfstools, mtools,
# fdisk, cpio and kmod on the host (.ci/run installs them), and the Debian
# mirror for the boards' own packages; without root or QEMU the tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
for arch in arm64 armhf; do
    if [[ ! -f build/packages/bootclock_${version}_$arch.deb ]]; then
        printf '\n=== Debian package for %s (missing)\n' "$arch"
        cmake --workflow --preset "package-$arch"
    fi
done

printf '\n=== emulated boards\n'
cmake --workflow --preset boards
