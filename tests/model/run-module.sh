#!/bin/sh
# run-module.sh CASES MODULE BOOTCLOCK: runs inside a simulated board
# (tests/e2e/board.sh, as its launcher), for the tests of the role's module.
# Each case directory CASES/*/ holds "config", the text to start from, and
# "steps", one a line:
#   apply SWITCH...   BOOTCLOCK itself with the switches on the boot partition
#   plan SWITCH...    the module MODULE (bootclock_board): command=plan
#   run SWITCH...     the module: command=apply
#   fake SWITCH...    the module: command=apply, with the case's own
#                     executable "fake" in BOOTCLOCK's place
#   verify            the module: command=verify, with the blocks the last
#                     "run" step reported
#   drop TEXT         remove the lines equal to TEXT from config.txt
# Leaves in the case directory, for each step N, N.out (its output) and
# N.status; the module is called as Ansible calls it, with a file of
# key='value' words.
cases=$1 module=$2 bootclock=$3
for dir in "$cases"/*/; do
    mount -o remount,rw /boot/firmware
    cp "$dir/config" /boot/firmware/config.txt
    n=0 blocks=""
    while read -r what words; do
        n=$((n + 1))
        out=$dir/$n.out
        case $what in
        apply)
            # shellcheck disable=SC2086 # the switches are words
            "$bootclock" $words >"$out" 2>&1 ;;
        plan | run | fake)
            command=apply binary=$bootclock
            [ "$what" = plan ] && command=plan
            [ "$what" = fake ] && binary=$dir/fake
            printf "command=%s binary='%s' switches='%s' _ansible_check_mode=False " \
                "$command" "$binary" "$words" >"$dir/$n.args"
            /bin/sh "$module" "$dir/$n.args" >"$out" 2>&1
            if [ "$command" = apply ]; then
                blocks=$(sed -n 's/.*"blocks": "\([^"]*\)".*/\1/p' "$out")
            fi ;;
        verify)
            printf "command=verify blocks='%s' " "$blocks" >"$dir/$n.args"
            /bin/sh "$module" "$dir/$n.args" >"$out" 2>&1 ;;
        drop)
            grep -v -x -F -e "$words" /boot/firmware/config.txt >"$dir/$n.kept"
            cat "$dir/$n.kept" >/boot/firmware/config.txt
            : >"$out" ;;
        esac
        echo $? >"$dir/$n.status"
    done <"$dir/steps"
done
