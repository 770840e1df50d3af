#!/bin/sh
# run-chains.sh CASES BOOTCLOCK: runs inside a simulated board
# (tests/e2e/board.sh, as its launcher), for the model's tests. Each case
# directory CASES/*/ holds "config", the text to start from, and "steps",
# the switches of one run of BOOTCLOCK a line; the runs of a case go one
# after another on the board's boot partition (/boot/firmware), each on the
# text the previous one left. Leaves in the case directory, for each run N:
# N.text (config.txt afterwards), N.status, N.out (its output) and the
# board's clock before and after it (N.from, N.to: bootclock's timestamp
# format).
cases=$1 bootclock=$2
for dir in "$cases"/*/; do
    mount -o remount,rw /boot/firmware
    cp "$dir/config" /boot/firmware/config.txt
    n=0
    while IFS= read -r switches; do
        n=$((n + 1))
        date +%Y%m%d%H%M%S >"$dir/$n.from"
        # shellcheck disable=SC2086 # the switches are words
        "$bootclock" $switches >"$dir/$n.out" 2>&1
        echo $? >"$dir/$n.status"
        date +%Y%m%d%H%M%S >"$dir/$n.to"
        cp /boot/firmware/config.txt "$dir/$n.text"
    done <"$dir/steps"
done
