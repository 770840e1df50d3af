#!/bin/sh
# module-steps.sh WORK: runs inside a simulated board (tests/e2e/board.sh, as
# its launcher), for the tests of the collection's module bootclock
# (test_module.py). WORK holds bin/bootclock and bin/bootclock-plan (the
# binaries under test), collections/ (the collection, as
# ansible_collections/bootclock/rpi) and cases/*/, each with "config", the
# text to start from, and "steps", one a line:
#   apply SWITCH...  bootclock itself with the switches
#   module [NAME]    the module bootclock (or NAME: bootclock_trial,
#                    bootclock_info), as Ansible runs one: python3 with the
#                    file of its arguments N.args ({"ANSIBLE_MODULE_ARGS": ...})
#   ansible          ansible localhost -m bootclock.rpi.bootclock --diff,
#                    with the module's arguments in N.args (key=value
#                    words) and --check where N.check exists
#   ro               remount the boot partition read-only
#   stale            a record of a pending reboot from another boot
#   capable          the record of a probe that found trial boots
#   boot FLAG        what a reboot leaves for a trial's record: its boot id
#                    another boot's; the firmware's trial flag FLAG (1, 0, or
#                    none: not reported)
# Each case starts with its config.txt, the boot partition read-write and no
# record. Leaves in the case directory, for each step N: N.out (its output),
# N.status, N.config (config.txt after it), N.mount (rw or ro) and N.record
# (the record, where there is one), and where they are N.tryboot
# (tryboot.txt), N.trial (the record of a trial) and N.capable (the probe's).
work=$1
# The record lives in /var/lib/bootclock: the board's own /var, made here on
# its root tmpfs. A board that has a /var already would be the machine's.
if [ -e /var ]; then
    echo "module-steps.sh: the board has a /var already; not the simulated board's own" >&2
    exit 1
fi
mkdir -p /var/lib /root
PYTHONPATH=$work/collections
ANSIBLE_COLLECTIONS_PATH=$work/collections
ANSIBLE_NOCOLOR=1
ANSIBLE_LOCAL_TEMP=$work/ansible-local
export PYTHONPATH ANSIBLE_COLLECTIONS_PATH ANSIBLE_NOCOLOR ANSIBLE_LOCAL_TEMP
for dir in "$work"/cases/*/; do
    mount -o remount,rw /boot/firmware
    cp "$dir/config" /boot/firmware/config.txt
    rm -f /boot/firmware/tryboot.txt
    rm -rf /var/lib/bootclock /proc/device-tree/chosen
    n=0
    while read -r what words; do
        n=$((n + 1))
        out=$dir/$n.out
        case $what in
        apply)
            # shellcheck disable=SC2086 # the switches are words
            "$work/bin/bootclock" $words >"$out" 2>&1 ;;
        module)
            /usr/bin/python3 -m "ansible_collections.bootclock.rpi.plugins.modules.${words:-bootclock}" "$dir/$n.args" \
                >"$out" 2>&1 ;;
        capable)
            mkdir -p /var/lib/bootclock >"$out" 2>&1 &&
                printf '{"boot_id": "00000000-0000-4000-8000-000000000000", "capable": true}\n' \
                    >/var/lib/bootclock/trial-capable ;;
        boot)
            { [ ! -e /var/lib/bootclock/trial ] ||
                sed -i 's/"boot_id": "[^"]*"/"boot_id": "00000000-0000-4000-8000-000000000000"/' \
                    /var/lib/bootclock/trial; } >"$out" 2>&1 &&
                mkdir -p /proc/device-tree/chosen/bootloader &&
                case $words in
                1) printf '\000\000\000\001' >/proc/device-tree/chosen/bootloader/tryboot ;;
                0) printf '\000\000\000\000' >/proc/device-tree/chosen/bootloader/tryboot ;;
                *) rm -f /proc/device-tree/chosen/bootloader/tryboot ;;
                esac ;;
        ansible)
            check=""
            [ -e "$dir/$n.check" ] && check=--check
            ansible localhost -c local -i localhost, -e ansible_python_interpreter=/usr/bin/python3 \
                -m bootclock.rpi.bootclock -a "$(cat "$dir/$n.args")" --diff $check >"$out" 2>&1 ;;
        ro)
            mount -o remount,ro /boot/firmware >"$out" 2>&1 ;;
        stale)
            mkdir -p /var/lib/bootclock >"$out" 2>&1 &&
                printf '{"boot_id": "00000000-0000-4000-8000-000000000000", "written": null}\n' \
                    >/var/lib/bootclock/reboot-pending ;;
        esac
        echo $? >"$dir/$n.status"
        cp /boot/firmware/config.txt "$dir/$n.config"
        findmnt --noheadings --output OPTIONS --mountpoint /boot/firmware | tr ',' '\n' |
            grep -x -m 1 -E 'rw|ro' >"$dir/$n.mount"
        rm -f "$dir/$n.record" "$dir/$n.tryboot" "$dir/$n.trial" "$dir/$n.capable"
        if [ -e /var/lib/bootclock/reboot-pending ]; then
            cp /var/lib/bootclock/reboot-pending "$dir/$n.record"
        fi
        if [ -e /boot/firmware/tryboot.txt ]; then
            cp /boot/firmware/tryboot.txt "$dir/$n.tryboot"
        fi
        if [ -e /var/lib/bootclock/trial ]; then
            cp /var/lib/bootclock/trial "$dir/$n.trial"
        fi
        if [ -e /var/lib/bootclock/trial-capable ]; then
            cp /var/lib/bootclock/trial-capable "$dir/$n.capable"
        fi
    done <"$dir/steps"
done
