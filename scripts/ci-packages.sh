#!/usr/bin/env bash
# ci-packages.sh: build and check the Debian packages, and test bootclock for
# the boards under qemu-user with the very binaries the packages ship.
#
# 1. The four Debian packages (workflow presets package-amd64, package-arm64,
#    package-armhf, package-armel) land in build/packages.
# 2. Each package is unpacked and checked (tests/packaging/check-package.sh);
#    the armel package must ship the armhf package's binary, byte for byte;
#    and the amd64 package is built twice more in two other build directories
#    (scripts/check-reproducible.sh): all three must be the same bytes.
# 3. The arm64 and armhf cross builds run their unit tests and end-to-end
#    suite under qemu-user (workflow presets arm64 and armhf); the end-to-end
#    suite runs the binaries unpacked from the package (stripped, hardened), so
#    what is shipped is what is tested. The armhf run is on the ARM1176
#    (ARMv6) of the Pi 1 and Zero; the unit tests and the end-to-end cases of
#    the settings work run again on a Cortex-A7 (ARMv7) and an ARMv8 core in
#    32-bit state (test presets armhf-cortex-a7 and armhf-armv8).
# 4. The Ansible collection bootclock.rpi (workflow preset package-collection)
#    lands in build/packages as bootclock-rpi-VERSION.tar.gz and is checked
#    (tests/packaging/check-collection.sh): the package's version in its
#    MANIFEST.json, exactly the collection's files, an install with
#    ansible-galaxy.
# 5. The end-to-end suite runs with the packaged amd64 binary too. That needs
#    build/default, which the default workflow leaves behind; without it this
#    run is skipped.
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/need-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The builds: cmake, make, g++ and the cross compilers, GoogleTest's sources
# for the cross builds, dpkg-dev for the packages. The package checks: file,
# binutils (readelf), gzip, groff-base, man-db and bsdextrautils (col) for the
# manual page, lintian, and qemu-user for the board binaries, which the
# end-to-end suites run on simulated boards (util-linux, mount). git dates the
# packages (SOURCE_DATE_EPOCH); diffoscope-minimal explains a package that
# does not build reproducibly. ansible-core builds and installs the Ansible
# collection, python3 reads its manifest.
scripts/need-packages.sh cmake make g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabi \
    googletest dpkg-dev file binutils gzip groff-base man-db bsdextrautils lintian \
    qemu-user util-linux mount diffutils git diffoscope-minimal ansible-core python3

# Builds and test runs use every core unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

section() { printf '\n=== %s\n' "$*"; }

version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
package() { echo "build/packages/bootclock_${version}_$1.deb"; }
packaged_binary() { echo "$PWD/build/pkg-check/$1/usr/sbin/${2:-bootclock}"; }

for arch in amd64 arm64 armhf armel; do
    section "Debian package for $arch"
    cmake --workflow --preset "package-$arch"
done

for arch in amd64 arm64 armhf armel; do
    section "checking $(package "$arch")"
    tests/packaging/check-package.sh "$(package "$arch")" "$arch"
    rm -rf "build/pkg-check/$arch"
    mkdir -p "build/pkg-check/$arch"
    dpkg-deb --extract "$(package "$arch")" "build/pkg-check/$arch"
done

section "the armel package's binaries are the armhf package's"
for program in bootclock bootclock-plan; do
    cmp "$(packaged_binary armhf "$program")" "$(packaged_binary armel "$program")"
    echo "ok: $program: the same $(stat -c %s "$(packaged_binary armel "$program")") bytes"
done

section "Ansible collection bootclock.rpi"
cmake --workflow --preset package-collection
tests/packaging/check-collection.sh "build/packages/bootclock-rpi-$version.tar.gz"

section "reproducible package: the amd64 package built twice more"
scripts/check-reproducible.sh "$(package amd64)"

for board in arm64 armhf; do
    section "cross build for $board, tests under qemu-user with the packaged binary"
    BOOTCLOCK_BIN=$(packaged_binary "$board") BOOTCLOCK_PLAN_BIN=$(packaged_binary "$board" bootclock-plan) \
        cmake --workflow --preset "$board"
done

for preset in armhf-cortex-a7 armhf-armv8; do
    section "armhf tests on a later processor ($preset) with the packaged binary"
    BOOTCLOCK_BIN=$(packaged_binary armhf) BOOTCLOCK_PLAN_BIN=$(packaged_binary armhf bootclock-plan) \
        ctest --preset "$preset"
done

if [[ -f build/default/CTestTestfile.cmake ]]; then
    section "end-to-end suite with the packaged amd64 binary"
    BOOTCLOCK_BIN=$(packaged_binary amd64) BOOTCLOCK_PLAN_BIN=$(packaged_binary amd64 bootclock-plan) \
        ctest --preset default --label-regex '^e2e$'
else
    section "end-to-end suite with the packaged amd64 binary: skipped, build/default missing"
fi
