#!/bin/sh
# run-plans.sh CASES ROLE BOOTCLOCK: runs inside a simulated board
# (tests/e2e/board.sh, as its launcher), for the tests of the role's dry
# run. Each case directory CASES/*/ holds "config", the text to start from,
# and "steps", one a line: "apply SWITCH..." runs BOOTCLOCK with the
# switches on the board's boot partition, "plan SWITCH..." the role's board
# script ROLE (bootclock-role.sh plan BOOTCLOCK SWITCH...). Leaves in the
# case directory, for each step N, N.out (its output) and N.status.
cases=$1 role=$2 bootclock=$3
for dir in "$cases"/*/; do
    mount -o remount,rw /boot/firmware
    cp "$dir/config" /boot/firmware/config.txt
    n=0
    while read -r what switches; do
        n=$((n + 1))
        if [ "$what" = apply ]; then
            # shellcheck disable=SC2086 # the switches are words
            "$bootclock" $switches >"$dir/$n.out" 2>&1
        else
            # shellcheck disable=SC2086 # the switches are words
            /bin/sh "$role" plan "$bootclock" $switches >"$dir/$n.out" 2>&1
        fi
        echo $? >"$dir/$n.status"
    done <"$dir/steps"
done
