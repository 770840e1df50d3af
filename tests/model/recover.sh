#!/bin/sh
# recover.sh CARD OUT BOOTCLOCK SWITCH...: runs inside a simulated board
# (tests/e2e/board.sh, as its launcher), for the test of the recovery on
# another Raspberry Pi (docs/recovery.md): bootclock in a private mount
# namespace where a second file system, standing for the card in a card
# reader and holding a copy of CARD as its config.txt, is mounted over the
# board's own /boot/firmware. Leaves the card's config.txt after the run in
# OUT, bootclock's exit status in OUT.status and its output in OUT.log.
card=$1 out=$2
shift 2
# shellcheck disable=SC2016 # the inner shell expands them
unshare --mount --propagation private /bin/sh -c '
    card=$1 out=$2
    shift 2
    mount -t tmpfs -o mode=0755,size=4m card /boot/firmware || exit 1
    cp "$card" /boot/firmware/config.txt || exit 1
    "$@" >"$out.log" 2>&1
    echo $? >"$out.status"
    cp /boot/firmware/config.txt "$out"
' recover "$card" "$out" "$@"
