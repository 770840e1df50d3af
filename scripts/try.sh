#!/usr/bin/env bash
# try.sh [switches…]: see what bootclock does, without a Raspberry Pi.
#
# Installs the Debian packages it needs and the machine lacks
# (scripts/need-packages.sh), builds bootclock if needed and runs it once with
# "--debug" and the given switches on a simulated Raspberry Pi 4: a private
# mount namespace in which /proc/device-tree/model names the board and a
# read-only tmpfs boot partition at /boot/firmware holds a sample config.txt
# of Raspberry Pi OS (tests/e2e/fixtures/config-rpios.txt). Prints the debug
# trace, bootclock's exit status, the partition's mount state afterwards and a
# unified diff of config.txt before and after; exits with bootclock's status.
# The machine's own /boot and /proc are never touched.
#
# The build is the test command's (build/default) when that one is configured,
# and otherwise one of bootclock alone in build/try, which needs no test
# libraries.
#
# Needs root (packages, mount namespaces and mounts). On a real board the
# command is
#   sudo bootclock [switches…]
#
# BOOTCLOCK_BIN=path/to/bootclock runs that binary instead of building one.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ $EUID -ne 0 ]]; then
    echo "try.sh: needs root: it builds a simulated board with mounts in a private mount namespace." >&2
    echo "try.sh: run it as root, e.g.: sudo $0 $*" >&2
    exit 1
fi

binary=${BOOTCLOCK_BIN-}
# The simulated board needs unshare, setpriv, findmnt and mount; the report
# needs cmp and diff.
packages=(util-linux mount diffutils)
if [[ -z $binary ]]; then
    packages+=(cmake make g++)
fi
"$repo/scripts/need-packages.sh" "${packages[@]}"

if [[ -z $binary ]]; then
    cd "$repo"
    build=build/default
    [[ -f $build/CMakeCache.txt ]] || build=build/try
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    echo "try.sh: building bootclock ($build) ..." >&2
    if { [[ -f $build/CMakeCache.txt ]] ||
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DBOOTCLOCK_BUILD_TESTS=OFF -DBOOTCLOCK_BUILD_BENCH=OFF; } >"$log" 2>&1 &&
        cmake --build "$build" --target bootclock --parallel "$(nproc)" >>"$log" 2>&1; then
        binary=$repo/$build/bootclock
    else
        cat "$log" >&2
        echo "try.sh: the build of bootclock in $repo/$build failed (its output is above)" >&2
        exit 1
    fi
fi

out=$(mktemp -d)
trap 'rm -rf "$out" ${log:+"$log"}' EXIT
board_status=0
BOOTCLOCK_BIN=$binary BOARD_LAUNCHER="" BOARD_PATH="" BOARD_BIND="" \
    "$repo/tests/e2e/board.sh" --out "$out" \
    --model "Raspberry Pi 4 Model B Rev 1.5" \
    --partition /boot/firmware --mode ro \
    --config "$repo/tests/e2e/fixtures/config-rpios.txt" \
    -- --debug "$@" || board_status=$?
if [[ $board_status -ne 0 ]]; then
    echo "try.sh: could not run bootclock on the simulated board (status $board_status)" >&2
    exit 1
fi

echo "\$ bootclock --debug $*"
echo "  (simulated Raspberry Pi 4 Model B, read-only boot partition at /boot/firmware)"
cat "$out/stdout"
if [[ -s $out/stderr ]]; then
    echo "standard error:"
    cat "$out/stderr"
fi
status=$(<"$out/status")
echo "exit status: $status"
echo "/boot/firmware afterwards: $(<"$out/mount-state")"
after=$out/config-after
[[ -e $after ]] || after=/dev/null
if cmp -s "$out/config-before" "$after"; then
    echo "config.txt unchanged"
else
    diff -u --label "config.txt before" --label "config.txt after" \
        "$out/config-before" "$after" || true
fi
exit "$status"
