# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""The lookup bootclock.rpi.packages over real .deb files that dpkg-deb
builds here: the fields come from each package's control data, never its
file name; other packages are left out; a file dpkg-deb cannot read fails
the lookup, naming it."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import shutil
import subprocess

import pytest

from ansible.errors import AnsibleLookupError
from ansible.plugins.loader import lookup_loader


def lookup():
    """The lookup as Ansible loads it, with its options' documentation."""
    return lookup_loader.get("bootclock.rpi.packages")


pytestmark = pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="no dpkg-deb on this controller")


def build_deb(tmp_path, directory, file_name, package, version, arch):
    tree = tmp_path / ("tree-" + file_name)
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        "Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: t <t@example.org>\nDescription: t\n"
        % (package, version, arch))
    target = directory / file_name
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(target)], check=True,
                   stdout=subprocess.DEVNULL)
    return str(target)


def test_the_packages_come_from_their_control_data(tmp_path):
    directory = tmp_path / "packages with blanks [and brackets]"
    directory.mkdir()
    # The file names say other versions than the packages: the package's word holds.
    arm64 = build_deb(tmp_path, directory, "bootclock_9.9.9_arm64.deb", "bootclock", "1.1.0", "arm64")
    armhf = build_deb(tmp_path, directory, "bootclock_1.0_armhf.deb", "bootclock", "1.1.0~rc1", "armhf")
    build_deb(tmp_path, directory, "bootclock_other.deb", "something-else", "2.0", "arm64")
    (directory / "README").write_text("not a package\n")
    found = lookup().run([str(directory)], variables={})
    # Sorted by file name.
    assert found == [["bootclock", "1.1.0~rc1", "armhf", armhf], ["bootclock", "1.1.0", "arm64", arm64]]


def test_an_empty_or_missing_directory_has_none(tmp_path):
    assert lookup().run([str(tmp_path), str(tmp_path / "missing")], variables={}) == []


def test_a_file_dpkg_deb_cannot_read_fails_naming_it(tmp_path):
    broken = tmp_path / "bootclock_1.1.0_arm64.deb"
    broken.write_bytes(b"!<arch>\nnot a package")
    with pytest.raises(AnsibleLookupError) as raised:
        lookup().run([str(tmp_path)], variables={})
    assert str(raised.value).startswith("dpkg-deb --show %s failed with exit status 2: " % broken)


def test_a_timeout_below_one_second_is_refused(tmp_path):
    with pytest.raises(AnsibleLookupError, match="timeout must be at least 1 second, not 0"):
        lookup().run([str(tmp_path)], variables={}, timeout=0)
