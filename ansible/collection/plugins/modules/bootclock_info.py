#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
---
module: bootclock_info
short_description: What bootclock left in a Raspberry Pi's config.txt, and whether a reboot is pending
version_added: "1.1.0"
description:
  - Reads, with the planner C(bootclock-plan) of the bootclock package,
    what C(config.txt) holds of bootclock's (the profile, the core lines, a
    lotto record, the settings block's timestamp), whether the board waits
    for a reboot to take firmware settings a run of
    M(bootclock.rpi.bootclock) wrote in the current boot, and the installed
    package's version.
  - Changes nothing on the board; a record of a pending reboot from an
    earlier boot is left for M(bootclock.rpi.bootclock) to remove.
  - Returns what M(bootclock.rpi.bootclock) returns as the facts
    C(ansible_facts.bootclock) in its result, as I(bootclock); as an info
    module it sets no facts. Register the result to use it.
author:
  - bootclock maintainers (@bootclock)
requirements:
  - the bootclock package's planner C(bootclock-plan) on the board, or at
    the path I(planner)
  - Python 3.6 or later on the board
  - coreutils' C(timeout) on the board (the time limit of the commands)
options:
  planner:
    description:
      - The planner C(bootclock-plan).
    type: path
    default: /usr/sbin/bootclock-plan
  timeout:
    description:
      - The time limit, in seconds, of every command the module runs (the
        planner, C(dpkg-query)). A command still running then is killed and
        the task fails saying so.
    type: int
    default: 120
  readback:
    description:
      - Also read back, with C(vcgencmd), what the firmware applied at this
        boot, for each line of the settings block of the file it read
        (C(tryboot.txt) in a trial boot, else C(config.txt)), the value
        C(vcgencmd get_config NAME) reports against the one written; the ARM
        clock (C(measure_clock arm)), the core voltage (C(measure_volts
        core)) and C(get_throttled). Returned as I(readback).
      - A line the firmware does not report as written (another value, or
        none) is a warning naming the line and both values.
      - Without C(vcgencmd) (or where it fails) the readback says "not
        verified", never a guess.
    type: bool
    default: false
  require_applied:
    description:
      - Read back as with I(readback), and fail where a line is not reported
        as written, or where nothing could be verified.
    type: bool
    default: false
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - The module changes nothing; it runs in check mode as it does
        otherwise.
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
seealso:
  - module: bootclock.rpi.bootclock
notes:
  - The planner reads C(config.txt) where bootclock finds it, the first of
    C(/boot/firmware), C(/boot) and C(/boot/efi) that holds one. Reading it
    may need root (C(become)).
"""

EXAMPLES = r"""
- name: Read what bootclock left on the board
  become: true
  bootclock.rpi.bootclock_info:
  register: bootclock_found

- name: Show the boards that wait for a reboot
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }}: {{ bootclock_found.bootclock.profile }}, reboot pending"
  when: bootclock_found.reboot_pending

- name: Read back what the firmware applied, and fail where a line was not
  become: true
  bootclock.rpi.bootclock_info:
    require_applied: true
  register: bootclock_applied

- name: Check that the board came back with its settings and no pending reboot
  become: true
  bootclock.rpi.bootclock_info:
  register: bootclock_after
  failed_when: >-
    bootclock_after.reboot_pending
    or bootclock_after.state.profile != 'extreme'
"""

RETURN = r"""
config:
  description: The path of C(config.txt).
  returned: success
  type: str
  sample: /boot/firmware/config.txt
state:
  description: What C(config.txt) holds of bootclock's.
  returned: success
  type: dict
  contains:
    profile:
      description: C(standard), C(extreme), or C(none) (no settings block).
      type: str
      sample: standard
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
reboot_pending:
  description:
    - Whether the board waits for a reboot to take firmware settings that a
      run of M(bootclock.rpi.bootclock) wrote in the current boot.
  returned: success
  type: bool
  sample: false
version:
  description: The installed bootclock package's version; empty where none
    is installed.
  returned: success
  type: str
  sample: 1.1.0
arch:
  description: The board's dpkg architecture.
  returned: success
  type: str
  sample: arm64
trial:
  description:
    - The trial facts (flag, capable, prepared), as
      M(bootclock.rpi.bootclock) returns them.
  returned: success
  type: dict
  sample: {flag: null, capable: null, prepared: false}
readback:
  description:
    - With I(readback) or I(require_applied), what the firmware reports;
      also in I(bootclock). Where not verified only I(verified), I(reason)
      and I(file).
  returned: with readback
  type: dict
  contains:
    verified:
      description: Whether C(vcgencmd) answered.
      type: bool
    reason:
      description: Why not verified, beginning C(not verified).
      type: str
    file:
      description: The file whose block was compared (C(tryboot.txt) in a
        trial boot).
      type: str
    lines:
      description: Per line of the block, I(name), I(requested) (as
        written), I(reported) (by C(get_config); null where none) and
        I(applied) (true, false, or null where none was reported).
      type: list
      elements: dict
    arm_clock_hz:
      description: The measured ARM clock, in Hz.
      type: int
    core_volts:
      description: The measured core voltage, in volts.
      type: float
    throttled:
      description: C(get_throttled)'s value, as it prints it.
      type: str
    throttled_now:
      description: The conditions of bits 0x1 to 0x8 (C(under-voltage),
        C(arm frequency capped), C(throttled), C(soft temperature limit)).
      type: list
      elements: str
    throttled_since_boot:
      description: The same conditions, at some time since boot (bits 0x10000
        to 0x80000).
      type: list
      elements: str
    not_applied:
      description: The warnings, one per line the firmware did not report as
        written.
      type: list
      elements: str
  sample:
    verified: true
    file: /boot/firmware/config.txt
    lines:
      - {name: arm_freq, requested: "500", reported: "500", applied: true}
      - {name: sdram_freq, requested: "275", reported: "3200", applied: false}
    arm_clock_hz: 500000000
    core_volts: 0.8
    throttled: "0x0"
    throttled_now: []
    throttled_since_boot: []
bootclock:
  description:
    - I(state)'s profile, singlecore, lotto and timestamp, with
      reboot_pending, version, config and trial (and readback, with
      I(readback)); M(bootclock.rpi.bootclock) returns the same as
      C(ansible_facts.bootclock).
  returned: success
  type: dict
  sample:
    profile: standard
    singlecore: false
    lotto: false
    timestamp: "20261215200225"
    reboot_pending: false
    version: 1.1.0
    config: /boot/firmware/config.txt
    trial: {flag: null, capable: null, prepared: false}
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.bootclock.rpi.plugins.module_utils import bootclock as board

ARGUMENT_SPEC = dict(
    planner=dict(type="path", default="/usr/sbin/bootclock-plan"),
    timeout=dict(type="int", default=120),
    readback=dict(type="bool", default=False),
    require_applied=dict(type="bool", default=False),
)


def read(module):
    """The task's result."""
    params = module.params
    timeout = params["timeout"]
    if timeout < 1:
        raise board.BootclockError("timeout must be at least 1 second, not %d" % timeout)
    pending, dummy = board.pending_reboot(board.current_boot_id())
    planned = board.plan(module, params["planner"], [], timeout)
    state, path = planned["state"], planned["path"]
    version = board.package_version(module, timeout)
    arch = board.board_arch(module, timeout)
    trial = board.read_trial_facts(path)
    result = dict(changed=False, config=path, state=state, reboot_pending=pending, version=version, arch=arch,
                  trial=trial, bootclock=board.facts(state, pending, version, path, trial))
    if params["readback"] or params["require_applied"]:
        found = read_back(module, planned, trial, timeout)
        result["readback"] = result["bootclock"]["readback"] = found
        warnings = found["not_applied"] = board.not_applied(found)
        for warning in warnings:
            module.warn(warning)
        if params["require_applied"] and (warnings or not found["verified"]):
            raise board.BootclockError("require_applied: " + ("; ".join(warnings) or found["reason"]), **result)
    return result


def read_back(module, planned, trial, timeout):
    """The readback of the block of the file the firmware read at this boot:
    tryboot.txt in a trial boot, config.txt otherwise."""
    read = planned
    tryboot = board.tryboot_path(planned["path"])
    if trial["flag"] is True and os.path.isfile(tryboot):
        read = board.plan(module, module.params["planner"], [], timeout, config=tryboot)
    lines = read["state"].get("lines")
    if not isinstance(lines, list) or not all(isinstance(line, dict) and isinstance(line.get("name"), str)
                                              and isinstance(line.get("value"), str) for line in lines):
        raise board.BootclockError("%s printed no state.lines (a planner older than the module?)"
                                   % module.params["planner"])
    found = board.readback(module, lines, timeout)
    found["file"] = read["path"]
    return found


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    try:
        result = read(module)
    except board.BootclockError as error:
        module.fail_json(msg=error.msg, **error.result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
