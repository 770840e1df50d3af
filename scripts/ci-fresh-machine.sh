#!/usr/bin/env bash
# ci-fresh-machine.sh [--try-only TEST_LOG]: the README's two commands, each
# on its own, on fresh Debian 12 machines.
#
# Builds a fresh Debian 12 root (mmdebstrap --variant=apt bookworm) and, on
# each of two copies of it, clones the commit under test (this repository's
# HEAD; uncommitted changes are not part of it) to /root/bootclock and runs
# there, as root, each command in a new login shell:
#   fresh root 1:  scripts/try.sh --extreme
#   fresh root 2:  scripts/test.sh, then scripts/try.sh --extreme
# With --try-only TEST_LOG, only the first, and TEST_LOG, the output of the
# test command run on this machine, is checked as the second root's would
# be: .ci/run runs the test command first on the CI machine, itself a fresh
# one.
# Every command must succeed, and the test command's suite must have run its
# end-to-end cases, none skipped. For each command it prints how long it took
# and the first and last lines it printed; the whole output of each step is
# kept in build/fresh-machine/.
#
# Each root lives in a private mount and pid namespace of its own, in which
# it is a mount point (bound onto itself: unshare --propagation private needs
# that inside) with /proc, /dev, /sys and a tmpfs /tmp mounted in it; all of
# these go away with the namespace. The roots lie in a directory under
# TMPDIR (default /var/tmp) that is deleted at the end, also on failure.
#
# Needs root and the Debian mirror (each root installs its packages from it);
# installs mmdebstrap and git first when they are missing.
set -euo pipefail

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/${BASH_SOURCE[0]##*/}
repo=${self%/scripts/*}

try_command="scripts/try.sh --extreme"
test_command="scripts/test.sh"

# Microseconds since the epoch.
now() {
    local t=$EPOCHREALTIME
    echo $((${t/./}))
}
seconds() { # MICROSECONDS
    printf '%d.%d s' $(($1 / 1000000)) $(($1 % 1000000 / 100000))
}

# The test command ran every test, the end-to-end cases among them.
check_test_log() { # LOG
    local log=$1 e2e
    if grep -q '^The following tests did not run:' "$log"; then
        echo "  FAIL: tests were skipped:"
        sed -n '/^The following tests did not run:/,/^$/p' "$log" | sed 's/^/    /'
        return 1
    fi
    e2e=$(sed -n 's/^e2e *=.*(\([0-9]*\) tests\{0,1\})$/\1/p' "$log")
    if [[ -z $e2e || $e2e -eq 0 ]]; then
        echo "  FAIL: no end-to-end case ran (no e2e line in ctest's label summary)"
        return 1
    fi
    echo "  end-to-end cases run: $e2e, none skipped"
}

# In a namespace of its own: bootstrap the root.
bootstrap() { # ROOT LOG
    mmdebstrap --variant=apt bookworm "$1" >"$2" 2>&1
}

# In a namespace of its own: clone, mount, run the two commands.
run_in_root() { # COMMIT ROOT LOGS NUMBER COMMAND1 COMMAND2
    local commit=$1 root=$2 logs=$3 number=$4
    shift 4
    local start status failed=0 command log name first last
    git clone --quiet "$repo" "$root/root/bootclock"
    git -C "$root/root/bootclock" checkout --quiet --detach "$commit"
    # The machine's name servers, so that apt reaches the mirror; the file
    # may be a link in the root, which must not lead back into this machine.
    rm -f "$root/etc/resolv.conf"
    cat /etc/resolv.conf >"$root/etc/resolv.conf"

    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"

    for command in "$@"; do
        name=${command%% *}
        name=${name##*/}
        log=$logs/${name%.sh}.log
        start=$(now)
        status=0
        chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
            TERM=dumb /bin/bash -l -c "cd /root/bootclock && $command" \
            </dev/null >"$log" 2>&1 || status=$?
        first=$(head -n 1 "$log")
        last=$(tail -n 1 "$log")
        echo "fresh root $number: $command: status $status after $(seconds $(($(now) - start)))"
        echo "  first line: $first"
        echo "  last line:  $last"
        if [[ $status -ne 0 ]]; then
            echo "  FAIL: the end of its output ($log):"
            tail -n 40 "$log" | sed 's/^/    /'
            failed=1
        elif [[ $command == "$test_command" ]]; then
            check_test_log "$log" || failed=1
        fi
    done
    return $failed
}

orders=("$try_command" "$test_command|$try_command")
case ${1-} in
--try-only)
    [[ $# -eq 2 ]] || { echo "usage: $0 [--try-only TEST_LOG]" >&2; exit 2; }
    echo "ci-fresh-machine.sh: the test command's output on this machine ($2):"
    check_test_log "$2" || exit 1
    orders=("$try_command")
    shift 2
    ;;
--bootstrap | --run)
    mode=${1#--}
    shift
    if [[ $mode == run ]]; then run_in_root "$@"; else bootstrap "$@"; fi
    exit
    ;;
esac
# A private mount and pid namespace: whatever is mounted or started in it
# ends with it.
in_namespace() {
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
        "$BASH" "$self" "$@"
}

if [[ $EUID -ne 0 ]]; then
    echo "ci-fresh-machine.sh: needs root: it builds Debian roots and mounts in private namespaces." >&2
    exit 1
fi
"$repo/scripts/need-packages.sh" mmdebstrap git util-linux mount
commit=$(git -C "$repo" rev-parse HEAD)
echo "ci-fresh-machine.sh: commit $commit on fresh Debian 12 roots"

logs=$repo/build/fresh-machine
rm -rf "$logs"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/bootclock-fresh.XXXXXX")
chmod 755 "$work" # apt downloads as the user _apt
# Everything was mounted inside the namespaces and went with them; should a
# mount have stayed behind anyway, it is taken down before anything under it
# is deleted, and rm never crosses into another file system.
cleanup() {
    local target
    while read -r target; do
        if [[ $target == "$work"/* ]]; then
            umount --lazy "$target" || true
        fi
    done < <(findmnt -rn -o TARGET | sort -r)
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

started=$(now)
mkdir -p "$logs"
if ! in_namespace --bootstrap "$work/fresh" "$logs/mmdebstrap.log"; then
    echo "ci-fresh-machine.sh: mmdebstrap failed; the end of its output ($logs/mmdebstrap.log):"
    tail -n 30 "$logs/mmdebstrap.log"
    exit 1
fi
echo "mmdebstrap --variant=apt bookworm took $(seconds $(($(now) - started)))"

failed=0
number=0
for order in "${orders[@]}"; do
    number=$((number + 1))
    mkdir -p "$logs/root$number"
    cp -a "$work/fresh" "$work/root$number"
    IFS='|' read -r -a commands <<<"$order"
    in_namespace --run "$commit" "$work/root$number" "$logs/root$number" "$number" \
        "${commands[@]}" || failed=1
    rm -rf --one-file-system "$work/root$number"
done
if [[ $failed -ne 0 ]]; then
    echo "ci-fresh-machine.sh: FAILED after $(seconds $(($(now) - started))) (the whole output of each step is in $logs)"
    exit 1
fi
echo "ci-fresh-machine.sh: passed on fresh Debian 12 roots ($(seconds $(($(now) - started))))"
