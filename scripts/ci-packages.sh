#!/usr/bin/env bash
# ci-packages.sh: build and test bootclock for the boards, and build and check
# the Debian packages.
#
# 1. The arm64 and armhf cross builds, their unit tests and end-to-end suite
#    run under qemu-user (workflow presets arm64 and armhf).
# 2. The three Debian packages (workflow presets package-amd64, package-arm64,
#    package-armhf) land in build/packages.
# 3. Each package is unpacked and checked (tests/packaging/check-package.sh).
# 4. The end-to-end suite runs once more with the very binary each package
#    ships (stripped, hardened), under qemu-user for the boards. For amd64 this
#    needs build/default, which the default workflow leaves behind; without it
#    that run is skipped.
#
# Needs the Debian packages that .ci/run installs; the end-to-end runs need
# root (they skip without it).
set -euo pipefail
cd "$(dirname "$0")/.."

# Builds and test runs use every core unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

section() { printf '\n=== %s\n' "$*"; }

for board in arm64 armhf; do
    section "cross build and tests for $board under qemu-user"
    cmake --workflow --preset "$board"
done

for arch in amd64 arm64 armhf; do
    section "Debian package for $arch"
    cmake --workflow --preset "package-$arch"
done

version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
for arch in amd64 arm64 armhf; do
    section "checking bootclock_${version}_${arch}.deb"
    tests/packaging/check-package.sh "build/packages/bootclock_${version}_${arch}.deb" "$arch"
done

for arch in amd64 arm64 armhf; do
    case $arch in
    amd64) preset=default ;;
    *) preset=$arch ;;
    esac
    if [[ ! -f build/$preset/CTestTestfile.cmake ]]; then
        section "end-to-end suite with the packaged $arch binary: skipped, build/$preset missing"
        continue
    fi
    section "end-to-end suite with the packaged $arch binary"
    unpacked=build/pkg-check/$arch
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    dpkg-deb --extract "build/packages/bootclock_${version}_${arch}.deb" "$unpacked"
    BOOTCLOCK_BIN=$PWD/$unpacked/usr/sbin/bootclock \
        ctest --preset "$preset" --label-regex '^e2e$'
done
