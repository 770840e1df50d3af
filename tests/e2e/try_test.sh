#!/usr/bin/env bash
# Checks scripts/try.sh (given as $1) as the README's first command: as root,
# "--extreme" shows the trace, the status and the diff that adds the extreme
# block, "--singlecore" the core lines; as nobody it refuses with a clear
# message. BOOTCLOCK_BIN is set by CTest, so nothing is built here.
set -uo pipefail
try=$1

if [[ $EUID -ne 0 ]]; then
    echo "SKIP: try.sh needs root (running as uid $EUID)"
    exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: cannot create a private mount namespace"
    exit 77
fi

failed=0
check() {
    local what=$1 text=$2 line=$3
    if ! grep -qxF -- "$line" <<<"$text"; then
        echo "FAIL: $what lacks the line: $line"
        failed=1
    fi
}

# try_run ARGUMENT LINE...: try.sh ARGUMENT succeeds and its output has every LINE.
try_run() {
    local argument=$1 output status line
    shift
    output=$("$try" "$argument" 2>&1)
    status=$?
    echo "$output"
    if [[ $status -ne 0 ]]; then
        echo "FAIL: try.sh $argument exited with status $status"
        failed=1
    fi
    for line in "$@"; do
        check "try.sh $argument" "$output" "$line"
    done
}

try_run --extreme 'DEBUG: Remounting /boot/firmware as read-write' \
    'DEBUG: Script completed successfully' 'exit status: 0' \
    '/boot/firmware afterwards: ro' '+++ config.txt after' '+#UC8776832' \
    '+arm_freq=400' '+over_voltage=-4' '+mm_update=2'

# The simulated board is a Raspberry Pi 4 Model B Rev 1.5: four cores, so
# "--singlecore" adds the core lines.
try_run --singlecore 'DEBUG: Setting up single-core mode (disabling 3 cores)' 'exit status: 0' \
    '+# Core configuration' '+arm_control=0x1' '+mm_update=1'

# nobody may not be able to reach the clone (root's home is private), so it
# runs a copy placed where anyone can read it, from the root directory.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
chmod 755 "$copy"
mkdir "$copy/scripts"
cp "$try" "$copy/scripts/try.sh"
output=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$copy/scripts/try.sh" --extreme 2>&1)
status=$?
if [[ $status -eq 0 ]] || ! grep -q 'try.sh: needs root' <<<"$output"; then
    echo "FAIL: try.sh as nobody should refuse with 'needs root'; got status $status: $output"
    failed=1
fi
exit $failed
