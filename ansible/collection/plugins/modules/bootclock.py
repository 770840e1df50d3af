#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
---
module: bootclock
short_description: Underclock and undervolt a Raspberry Pi with bootclock
version_added: "1.1.0"
description:
  - Keeps the settings block of bootclock in the firmware's C(config.txt)
    as the options ask, the C(standard) or C(extreme) profile, optionally
    with the lines that disable all cores but one, or no block (C(absent)).
  - Asks the planner C(bootclock-plan) of the bootclock package first what
    a run would change. Where C(config.txt) already holds what bootclock
    writes, apart from the timestamp lines of its blocks and empty lines,
    nothing runs and the task reports no change. Otherwise the module runs
    C(bootclock --debug) with the switches of the options.
  - A boot partition that was mounted read-write before the run is
    remounted read-write after it (bootclock leaves it read-only, and the
    next upgrade of the kernel or the firmware needs it writable).
  - The firmware takes the settings at the next boot. A run that changed
    the lines the firmware reads records on the board that a reboot is
    pending, with the id of the current boot, in
    C(/var/lib/bootclock/reboot-pending); the return value I(reboot_pending) and
    the fact C(ansible_facts.bootclock.reboot_pending) are true while that record
    belongs to the current boot, in this run and in every later one, until
    the board reboots. The module removes a record of an earlier boot.
  - Returns the state of C(config.txt) after the run as facts,
    C(ansible_facts.bootclock).
  - Needs root (C(become)) to run bootclock and to record a pending reboot.
    Every command the module runs has the time limit I(timeout).
author:
  - bootclock maintainers (@bootclock)
requirements:
  - the bootclock package (C(bootclock) and C(bootclock-plan)) on the
    board, or both programs at the paths I(bootclock) and I(planner)
  - Python 3.6 or later on the board
  - coreutils' C(timeout) on the board (the time limit of the commands)
options:
  profile:
    description:
      - The settings block C(config.txt) holds.
      - C(standard) and C(extreme) are bootclock's profiles; C(extreme) has
        the lower clocks and voltage.
      - C(absent) removes bootclock's blocks (bootclock C(--undo)); the other
        options are then ignored.
    type: str
    choices: [standard, extreme, absent]
    default: standard
  singlecore:
    description:
      - The block also disables all cores but one (bootclock
        C(--singlecore)), on a board with more than one core.
    type: bool
    default: false
  lotto:
    description:
      - A random draw decides whether the settings are applied (bootclock
        C(--lotto)); a lost draw leaves a lotto record in C(config.txt)
        that keeps the board from drawing again.
      - Where C(config.txt) already holds what some draw leaves (a lotto
        record, or the block of a winning draw, with or without the core
        lines), the module reports no change and runs nothing, so that a
        board draws once.
      - In check mode the diff shows one draw's outcome; I(draw) says which.
    type: bool
    default: false
  force:
    description:
      - Apply for certain (bootclock C(--force)); with I(lotto), no draw
        decides whether the settings are applied, only the draw of the core
        lines is made.
    type: bool
    default: false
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
      - The time limit, in seconds, of every command the module runs (the
        planner, bootclock, C(mount), C(dpkg-query)). A command still
        running then is killed, with what it started, and the task fails
        saying so.
    type: int
    default: 120
  package_versions:
    description:
      - 'The version of the bootclock package the controller holds for each
        dpkg architecture, for example C({"arm64": "1.1.0", "armhf": "1.1.0"}).'
      - A value may also be the list of the versions the controller holds for
        that architecture; a board of an architecture with several fails,
        naming them, before anything is done.
      - Where given, the module first compares the board's installed package
        with the one for its architecture (by dpkg's rules). Where none is
        installed, the installed one is older, or I(pinned) is set and the
        versions differ, it changes nothing and returns I(package_needed);
        install the package, then call the module again. A newer one than
        the controller's is kept, with a warning, unless I(pinned).
    type: dict
  pinned:
    description:
      - With I(package_versions), the board must have exactly the version for
        its architecture; a newer one is replaced too.
    type: bool
    default: false
  trial:
    description:
      - Where the run would change the lines the firmware reads, leave
        C(config.txt) as it is and write the text bootclock would write to
        C(tryboot.txt) beside it instead (the planner's C(--write
        tryboot.txt), with the boot partition remounted read-write around it
        where it is read-only), for a trial boot with C(reboot '0 tryboot');
        M(bootclock.rpi.bootclock_trial) commits it in the trial boot. The
        trial is recorded in C(/var/lib/bootclock/trial); I(trial_prepared)
        is true.
      - Only where a probe (M(bootclock.rpi.bootclock_trial) C(probe)) found
        that the board boots trials. Otherwise nothing is written and
        I(trial_needed) is true; the I(msg) says whether the board was never
        probed or cannot boot a trial.
      - The block in C(tryboot.txt) is written by the switches that write
        the planned block without a draw (I(trial_switches)); the commit
        runs bootclock with the same, so a lotto run draws once, in the
        planner. A change that leaves the firmware's lines as they are (a
        lost draw's lotto record, a timestamp) is written to C(config.txt)
        as without I(trial).
      - bootclock cannot be given the outcome of a draw. Where the plan's
        draw was lost, bootclock C(--lotto) writes the lotto record and draws
        again; where that draw wins, the task fails saying so, with the
        reboot recorded as pending.
      - Whatever I(trial) says, a record of a trial that this run does not
        prepare anew (one of an earlier run, which a power cut or a failure
        left) is removed with its C(tryboot.txt).
    type: bool
    default: false
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.facts
attributes:
  check_mode:
    support: full
    details:
      - Reports the change and the diff the run would make, with the message
        C(bootclock would change config.txt); changes nothing on the board.
  diff_mode:
    support: full
    details:
      - The diff is C(config.txt) before and after, as the texts are.
  facts:
    support: full
  platform:
    support: full
    platforms: posix
seealso:
  - module: bootclock.rpi.bootclock_info
  - module: ansible.builtin.reboot
notes:
  - The settings take effect at the next boot only. Reboot the board where
    C(ansible_facts.bootclock.reboot_pending) is true, for example with
    M(ansible.builtin.reboot).
  - The planner reads C(config.txt) where bootclock finds it, the first of
    C(/boot/firmware), C(/boot) and C(/boot/efi) that holds one.
"""

EXAMPLES = r"""
- name: Underclock with the extreme profile
  become: true
  bootclock.rpi.bootclock:
    profile: extreme
  notify: Reboot for the new firmware settings

- name: Standard profile on one core, and reboot where the board waits for it
  become: true
  block:
    - name: Keep the standard profile with one core
      bootclock.rpi.bootclock:
        singlecore: true
      register: bootclock_result

    - name: Reboot, the firmware's settings changed
      ansible.builtin.reboot:
        msg: "Reboot: bootclock changed the firmware's settings"
      when: ansible_facts.bootclock.reboot_pending

- name: Let a draw decide, once per board
  become: true
  bootclock.rpi.bootclock:
    lotto: true

- name: Remove bootclock's settings
  become: true
  bootclock.rpi.bootclock:
    profile: absent

- name: Use the programs of a package unpacked in a temporary directory
  become: true
  bootclock.rpi.bootclock:
    profile: standard
    bootclock: "{{ unpacked.path }}/usr/sbin/bootclock"
    planner: "{{ unpacked.path }}/usr/sbin/bootclock-plan"
"""

RETURN = r"""
msg:
  description: What the task did, or why it failed.
  returned: always
  type: str
  sample: bootclock changed config.txt
config:
  description: The path of C(config.txt).
  returned: success
  type: str
  sample: /boot/firmware/config.txt
diff:
  description:
    - C(config.txt) before and after the run (in check mode, as the run
      would leave it), as the texts are.
  returned: changed
  type: dict
  contains:
    before_header:
      description: The path of C(config.txt) and C((before)).
      type: str
      sample: /boot/firmware/config.txt (before)
    after_header:
      description: The path of C(config.txt) and C((after)).
      type: str
      sample: /boot/firmware/config.txt (after)
    before:
      description: The text before.
      type: str
    after:
      description: The text after.
      type: str
rc:
  description: bootclock's exit status.
  returned: when bootclock ran
  type: int
  sample: 0
stdout:
  description:
    - bootclock's trace (C(--debug)), its standard output.
  returned: when bootclock ran
  type: str
  sample: "DEBUG: Script started\n"
stderr:
  description:
    - bootclock's standard error, its diagnostics and those of C(mount). On
      a failure, I(msg) names the lines of both that say why (those that
      begin with C(bootclock:) or C(mount:), and the debug lines of errors).
  returned: when bootclock ran
  type: str
  sample: ""
settings_changed:
  description:
    - Whether the lines the firmware reads changed (in check mode, would
      change), the reason to reboot. A lotto record, a timestamp or empty
      lines do not count.
  returned: success
  type: bool
  sample: true
draw:
  description:
    - In check mode with I(lotto) and no I(force), where the run would
      change C(config.txt), the draw the diff shows.
  returned: check mode, with lotto
  type: dict
  contains:
    outcome:
      description: C(lost), C(won), C(won-singlecore), or C(refresh) (a
        lotto record present, only its timestamps refreshed).
      type: str
      sample: lost
    switches:
      description: bootclock's switches that write the same outcome without a
        draw; null for C(lost) and C(refresh).
      type: list
      elements: str
state:
  description:
    - What C(config.txt) holds of bootclock's after the run (in check mode,
      what the run would leave).
  returned: success
  type: dict
  contains:
    profile:
      description: C(standard), C(extreme), or C(none) (no settings block).
      type: str
      sample: extreme
    singlecore:
      description: The settings block holds the core lines.
      type: bool
      sample: false
    lotto:
      description: A lotto record is present.
      type: bool
      sample: false
    timestamp:
      description: The settings block's timestamp (local time,
        YYYYMMDDhhmmss), or null.
      type: str
      sample: "20261215200225"
package_needed:
  description:
    - With I(package_versions), whether the board needs the controller's
      package first; nothing else was done then, and only I(arch),
      I(version), I(candidate) and I(compare) are returned besides.
  returned: success
  type: bool
  sample: false
arch:
  description: The board's dpkg architecture.
  returned: success
  type: str
  sample: arm64
candidate:
  description: The controller's version for the board's architecture, where
    I(package_needed); empty where the controller holds none.
  returned: when I(package_needed)
  type: str
  sample: 1.1.0
compare:
  description: How the installed version compares with I(candidate), where
    I(package_needed) (C(none) where none is installed, C(older),
    C(newer)); empty where the controller holds no package for it.
  returned: when I(package_needed)
  type: str
  sample: older
reboot_pending:
  description:
    - Whether the board waits for a reboot to take the firmware settings
      that a run (this one or an earlier one in the same boot) wrote.
  returned: success
  type: bool
  sample: true
version:
  description: The installed bootclock package's version; empty where none
    is installed.
  returned: success
  type: str
  sample: 1.1.0
trial_prepared:
  description:
    - With I(trial), whether C(tryboot.txt) was written for a trial boot (in
      check mode, would be); C(config.txt) is unchanged then.
  returned: success
  type: bool
  sample: true
trial_needed:
  description:
    - With I(trial), whether the run would change the firmware's settings
      and wrote nothing because the board has not shown that it can boot a
      trial (I(trial.capable) null, never probed; false, it cannot).
  returned: success
  type: bool
  sample: false
trial_switches:
  description: bootclock's switches that the trial's block is written with,
    and that the commit runs.
  returned: with trial, where the firmware's settings would change
  type: list
  elements: str
  sample: [--extreme]
trial:
  description: The trial facts, as C(ansible_facts.bootclock.trial).
  returned: success
  type: dict
  contains:
    flag:
      description: Whether this boot is a trial
        (C(/proc/device-tree/chosen/bootloader/tryboot) nonzero); null where
        the firmware does not report it.
      type: bool
    capable:
      description: What a probe found, recorded on the board; null where it
        was never probed.
      type: bool
    prepared:
      description: C(tryboot.txt) and the record of a trial are present.
      type: bool
  sample:
    flag: false
    capable: true
    prepared: true
ansible_facts:
  description: Facts about bootclock on the board.
  returned: success
  type: complex
  contains:
    bootclock:
      description:
        - I(state)'s profile, singlecore, lotto and timestamp, with
          reboot_pending, version, config and trial.
      type: dict
      sample:
        profile: extreme
        singlecore: false
        lotto: false
        timestamp: "20261215200225"
        reboot_pending: true
        version: 1.1.0
        config: /boot/firmware/config.txt
        trial: {flag: false, capable: null, prepared: false}
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.bootclock.rpi.plugins.module_utils import bootclock as board

ARGUMENT_SPEC = dict(
    profile=dict(type="str", choices=["standard", "extreme", "absent"], default="standard"),
    singlecore=dict(type="bool", default=False),
    lotto=dict(type="bool", default=False),
    force=dict(type="bool", default=False),
    bootclock=dict(type="path", default="/usr/sbin/bootclock"),
    planner=dict(type="path", default="/usr/sbin/bootclock-plan"),
    timeout=dict(type="int", default=120),
    package_versions=dict(type="dict"),
    pinned=dict(type="bool", default=False),
    trial=dict(type="bool", default=False),
)


def apply(module):
    """The task's result."""
    params = module.params
    timeout = params["timeout"]
    if timeout < 1:
        raise board.BootclockError("timeout must be at least 1 second, not %d" % timeout)
    words = board.switches(params["profile"], params["singlecore"], params["lotto"], params["force"])
    boot_id = board.current_boot_id()
    pending, stale = board.pending_reboot(boot_id)
    version = board.package_version(module, timeout)
    arch = board.board_arch(module, timeout)
    if params["package_versions"] is not None:
        needed, candidate, compare, warning = board.package_need(
            module, params["package_versions"], params["pinned"], arch, version, timeout)
        if warning:
            module.warn(warning)
        if needed:
            return dict(changed=False, package_needed=True, arch=arch, version=version, candidate=candidate,
                        compare=compare,
                        msg="the board needs the package %s for %s before bootclock runs (installed: %s)"
                        % (candidate or "(none on the controller)", arch, version or "none"))
    planned = board.plan(module, params["planner"], words, timeout)
    path = planned["path"]
    result = dict(changed=False, config=path, settings_changed=False, package_needed=False, arch=arch,
                  trial_prepared=False, trial_needed=False)
    trial = board.read_trial()
    trying = params["trial"] and planned["changes"] and planned["settings"]
    # A trial of an earlier run that this one does not prepare anew is over:
    # its tryboot.txt goes (it is never booted without the trial flag).
    if trial is not None and not trying and not module.check_mode:
        board.remove_trial(module, params["planner"], path, timeout)
        trial = None
    capable = board.trial_capable()

    if not planned["changes"]:
        state = planned["state"]
        result["msg"] = "config.txt already holds what bootclock %s writes: nothing to change" % " ".join(words) \
            if words else "config.txt already holds what bootclock writes: nothing to change"
    elif trying:
        state, trial = prepare_trial(module, planned, capable, boot_id, trial, result)
    elif module.check_mode:
        state = board.plan_state(module, params["planner"], planned["after"], timeout)
        result.update(changed=True, settings_changed=planned["settings"],
                      diff=board.diff(path, planned["before"], planned["after"]),
                      msg="bootclock would change config.txt")
        if planned.get("draw") is not None:
            result["draw"] = planned["draw"]
    else:
        argv = [params["bootclock"], "--debug"] + words
        rc, out, err, remounted = board.run_bootclock(module, argv, os.path.dirname(path), timeout)
        # The planner compares the text now with the one before the run: the
        # lines the firmware reads changed, or did not (with --lotto a draw
        # of bootclock's own decided).
        found = board.plan_after_run(module, params["planner"], path, planned["before"], timeout)
        before, after = planned["before"], found["before"]
        state = found["state"]
        result.update(changed=before != after, settings_changed=found["against"]["settings"],
                      rc=rc, stdout=out, stderr=err,
                      msg="bootclock changed config.txt" if before != after else "bootclock left config.txt as it was")
        if before != after:
            result["diff"] = board.diff(path, before, after)
        if remounted:
            result["msg"] += "; %s remounted read-write, as it was before the run" % os.path.dirname(path)

    if result["settings_changed"] and not result["trial_prepared"] and not result["trial_needed"]:
        if not module.check_mode:
            board.write_record(boot_id, state.get("timestamp"))
        pending = True
    elif stale and not module.check_mode:
        board.remove_record()
    trial_facts = board.trial_facts(path, trial, board.trial_flag(), capable)
    result.update(state=state, reboot_pending=pending, version=version, trial=trial_facts,
                  ansible_facts=dict(bootclock=board.facts(state, pending, version, path, trial_facts)))
    if params["trial"] and params["lotto"] and not trying and result["settings_changed"] \
            and not module.check_mode:
        # The plan's draw was lost, and bootclock, which cannot be given an
        # outcome, drew again and won.
        del result["msg"]
        raise board.BootclockError(
            "bootclock drew again where the plan's draw was lost, and won: config.txt now holds firmware "
            "settings that no trial boot has tried; they take effect at the board's next boot", **result)
    return result


def prepare_trial(module, planned, capable, boot_id, trial, result):
    """The run with trial: config.txt stays as it is; where the board has
    shown that it boots trials, tryboot.txt gets the text bootclock writes.
    Returns the state of config.txt and the record of the trial."""
    params, timeout, path = module.params, module.params["timeout"], planned["path"]
    # The block the plan holds, written by switches without a draw: tryboot.txt
    # now, config.txt at the commit, the same lines both times.
    planned_state = board.plan_state(module, params["planner"], planned["after"], timeout)
    commit = board.switches(planned_state["profile"] if planned_state["profile"] != "none" else "absent",
                            planned_state["singlecore"])
    result.update(settings_changed=True, diff=board.diff(path, planned["before"], planned["after"]),
                  trial_switches=commit)
    if capable is not True:
        result.update(trial_needed=True, changed=module.check_mode,
                      msg="bootclock would change the firmware's settings in config.txt, and the board %s: "
                      "nothing written" % ("cannot boot a trial (a probe found no trial flag)" if capable is False
                                           else "has not shown that it can boot a trial (no probe yet)"))
        return planned["state"], trial
    result.update(changed=True, trial_prepared=True)
    if module.check_mode:
        result["msg"] = "bootclock would write the planned config.txt to %s for a trial boot" \
            % board.tryboot_path(path)
        return planned["state"], trial
    record = {"boot_id": boot_id, "kind": "settings", "switches": commit, "config": path}
    found = board.prepare_trial(module, params["planner"], path, commit, record, timeout)
    result["diff"] = board.diff(path, planned["before"], found["after"])
    result["msg"] = "bootclock wrote the planned config.txt to %s for a trial boot; config.txt is unchanged" \
        % found["written"]
    return planned["state"], record


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    try:
        result = apply(module)
    except board.BootclockError as error:
        module.fail_json(msg=error.msg, **error.result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
