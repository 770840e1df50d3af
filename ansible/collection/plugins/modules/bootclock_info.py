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
bootclock:
  description:
    - I(state)'s profile, singlecore, lotto and timestamp, with
      reboot_pending, version and config; M(bootclock.rpi.bootclock)
      returns the same as C(ansible_facts.bootclock).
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
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.bootclock.rpi.plugins.module_utils import bootclock as board

ARGUMENT_SPEC = dict(
    planner=dict(type="path", default="/usr/sbin/bootclock-plan"),
    timeout=dict(type="int", default=120),
)


def read(module):
    """The task's result."""
    timeout = module.params["timeout"]
    if timeout < 1:
        raise board.BootclockError("timeout must be at least 1 second, not %d" % timeout)
    pending, dummy = board.pending_reboot(board.current_boot_id())
    planned = board.plan(module, module.params["planner"], [], timeout)
    state, path = planned["state"], planned["path"]
    version, arch = board.installed_package(module, timeout)
    if not version or arch == "all":
        arch = board.board_arch(module, timeout)
    return dict(changed=False, config=path, state=state, reboot_pending=pending, version=version, arch=arch,
                bootclock=board.facts(state, pending, version, path))


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    try:
        result = read(module)
    except board.BootclockError as error:
        module.fail_json(msg=error.msg, **error.result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
