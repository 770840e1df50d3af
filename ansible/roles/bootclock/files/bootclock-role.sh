#!/bin/sh
# bootclock-role.sh: the board side of the Ansible role bootclock. Run as
# root on the board by the role's tasks (ansible.builtin.script), so that the
# board needs nothing but a POSIX shell, coreutils and util-linux for them.
#
#   state                  one line of JSON: the board's dpkg architecture,
#                          the installed bootclock version ("" if none), the
#                          boot directory and its mount state (rw, ro, or ""
#                          when it is no mount point)
#   tempdir                make a temporary directory, print its path
#   cleanup DIR            remove a directory tempdir made
#   install DEB            install the package file DEB (apt-get, which may
#                          downgrade), then delete DEB
#   unpack DEB DIR         unpack DEB into DIR (dpkg-deb -x), for a dry run
#                          with a bootclock that is not installed
#   remove [--check]       remove the bootclock package (with --check: say
#                          so and do nothing)
#   plan BINARY SWITCH...  what bootclock BINARY with the switches would
#                          write: a dry run in a private mount namespace over
#                          a copy of config.txt; one line of JSON (below)
#   apply BINARY SWITCH... run bootclock BINARY --debug with the switches on
#                          the boot partition; print its trace; leave the
#                          partition mounted read-write if it was before
#
# The boot directory is bootclock's: the first of /boot/firmware, /boot and
# /boot/efi that holds a config.txt.
#
# plan's JSON: boot (the boot directory), changes (true when config.txt
# would change in more than the timestamp lines of bootclock's blocks and
# empty lines; which lines those are, two more dry runs with clocks in time
# zones twelve hours apart show: see holds), draw (true when a random draw,
# --lotto, decides what the run writes), before and after (config.txt now
# and as the dry run left it, base64), trace (the dry run's --debug trace,
# base64).
#
# With --lotto the dry run's draw is one of many. A draw changes nothing the
# role cares about where config.txt already holds what some draw leaves: a
# lotto record (bootclock then only refreshes its timestamp), or the block
# of a winning draw (with or without the core lines the draw may add). plan
# then reports no change, so that a board draws once.
#
# Exit status: 0; bootclock's status when the dry run or the run failed
# (plan and apply then print its trace, not JSON); 1 for any other failure,
# with a message; 2 for a usage error.
set -u

fail() {
    echo "bootclock-role: $*"
    exit 1
}

# boot_dir: bootclock's boot directory, or nothing.
boot_dir() {
    for dir in /boot/firmware /boot /boot/efi; do
        if [ -e "$dir/config.txt" ]; then
            echo "$dir"
            return 0
        fi
    done
    return 1
}

# mount_state DIR: rw or ro, the state of the file system mounted at DIR;
# nothing when DIR is no mount point.
mount_state() {
    findmnt --noheadings --output OPTIONS --mountpoint "$1" 2>/dev/null | tail -n 1 |
        tr ',' '\n' | grep -x -m 1 -E 'rw|ro'
}

# b64 FILE: the file's bytes in base64, on one line.
b64() {
    base64 -w 0 "$1"
}

state() {
    arch=$(dpkg --print-architecture) || fail "dpkg --print-architecture failed"
    version=$(dpkg-query --showformat='${db:Status-Status} ${Version}' --show bootclock 2>/dev/null |
        sed -n 's/^installed //p')
    boot=$(boot_dir) || boot=""
    mount=""
    [ -z "$boot" ] || mount=$(mount_state "$boot")
    printf '{"arch": "%s", "version": "%s", "boot": "%s", "mount": "%s"}\n' \
        "$arch" "$version" "$boot" "$mount"
}

# A temporary directory of this script's: only such a one is removed.
tempdir_pattern='/tmp/bootclock-role.??????????'

tempdir() {
    mktemp -d /tmp/bootclock-role.XXXXXXXXXX || fail "mktemp failed"
}

cleanup() {
    # shellcheck disable=SC2254 # the pattern is meant to match
    case $1 in
    $tempdir_pattern) rm -rf "$1" ;;
    *) fail "not a directory of bootclock-role.sh tempdir: $1" ;;
    esac
}

install_package() {
    deb=$1
    log=$(mktemp) || fail "mktemp failed"
    if ! DEBIAN_FRONTEND=noninteractive apt-get install --yes --no-install-recommends \
        --allow-downgrades -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0 "$deb" >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        fail "apt-get install $deb failed"
    fi
    rm -f "$log" "$deb"
}

remove_package() {
    if [ "${1:-}" = --check ]; then
        echo "bootclock would be removed"
        return 0
    fi
    DEBIAN_FRONTEND=noninteractive apt-get remove --yes -o DPkg::Lock::Timeout=300 \
        -o Dpkg::Use-Pty=0 bootclock || fail "apt-get remove bootclock failed"
}

# The clocks of the dry runs that tell which lines of a text carry the time
# of the run: two time zones twelve hours apart, so that every timestamp
# bootclock writes (its local time) differs between them at any time of day.
zone_a=UTC0
zone_b='<+12>-12'

# dry_run ZONE OUT SWITCH...: bootclock with the switches, in a private mount
# namespace where a tmpfs holding a copy of config.txt ($work/before) takes
# the place of the boot partition, which stays untouched: its mount is
# detached in that namespace only. With a ZONE, bootclock's clock reads the
# time there (TZ); with "", the board's. The text it leaves goes to OUT, its
# --debug trace (and standard error) to OUT.trace, its exit status to
# OUT.status.
dry_run() {
    zone=$1 out=$2
    shift 2
    # shellcheck disable=SC2016 # the inner shell expands them
    unshare --mount --propagation private /bin/sh -c '
        set -e
        boot=$1 before=$2 binary=$3 out=$4 zone=$5
        shift 5
        if mountpoint -q "$boot"; then
            umount --lazy "$boot"
        fi
        mount -t tmpfs -o mode=0755,size=16m bootclock-dry-run "$boot"
        [ "$(stat -f -c %T "$boot")" = tmpfs ]
        cp "$before" "$boot/config.txt"
        if [ -n "$zone" ]; then
            TZ=$zone
            export TZ
        fi
        status=0
        "$binary" --debug "$@" </dev/null >"$out.trace" 2>&1 || status=$?
        echo "$status" >"$out.status"
        cp "$boot/config.txt" "$out" 2>/dev/null || :
    ' dry-run "$boot" "$work/before" "$binary" "$out" "$zone" "$@" >"$out.setup" 2>&1 ||
        fail "cannot make the dry run's boot directory over $boot: $(cat "$out.setup")"
    status=$(cat "$out.status")
    if [ "$status" -ne 0 ]; then
        echo "bootclock --debug $* failed with exit status $status (dry run over a copy of $boot/config.txt); its trace:"
        cat "$out.trace"
        exit "$status"
    fi
    [ -f "$out" ] || fail "the dry run left no config.txt"
}

# holds OUT SWITCH...: true when config.txt ($work/before) already holds what
# bootclock with the switches writes, but for the times it writes and empty
# lines. bootclock itself shows which lines carry the time: two dry runs
# (OUT.a, OUT.b) with clocks twelve hours apart write the same lines but for
# digits in those. Where they differ, config.txt must have a line of that
# shape (digits of its own where they have digits), everywhere else the same
# line. Two runs whose random draws went different ways differ in more than
# digits: config.txt then holds neither.
holds() {
    # Not "out": dry_run sets that (a POSIX shell has no local variables).
    twins=$1
    shift
    dry_run "$zone_a" "$twins.a" "$@"
    dry_run "$zone_b" "$twins.b" "$@"
    awk '
        function shape(line) { gsub(/[0-9]/, "0", line); return line }
        $0 == "" { next }
        { f = FILENAME == ARGV[1] ? 1 : FILENAME == ARGV[2] ? 2 : 3; line[f, ++n[f]] = $0 }
        END {
            if (n[1] != n[2] || n[2] != n[3]) exit 1
            for (i = 1; i <= n[2]; i++) {
                have = line[1, i]; a = line[2, i]; b = line[3, i]
                if (a == b && have != a) exit 1
                if (a != b && (shape(a) != shape(b) || shape(have) != shape(a))) exit 1
            }
        }' "$work/before" "$twins.a" "$twins.b"
}

plan() {
    binary=$1
    shift
    [ -x "$binary" ] || fail "no bootclock at $binary"
    boot=$(boot_dir) || fail "no config.txt in /boot/firmware, /boot or /boot/efi"
    work=$(mktemp -d) || fail "mktemp failed"
    trap 'rm -rf "$work"' EXIT
    cp "$boot/config.txt" "$work/before" || fail "cannot read $boot/config.txt"

    lotto=false singlecore=false
    for switch; do
        case $switch in
        --lotto) lotto=true ;;
        --singlecore) singlecore=true ;;
        esac
    done

    # What the run writes, on the board's clock, for the diff.
    dry_run "" "$work/after" "$@"
    changes=true
    holds "$work/run" "$@" && changes=false
    if $changes && $lotto; then
        # What a winning draw writes: the switches without --lotto and
        # --force, and with --singlecore, which the draw may add.
        # shellcheck disable=SC2046 # switches hold no blanks
        set -- $(for switch; do case $switch in --lotto | --force) ;; *) echo "$switch" ;; esac; done)
        holds "$work/won" "$@" && changes=false
        if $changes && ! $singlecore; then
            holds "$work/won-cores" "$@" --singlecore && changes=false
        fi
    fi
    printf '{"boot": "%s", "changes": %s, "draw": %s, "before": "%s", "after": "%s", "trace": "%s"}\n' \
        "$boot" "$changes" "$lotto" "$(b64 "$work/before")" "$(b64 "$work/after")" \
        "$(b64 "$work/after.trace")"
}

apply() {
    binary=$1
    shift
    boot=$(boot_dir) || fail "no config.txt in /boot/firmware, /boot or /boot/efi"
    before=$(mount_state "$boot")
    status=0
    "$binary" --debug "$@" </dev/null 2>&1 || status=$?
    after=$(mount_state "$boot")
    # bootclock leaves the partition read-only; one that was read-write
    # stays so, or the next upgrade of the kernel or firmware fails.
    if [ "$before" = rw ] && [ "$after" = ro ]; then
        mount -o remount,rw "$boot" || fail "cannot remount $boot read-write as it was"
        echo "bootclock-role: remounted $boot read-write, as it was before the run"
    fi
    if [ "$status" -ne 0 ]; then
        echo "bootclock-role: bootclock --debug $* failed with exit status $status"
    fi
    return "$status"
}

[ $# -ge 1 ] || { echo "usage: $0 state|tempdir|cleanup|install|unpack|remove|plan|apply ..." >&2; exit 2; }
command=$1
shift
case $command in
state) state ;;
tempdir) tempdir ;;
cleanup) [ $# -eq 1 ] || exit 2; cleanup "$1" ;;
install) [ $# -eq 1 ] || exit 2; install_package "$1" ;;
unpack) [ $# -eq 2 ] || exit 2; dpkg-deb -x "$1" "$2" || fail "cannot unpack $1" ;;
remove) remove_package "$@" ;;
plan) [ $# -ge 1 ] || exit 2; plan "$@" ;;
apply) [ $# -ge 1 ] || exit 2; apply "$@" ;;
*) echo "unknown command: $command" >&2; exit 2 ;;
esac
