#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
---
module: bootclock_trial
short_description: Probe, commit or abandon a trial boot of bootclock's settings on a Raspberry Pi
version_added: "1.1.0"
description:
  - The firmware of a Raspberry Pi boots C(tryboot.txt) in place of
    C(config.txt) once, after C(reboot '0 tryboot'); a crash or a reset
    boots C(config.txt) again. M(bootclock.rpi.bootclock) with I(trial)
    writes the settings it would write to C(tryboot.txt) instead of
    C(config.txt); this module does the rest of the trial.
  - C(probe) writes a copy of C(config.txt) to C(tryboot.txt) (the
    planner's C(--current --write tryboot.txt)), a trial of the current
    settings, which risks nothing and finds out whether the board can boot
    a trial at all. After its reboot, C(absent) records what it found.
  - C(committed), in the trial boot only, runs bootclock with the switches
    the trial was prepared with, so that C(config.txt) holds what the trial
    booted (with its own timestamp; a lotto run is never drawn again),
    checks that with the planner (C(--against tryboot.txt)), then removes
    C(tryboot.txt) and the record of the trial. No second reboot is needed.
  - C(absent) removes C(tryboot.txt) and the record of the trial and leaves
    C(config.txt) as it is. Called in the boot after a probe's reboot, it
    records whether that boot was a trial (the board can boot trials) or not
    (it cannot), in C(/var/lib/bootclock/trial-capable).
  - The record of a trial is C(/var/lib/bootclock/trial) (root's, mode
    0600), written before C(tryboot.txt) and removed after it, so that a
    C(tryboot.txt) of the module's always has one beside it. Every file is
    written whole or not at all; C(tryboot.txt) is written and removed by
    the planner, crash-safely, with the boot partition remounted read-write
    around it where it was read-only.
  - Needs root (C(become)). Every command the module runs has the time
    limit I(timeout).
author:
  - bootclock maintainers (@bootclock)
requirements:
  - the bootclock package (C(bootclock) and C(bootclock-plan)) on the
    board, or both programs at the paths I(bootclock) and I(planner)
  - Python 3.6 or later on the board
  - coreutils' C(timeout) on the board (the time limit of the commands)
options:
  state:
    description:
      - C(probe), C(committed) or C(absent), as above.
    type: str
    choices: [probe, committed, absent]
    required: true
  bootclock:
    description:
      - The bootclock program.
    type: path
    default: /usr/sbin/bootclock
  planner:
    description:
      - The planner C(bootclock-plan) of the same package.
    type: path
    default: /usr/sbin/bootclock-plan
  timeout:
    description:
      - The time limit, in seconds, of every command the module runs. A
        command still running then is killed, with what it started, and the
        task fails saying so.
    type: int
    default: 120
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.facts
attributes:
  check_mode:
    support: full
    details:
      - Reports the change the state would make and the diff of
        C(config.txt) that C(committed) would make; changes nothing.
  diff_mode:
    support: full
    details:
      - With C(committed), C(config.txt) before and after, as the texts are.
  facts:
    support: full
  platform:
    support: full
    platforms: posix
seealso:
  - module: bootclock.rpi.bootclock
  - module: bootclock.rpi.bootclock_info
  - module: ansible.builtin.reboot
notes:
  - C(committed) fails, changing nothing, outside a trial boot (the trial
    flag C(/proc/device-tree/chosen/bootloader/tryboot) is not set), and
    where no trial was prepared in an earlier boot.
"""

EXAMPLES = r"""
- name: Find out whether the board can boot a trial
  become: true
  block:
    - name: Write a trial of the current settings
      bootclock.rpi.bootclock_trial:
        state: probe

    - name: Boot it
      ansible.builtin.reboot:
        reboot_command: "reboot '0 tryboot'"

    - name: Record what the probe found
      bootclock.rpi.bootclock_trial:
        state: absent
      register: probed

    - name: Show it
      ansible.builtin.debug:
        msg: "trial boots: {{ probed.trial.capable }}"

- name: In the trial boot, keep the settings it runs
  become: true
  bootclock.rpi.bootclock_trial:
    state: committed
"""

RETURN = r"""
msg:
  description: What the task did, or why it failed.
  returned: always
  type: str
  sample: bootclock committed the trial's settings to config.txt; tryboot.txt removed
config:
  description: The path of C(config.txt).
  returned: success
  type: str
  sample: /boot/firmware/config.txt
diff:
  description: With C(committed), C(config.txt) before and after.
  returned: changed, with committed
  type: dict
rc:
  description: bootclock's exit status.
  returned: when bootclock ran
  type: int
  sample: 0
stdout:
  description: bootclock's trace (C(--debug)).
  returned: when bootclock ran
  type: str
stderr:
  description: bootclock's standard error.
  returned: when bootclock ran
  type: str
state:
  description: What C(config.txt) holds of bootclock's after the task.
  returned: success
  type: dict
  sample:
    profile: extreme
    singlecore: false
    lotto: false
    timestamp: "20270104201500"
trial:
  description: The trial facts after the task, as C(ansible_facts.bootclock.trial).
  returned: success
  type: dict
  contains:
    flag:
      description: Whether this boot is a trial; null where the firmware does
        not report it (no C(/proc/device-tree/chosen/bootloader/tryboot)).
      type: bool
    capable:
      description: What the latest probe found; null where the board was
        never probed.
      type: bool
    prepared:
      description: Whether a trial is prepared (C(tryboot.txt) and the
        record of the trial present).
      type: bool
  sample:
    flag: true
    capable: true
    prepared: false
ansible_facts:
  description: The facts C(ansible_facts.bootclock), as M(bootclock.rpi.bootclock) returns them.
  returned: success
  type: complex
  contains:
    bootclock:
      description: The profile, singlecore, lotto, timestamp,
        reboot_pending, version, config and trial.
      type: dict
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.bootclock.rpi.plugins.module_utils import bootclock as board

ARGUMENT_SPEC = dict(
    state=dict(type="str", choices=["probe", "committed", "absent"], required=True),
    bootclock=dict(type="path", default="/usr/sbin/bootclock"),
    planner=dict(type="path", default="/usr/sbin/bootclock-plan"),
    timeout=dict(type="int", default=120),
)


def probe(module, planned, boot_id):
    """tryboot.txt := config.txt as it is, with a record of the probe."""
    path, timeout = planned["path"], module.params["timeout"]
    if module.check_mode:
        return dict(changed=True, msg="would write a copy of config.txt to %s for a trial boot"
                    % board.tryboot_path(path))
    board.prepare_trial(module, module.params["planner"], path, ["--current"],
                        {"boot_id": boot_id, "kind": "probe", "config": path}, timeout)
    return dict(changed=True, msg="wrote a copy of config.txt to %s for a trial boot of the current settings"
                % board.tryboot_path(path))


def commit(module, planned, boot_id, flag):
    """In the trial boot: config.txt := what the trial booted, by bootclock;
    then tryboot.txt and the record removed."""
    params, timeout, path = module.params, module.params["timeout"], planned["path"]
    tryboot = board.tryboot_path(path)
    if flag is not True:
        raise board.BootclockError("not in a trial boot (the trial flag %s is %s): nothing committed, config.txt "
                                   "is as it was" % (board.TRYBOOT_FLAG, "missing" if flag is None else "0"))
    record = board.read_trial()
    if record is None or record.get("kind") != "settings" or not isinstance(record.get("switches"), list):
        raise board.BootclockError("no trial of bootclock's settings is recorded in %s: nothing committed"
                                   % board.TRIAL_RECORD)
    if record.get("boot_id") == boot_id:
        raise board.BootclockError("the trial in %s was prepared in this boot, which is not its trial boot: "
                                   "nothing committed" % board.TRIAL_RECORD)
    if not os.path.isfile(tryboot):
        raise board.BootclockError("%s is missing: nothing committed" % tryboot)
    words = [str(word) for word in record["switches"]]
    wanted = board.plan(module, params["planner"], words, timeout, config=path)
    result = dict(changed=wanted["changes"])
    if module.check_mode:
        if wanted["changes"]:
            result["diff"] = board.diff(path, wanted["before"], wanted["after"])
        result["msg"] = "would commit the trial's settings to config.txt and remove %s" % tryboot
        return result
    if wanted["changes"]:
        argv = [params["bootclock"], "--debug"] + words
        rc, out, err, dummy = board.run_bootclock(module, argv, os.path.dirname(path), timeout)
        result.update(rc=rc, stdout=out, stderr=err)
    # config.txt must now hold the lines the trial booted, timestamps aside.
    found = board.plan(module, params["planner"], ["--against", tryboot], timeout, config=path)
    compared = found.get("against")
    if not isinstance(compared, dict) or not isinstance(compared.get("settings"), bool):
        raise board.BootclockError("%s --against printed no comparison (a planner older than the module?)"
                                   % params["planner"])
    if compared["settings"]:
        raise board.BootclockError("after the commit, %s does not hold the firmware settings that the trial "
                                   "booted from %s; %s is kept" % (path, tryboot, tryboot), **result)
    if found["before"] != wanted["before"]:
        result["diff"] = board.diff(path, wanted["before"], found["before"])
    result.update(changed=True, state=found["state"])
    board.remove_trial(module, params["planner"], path, timeout)
    board.record_capable(True, boot_id)
    result["msg"] = "bootclock committed the trial's settings to config.txt; %s removed" % tryboot
    return result


def abandon(module, planned, boot_id, flag):
    """tryboot.txt and the record removed; after a probe's reboot, what it
    found recorded."""
    params, path = module.params, planned["path"]
    record = board.read_trial()
    found, capable = "", None
    if record is not None and record.get("boot_id") != boot_id:
        # The board booted since the record was written.
        if flag is True:
            found, capable = "this boot is a trial: the board can boot trials", True
        elif record.get("kind") == "probe":
            found = "the probe's boot was no trial (trial flag %s): the board cannot boot trials" \
                % ("missing" if flag is None else "0")
            capable = False
    there = record is not None or os.path.lexists(board.tryboot_path(path))
    if module.check_mode:
        return dict(changed=there, msg="would remove %s and the record of the trial" % board.tryboot_path(path))
    if capable is not None:
        board.record_capable(capable, boot_id)
    removed = board.remove_trial(module, params["planner"], path, params["timeout"])
    msg = "removed %s and the record of the trial" % board.tryboot_path(path) if removed else "no trial to remove"
    return dict(changed=removed or bool(found), msg=msg + ("; " + found if found else ""))


def apply(module):
    params = module.params
    timeout = params["timeout"]
    if timeout < 1:
        raise board.BootclockError("timeout must be at least 1 second, not %d" % timeout)
    boot_id = board.current_boot_id()
    flag = board.trial_flag()
    planned = board.plan(module, params["planner"], [], timeout)
    action = {"probe": probe, "committed": commit, "absent": abandon}[params["state"]]
    if params["state"] == "probe":
        result = action(module, planned, boot_id)
    else:
        result = action(module, planned, boot_id, flag)
    path = planned["path"]
    state = result.pop("state", planned["state"])
    pending, stale = board.pending_reboot(boot_id)
    if stale and not module.check_mode:
        board.remove_record()
    version = board.package_version(module, timeout)
    trial = board.read_trial_facts(path)
    result.update(config=path, state=state, reboot_pending=pending, trial=trial,
                  ansible_facts=dict(bootclock=board.facts(state, pending, version, path, trial)))
    return result


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    try:
        result = apply(module)
    except board.BootclockError as error:
        module.fail_json(msg=error.msg, **error.result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
