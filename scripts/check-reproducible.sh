#!/usr/bin/env bash
# check-reproducible.sh: build the amd64 Debian package twice from this
# checkout and require the two .deb files to be byte for byte the same.
#
# The two builds differ in what must not change the package: the build
# directory (its path and the path's length), the umask, the time zone, the
# locale and the time of day. SOURCE_DATE_EPOCH is removed from the
# environment, so the package takes its time stamp from the sources (the
# last commit) as a plain build does. On a difference diffoscope, where
# installed, says what differs, and the script exits 1.
#
# Usage: scripts/check-reproducible.sh [PACKAGE.deb...]
#   Packages given (amd64 ones built from this checkout elsewhere, e.g. by the
#   package-amd64 preset) must be the same bytes as well.
#
# Needs what the package-amd64 preset needs (cmake, g++, dpkg-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

work=$PWD/build/reproducible
rm -rf "$work"
mkdir -p "$work"
unset SOURCE_DATE_EPOCH
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

build_package() { # build_package DIR: configure, build and package into DIR/packages
    local dir=$1
    echo "building the amd64 package in $dir (umask $(umask), TZ=$TZ, LC_ALL=$LC_ALL)"
    if ! { cmake --preset package-amd64 -B "$dir" &&
        cmake --build "$dir" &&
        (cd "$dir" && cpack -G DEB -B "$dir/packages"); } >"$dir.log" 2>&1; then
        cat "$dir.log"
        echo "FAIL: the build in $dir failed" >&2
        exit 1
    fi
}

(umask 022 && TZ=UTC LC_ALL=C.UTF-8 build_package "$work/one")
(umask 077 && TZ=Pacific/Kiritimati LC_ALL=C build_package "$work/a-second-build-directory")

same_bytes() { # same_bytes FIRST OTHER: cmp, and on a difference what differs
    if cmp "$1" "$2"; then
        echo "ok: $2 is $1, byte for byte"
        return 0
    fi
    echo "FAIL: $2 differs from $1" >&2
    if command -v diffoscope >/dev/null; then
        diffoscope --text - "$1" "$2" || true
    else
        echo "(install diffoscope-minimal to see what differs)" >&2
    fi
    return 1
}

first=$(echo "$work"/one/packages/*.deb)
status=0
for other in "$work"/a-second-build-directory/packages/*.deb "$@"; do
    same_bytes "$first" "$other" || status=1
done
if ((status == 0)); then
    echo "ok: every build gives the same $(basename "$first"), sha256 $(sha256sum <"$first" | cut -d' ' -f1)"
fi
exit "$status"
