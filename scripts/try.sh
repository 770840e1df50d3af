#!/usr/bin/env bash
# try.sh [switches…]: see what bootclock does, without a Raspberry Pi.
#
# Builds bootclock if needed (CMake preset "default", into build/default) and
# runs it once with "--debug" and the given switches on a simulated Raspberry
# Pi 4: a private mount namespace in which /proc/device-tree/model names the
# board and a read-only tmpfs boot partition at /boot/firmware holds a sample
# config.txt of Raspberry Pi OS (tests/e2e/fixtures/config-rpios.txt). Prints
# the debug trace, bootclock's exit status, the partition's mount state
# afterwards and a unified diff of config.txt before and after; exits with
# bootclock's status. The machine's own /boot and /proc are never touched.
#
# Needs root (mount namespaces and mounts). On a real board the command is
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
if [[ -z $binary ]]; then
    cd "$repo"
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    echo "try.sh: building bootclock (cmake preset default, build/default) ..." >&2
    if { [[ -f build/default/CMakeCache.txt ]] || cmake --preset default; } >"$log" 2>&1 &&
        cmake --build --preset default --target bootclock >>"$log" 2>&1; then
        binary=$repo/build/default/bootclock
    else
        cat "$log" >&2
        echo "try.sh: the build failed (the packages that .ci/run installs are needed)" >&2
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
