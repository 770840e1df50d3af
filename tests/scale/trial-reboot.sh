#!/bin/sh
# trial-reboot.sh: reboot (and shutdown) on a simulated board of
# test_trial_flow.py, which has no firmware and cannot reboot. A "reboot"
# gives the board a new boot id and the firmware's trial flag
# (/proc/device-tree/chosen/bootloader/tryboot): 1 after "reboot '0 tryboot'"
# where tryboot.txt is there (and /tmp/no-trial is not: a firmware or kernel
# that cannot trial, or a trial that was reset), else 0. The board's /proc
# and device tree are read-only: a file of the board's /tmp is mounted over
# the boot id, and a copy of the tree over the tree, the first time. Each
# reboot's arguments are appended to /tmp/reboots.
set -eu
if [ ! -e /tmp/board-boot-id ]; then
    cat /proc/sys/kernel/random/uuid >/tmp/board-boot-id
    mount --bind /tmp/board-boot-id /.board/proc/sys/kernel/random/boot_id
    mkdir /tmp/board-device-tree
    cp -a /.board/device-tree/. /tmp/board-device-tree/
    mount --bind /tmp/board-device-tree /.board/device-tree
fi
# The mounted file keeps its inode: written over, not replaced.
cat /proc/sys/kernel/random/uuid >/tmp/board-boot-id
mkdir -p /proc/device-tree/chosen/bootloader
if [ "${1:-}" = "0 tryboot" ] && [ -e /boot/firmware/tryboot.txt ] && [ ! -e /tmp/no-trial ]; then
    printf '\000\000\000\001' >/proc/device-tree/chosen/bootloader/tryboot
else
    printf '\000\000\000\000' >/proc/device-tree/chosen/bootloader/tryboot
fi
echo "$*" >>/tmp/reboots
