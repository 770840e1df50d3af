# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
---
name: packages
short_description: The bootclock packages in a directory of the controller
version_added: "1.1.0"
description:
  - Lists the files C(bootclock_*.deb) in each directory given, with the
    package name, version and dpkg architecture that each file's own
    control data holds (read with C(dpkg-deb --show)), never its file name.
  - Only files whose control data names the package C(bootclock) are
    listed; the others are left out.
  - Runs on the controller, in the task that uses it, with no module on any
    board; the role M(bootclock.rpi.bootclock) lists the controller's
    packages with it once per play.
author:
  - bootclock maintainers (@bootclock)
requirements:
  - C(dpkg-deb) on the controller (the dpkg package)
options:
  _terms:
    description:
      - The directories to look in.
    type: list
    elements: path
    required: true
  timeout:
    description:
      - The time limit, in seconds, of each C(dpkg-deb) call; one still
        running then is killed and the lookup fails saying so.
    type: int
    default: 120
"""

EXAMPLES = r"""
- name: Show the versions of the bootclock packages beside the playbook
  ansible.builtin.debug:
    msg: "{{ query('bootclock.rpi.packages', playbook_dir ~ '/packages') | map(attribute='1') | list }}"
"""

RETURN = r"""
_raw:
  description:
    - One list per package file, sorted by file name, of the package name,
      its version, its dpkg architecture and the file's path.
  type: list
  elements: list
  sample:
    - ["bootclock", "1.1.0", "arm64", "/srv/fleet/packages/bootclock_1.1.0_arm64.deb"]
"""

import glob
import os
import subprocess

from ansible.errors import AnsibleLookupError
from ansible.module_utils.common.text.converters import to_native, to_text
from ansible.plugins.lookup import LookupBase

SHOWFORMAT = "--showformat=${Package} ${Version} ${Architecture}\\n"


def package_fields(path, timeout):
    """(package, version, architecture) of a .deb, from dpkg-deb."""
    argv = ["dpkg-deb", SHOWFORMAT, "--show", path]
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        raise AnsibleLookupError("dpkg-deb --show %s did not finish within %d seconds and was killed" % (path, timeout))
    except OSError as error:
        raise AnsibleLookupError("cannot run dpkg-deb to read %s: %s" % (path, to_native(error)))
    out = to_text(done.stdout, errors="surrogate_or_strict").strip()
    fields = out.split()
    if done.returncode != 0 or len(fields) != 3:
        why = to_text(done.stderr, errors="surrogate_or_strict").strip() or out or "no fields"
        raise AnsibleLookupError("dpkg-deb --show %s failed with exit status %d: %s" % (path, done.returncode, why))
    return fields


def packages_in(directory, timeout):
    found = []
    for path in sorted(glob.glob(os.path.join(glob.escape(directory), "bootclock_*.deb"))):
        package, version, architecture = package_fields(path, timeout)
        if package == "bootclock":
            found.append([package, version, architecture, path])
    return found


class LookupModule(LookupBase):

    def run(self, terms, variables=None, **kwargs):
        self.set_options(var_options=variables, direct=kwargs)
        timeout = self.get_option("timeout")
        if timeout < 1:
            raise AnsibleLookupError("timeout must be at least 1 second, not %d" % timeout)
        found = []
        for directory in terms:
            found.extend(packages_in(to_native(directory), timeout))
        return found
