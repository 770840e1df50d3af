# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""The shared code of the modules: the trace's cause lines, the lines the
firmware reads, the mount table, commands with a time limit and the
planner's JSON."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import sys
import time

import pytest

from ansible_collections.bootclock.rpi.plugins.module_utils import bootclock as board_utils

# A trace, its cause lines.
CAUSES = [
    ("DEBUG: Script started\nDEBUG: Script completed successfully\n", ""),
    ("DEBUG: Script started\nDEBUG: Error: Not running on a Raspberry Pi\n", "Error: Not running on a Raspberry Pi"),
    ("DEBUG: Attempting to mount /boot/firmware as read-write\nmount: /boot/firmware: cannot remount.\n"
     "DEBUG: Error remounting /boot/firmware: mount exited with status 32\n"
     "DEBUG: Error: Failed to mount boot partition as read-write\n",
     "mount: /boot/firmware: cannot remount.; Error remounting /boot/firmware: mount exited with status 32; "
     "Error: Failed to mount boot partition as read-write"),
    ("bootclock: cannot write /boot/firmware/config.txt: No space left on device\nDEBUG: Error: Failed to apply",
     "bootclock: cannot write /boot/firmware/config.txt: No space left on device; Error: Failed to apply"),
    # Not at the start of a line, or a warning: no cause.
    ("DEBUG: WARNING: No changes were made to the config\nnote: DEBUG: Error\n", ""),
]


@pytest.mark.parametrize("trace, causes", CAUSES)
def test_cause_lines(trace, causes):
    assert board_utils.cause_lines(trace) == causes


SWITCHES = [
    (("standard", False, False, False), []),
    (("extreme", True, True, True), ["--extreme", "--lotto", "--force", "--singlecore"]),
    (("standard", True, False, True), ["--force", "--singlecore"]),
    (("absent", True, True, True), ["--undo"]),
]


@pytest.mark.parametrize("options, words", SWITCHES)
def test_switches_in_bootclocks_order(options, words):
    assert board_utils.switches(*options) == words


def test_mount_state_takes_the_last_mount_of_the_directory(tmp_path, monkeypatch):
    table = tmp_path / "mountinfo"
    table.write_text("22 1 0:21 / / rw,relatime - tmpfs root rw\n"
                     "36 22 179:1 / /boot/firmware rw,relatime - vfat /dev/mmcblk0p1 rw\n"
                     "37 36 179:1 / /boot/firmware ro,relatime - vfat /dev/mmcblk0p1 rw\n"
                     "38 22 179:2 / /boot/my\\040firmware rw,nosuid - vfat /dev/mmcblk0p2 ro\n"
                     "39 22 179:3 / /boot/firmware2 rw - vfat /dev/mmcblk0p3 rw\n")
    monkeypatch.setattr(board_utils, "MOUNTINFO", str(table))
    assert board_utils.mount_state("/boot/firmware") == "ro"
    assert board_utils.mount_state("/boot/my firmware") == "rw"
    assert board_utils.mount_state("/boot") == ""


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!%s\n%s" % (sys.executable, body))
    path.chmod(0o755)
    return str(path)


def test_run_keeps_the_outputs_apart(tmp_path, ansible_module):
    both = script(tmp_path, "both", "import sys\nfor n in range(3):\n"
                                    "    sys.stdout.write('out%d\\n' % n); sys.stdout.flush()\n"
                                    "    sys.stderr.write('err%d\\n' % n); sys.stderr.flush()\nsys.exit(3)\n")
    assert board_utils.run(ansible_module, [both, "$HOME", "~"], 30) == (3, "out0\nout1\nout2\n", "err0\nerr1\nerr2\n")


def test_run_passes_the_arguments_as_they_are(tmp_path, ansible_module):
    echo = script(tmp_path, "echo", "import sys\nprint(repr(sys.argv[1:]))\n")
    assert board_utils.run(ansible_module, [echo, "$HOME", "~", "a b"], 30)[1] == "['$HOME', '~', 'a b']\n"


def test_run_kills_a_command_and_what_it_started_at_the_time_limit(tmp_path, ansible_module):
    marker = tmp_path / "child-pid"
    hangs = script(tmp_path, "hangs",
                   "import subprocess, sys, time\n"
                   "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'])\n"
                   "open(%r, 'w').write(str(child.pid))\n"
                   "print('started', flush=True)\ntime.sleep(600)\n" % str(marker))
    started = time.monotonic()
    with pytest.raises(board_utils.BootclockError) as failure:
        board_utils.run(ansible_module, [hangs, "--debug"], 1)
    assert time.monotonic() - started < 1 + board_utils.KILL_GRACE + 5
    assert failure.value.msg == "%s --debug did not finish within 1 seconds (timeout) and was killed" % hangs
    assert failure.value.result == {"stdout": "started\n", "stderr": ""}
    child = int(marker.read_text())
    for dummy in range(50):
        if not os.path.exists("/proc/%d" % child) or "Z" in state_of(child):
            break
        time.sleep(0.1)
    else:
        raise AssertionError("the command's child %d outlived the time limit" % child)


def test_run_kills_a_command_that_ignores_sigterm(tmp_path, ansible_module, monkeypatch):
    monkeypatch.setattr(board_utils, "KILL_GRACE", 1)
    stubborn = script(tmp_path, "stubborn", "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                            "time.sleep(600)\n")
    started = time.monotonic()
    with pytest.raises(board_utils.BootclockError) as failure:
        board_utils.run(ansible_module, [stubborn], 1)
    assert time.monotonic() - started < 10
    assert failure.value.msg.endswith("did not finish within 1 seconds (timeout) and was killed")


def state_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as found:
            return found.read().rsplit(")", 1)[1].split()[0]
    except IOError:
        return "gone"


def test_a_status_like_timeouts_before_the_limit_is_the_commands(tmp_path, ansible_module):
    exits = script(tmp_path, "exits", "import sys\nsys.exit(124)\n")
    assert board_utils.run(ansible_module, [exits], 30) == (124, "", "")


@pytest.mark.parametrize("name, why", [("none", "No such file or directory"), ("plain", "not an executable file")])
def test_run_names_a_command_that_cannot_start(tmp_path, ansible_module, name, why):
    (tmp_path / "plain").write_text("")
    with pytest.raises(board_utils.BootclockError) as failure:
        board_utils.run(ansible_module, [str(tmp_path / name)], 5)
    assert failure.value.msg == "cannot run %s: %s" % (tmp_path / name, why)


def test_a_record_is_written_whole_in_a_new_directory(tmp_path, monkeypatch):
    path = tmp_path / "bootclock" / "reboot-pending"
    monkeypatch.setattr(board_utils, "PENDING_RECORD", str(path))
    board_utils.write_record("id-1", None)
    assert path.read_text() == '{"boot_id": "id-1", "written": null}\n'
    board_utils.write_record("id-2", "20270104120000")
    assert path.read_text() == '{"boot_id": "id-2", "written": "20270104120000"}\n'
    assert os.listdir(str(path.parent)) == ["reboot-pending"]
    assert board_utils.pending_reboot("id-2") == (True, False)
    assert board_utils.pending_reboot("id-3") == (False, True)
    board_utils.remove_record()
    assert board_utils.pending_reboot("id-2") == (False, False)
    board_utils.remove_record()


def test_a_record_directory_that_is_a_link_is_left_alone(tmp_path, monkeypatch):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "bootclock").symlink_to(tmp_path / "elsewhere")
    monkeypatch.setattr(board_utils, "PENDING_RECORD", str(tmp_path / "bootclock" / "reboot-pending"))
    with pytest.raises(board_utils.BootclockError) as failure:
        board_utils.write_record("id-1", None)
    assert failure.value.msg == ("%s is not a directory: it is left alone and the record of a pending reboot cannot be kept"
                                 % (tmp_path / "bootclock"))
    assert os.listdir(str(tmp_path / "elsewhere")) == []


# The bytes of /proc/device-tree/chosen/bootloader/tryboot, the flag read.
FLAGS = [(None, None), (b"", None), (b"\x00\x00\x00\x01", True), (b"\x00\x00\x00\x00", False),
         (b"\x01\x00\x00\x00", True), (b"\x00\x00\x01\x00", True)]


@pytest.mark.parametrize("data, flag", FLAGS)
def test_trial_flag_is_a_big_endian_integer_or_none(tmp_path, monkeypatch, data, flag):
    path = tmp_path / "tryboot"
    if data is not None:
        path.write_bytes(data)
    monkeypatch.setattr(board_utils, "TRYBOOT_FLAG", str(path))
    assert board_utils.trial_flag() is flag


# A value written, the one the firmware reports: applied as written?
APPLIED = [("500", "500", True), ("500", "600", False), ("-3", "-3", True), ("0x1", "1", True),
           ("-3", "0", False), ("500", None, None), ("1", "1 ", True), ("on", "on", True), ("on", "1", False)]


@pytest.mark.parametrize("requested, reported, applied", APPLIED)
def test_applied_compares_numbers_as_numbers(requested, reported, applied):
    assert board_utils.applied(requested, reported) is applied
