# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""The module bootclock on the unit tests' board (conftest.py): what it
runs, what it reports, in check mode and in a run, the record of a pending
reboot and the facts; bootclock_info beside it."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import stat
import time

import pytest

from ansible_collections.bootclock.rpi.plugins.module_utils import bootclock as board_utils
from ansible_collections.bootclock.rpi.plugins.modules import bootclock, bootclock_info, bootclock_trial

from ansible_collections.bootclock.rpi.tests.unit.fake_board import BOOT_ID, OTHER_BOOT_ID

OLD = "20200102030405"
NEW = "20270104120000"
FRESH = "dtparam=audio=on\n[pi4]\narm_boost=1\n"


def block(stamp, profile="standard", cores=False):
    values = {"standard": ("500", "175", "175", "275", "-3", "1"), "extreme": ("400", "150", "150", "250", "-4", "2")}
    arm, gpu, core, sdram, volt, state = values[profile]
    text = "\n#UC8776832\n#%s\narm_freq=%s\ngpu_freq=%s\ncore_freq=%s\nsdram_freq=%s\nover_voltage=%s\n" % (
        stamp, arm, gpu, core, sdram, volt)
    if cores:
        text += "# Core configuration\narm_control=0x1\n"
    return text + "\nmm_update=%s\n" % state


def block_lines(profile="standard", cores=False):
    """The planner's state.lines of block(): the firmware's lines, in order."""
    text = block(OLD, profile, cores)
    found = [line.split("=", 1) for line in text.split("\n") if line and not line.startswith(("#", "mm_update="))]
    return [{"name": name, "value": value} for name, value in found]


def lotto_record(stamp):
    return "\n#UC8776832\n#%s\nmm_update=3\n" % stamp


def record(board):
    with open(board.record, encoding="utf-8") as found:
        return json.load(found)


def write_record(board, boot_id, mode=0o755):
    os.mkdir(os.path.dirname(board.record), mode)
    os.chmod(os.path.dirname(board.record), mode)
    with open(board.record, "w", encoding="utf-8") as out:
        json.dump({"boot_id": boot_id, "written": OLD}, out)


# --- no change, a change, check mode -----------------------------------------------
def test_no_change_runs_nothing(board, run_module):
    text = FRESH + block(OLD, "extreme")
    board.write_config(text)
    board.behave(plan={"after": FRESH + block(NEW, "extreme"), "changes": False})
    result = run_module(bootclock, board.args(profile="extreme"))
    assert board.ran() == ["dpkg-query", "dpkg", "planner"]
    assert [line for line in board.log() if line.startswith("planner")] == ["planner --extreme"]
    assert (result["changed"], result["settings_changed"], result["reboot_pending"]) == (False, False, False)
    assert "diff" not in result and "rc" not in result
    assert result["msg"] == "config.txt already holds what bootclock --extreme writes: nothing to change"
    assert result["state"] == {"profile": "extreme", "singlecore": False, "lotto": False, "timestamp": OLD,
                               "lines": block_lines("extreme")}
    assert board.read_config() == text
    assert not os.path.exists(os.path.dirname(board.record))


# The switches of the options, in bootclock's order.
SWITCHES = [
    ({}, ""),
    ({"profile": "extreme"}, "--extreme"),
    ({"profile": "extreme", "singlecore": True, "lotto": True, "force": True}, "--extreme --lotto --force --singlecore"),
    ({"singlecore": True, "lotto": True}, "--lotto --singlecore"),
    ({"profile": "absent", "singlecore": True, "lotto": True, "force": True}, "--undo"),
]


@pytest.mark.parametrize("options, words", SWITCHES)
def test_bootclock_runs_with_the_switches_of_the_options(board, run_module, options, words):
    board.write_config(FRESH)
    board.behave(plan={"after": FRESH + "x=1\n"}, run={"written": FRESH + "x=1\n"})
    result = run_module(bootclock, board.args(**options))
    assert result["changed"], result
    programs = [line for line in board.log() if line.startswith(("planner", "bootclock"))]
    assert programs[:2] == [("planner " + words).strip(), ("bootclock --debug " + words).strip()]
    # The text after the run, compared with a copy of the one before it.
    assert programs[2].startswith("planner --config %s --against " % board.config) and len(programs) == 3


# A run: the text before, what bootclock writes, whether the firmware's
# settings change.
RUNS = {
    "a first block": (FRESH, FRESH + block(NEW), True),
    "another profile": (FRESH + block(OLD), FRESH + block(NEW, "extreme"), True),
    "the core lines": (FRESH + block(OLD), FRESH + block(NEW, cores=True), True),
    "the block removed": (FRESH + block(OLD), FRESH + "\n", True),
    "a lotto record": (FRESH, FRESH + lotto_record(NEW), False),
    "a new timestamp and empty lines": (FRESH + block(OLD), FRESH + "\n\n" + block(NEW), False),
    "no final line feed": ("dtparam=audio=on", "dtparam=audio=on" + block(NEW), True),
}


@pytest.mark.parametrize("name", RUNS)
def test_a_run_reports_the_change_exactly_and_check_mode_the_same(board, run_module, name):
    before, after, settings = RUNS[name]
    board.write_config(before)
    board.behave(plan={"after": after, "settings": settings}, run={"written": after})
    checked = run_module(bootclock, board.args(), check_mode=True)
    assert board.read_config() == before and "bootclock" not in board.ran()
    assert checked["msg"] == "bootclock would change config.txt"
    assert not os.path.exists(board.record)

    result = run_module(bootclock, board.args())
    assert board.read_config() == after
    assert result["msg"] == "bootclock changed config.txt; %s remounted read-write, as it was before the run" \
        % board.boot
    assert result["diff"] == {"before_header": board.config + " (before)", "after_header": board.config + " (after)",
                              "before": before, "after": after}
    assert (result["rc"], result["stdout"]) == (0, "DEBUG: Script started\n")
    for key in ("changed", "diff", "settings_changed", "state", "reboot_pending", "version", "config",
                "ansible_facts"):
        assert checked[key] == result[key], key
    assert (result["changed"], result["settings_changed"], result["reboot_pending"]) == (True, settings, settings)


def test_check_mode_reports_the_state_of_the_planned_text(board, run_module):
    board.write_config(FRESH + block(OLD))
    board.behave(plan={"after": FRESH + lotto_record(NEW) + block(OLD), "settings": False,
                       "draw": {"outcome": "lost", "switches": None}})
    result = run_module(bootclock, board.args(lotto=True), check_mode=True)
    assert result["state"] == {"profile": "standard", "singlecore": False, "lotto": True, "timestamp": OLD,
                               "lines": block_lines()}
    assert result["draw"] == {"outcome": "lost", "switches": None}
    assert result["ansible_facts"]["bootclock"]["lotto"] is True
    # The planned text went to a copy in a directory of the run's own, removed after it.
    plans = [line for line in board.log() if line.startswith("planner")]
    copy = plans[1].split(" ", 2)[2]
    assert plans[1].startswith("planner --config ") and copy != board.config
    assert not os.path.exists(os.path.dirname(copy))


# The boot partition's mount state before the run, whether the module
# remounts it read-write after bootclock left it read-only.
MOUNTS = {"read-write": ("rw", True), "read-only": ("ro", False), "no mount point": ("none", False)}


@pytest.mark.parametrize("name", MOUNTS)
def test_a_read_write_boot_partition_stays_read_write(board, run_module, name):
    mounted, remounted = MOUNTS[name]
    board.mount(mounted)
    board.write_config(FRESH)
    leaves = "none" if mounted == "none" else "ro"
    board.behave(plan={"after": FRESH + block(NEW)}, run={"written": FRESH + block(NEW), "leaves": leaves})
    result = run_module(bootclock, board.args())
    assert result["changed"] and not result.get("failed"), result
    assert ("mount -o remount,rw " + board.boot in board.log()) == remounted
    assert board.mount_state() == ("rw" if remounted else "" if mounted == "none" else "ro")
    assert result["msg"].endswith("as it was before the run") == remounted


# --- failures -----------------------------------------------------------------------
TRACE = ("DEBUG: Script started\nDEBUG: Arguments: {}\nDEBUG: Error: Not running on a Raspberry Pi\n")


def test_a_failing_bootclock_fails_with_its_status_trace_and_cause_lines(board, run_module):
    board.write_config(FRESH)
    board.behave(plan={"after": FRESH + block(NEW)},
                 run={"trace": TRACE, "stderr": "mount: /boot/firmware: not mounted.\n", "rc": 1})
    result = run_module(bootclock, board.args(profile="extreme"))
    assert result["failed"] and result["rc"] == 1
    assert result["msg"] == ("%s --debug --extreme failed with exit status 1: mount: /boot/firmware: not mounted.; "
                             "Error: Not running on a Raspberry Pi" % board.bootclock)
    assert (result["stdout"], result["stderr"]) == (TRACE, "mount: /boot/firmware: not mounted.\n")
    # The boot partition is read-write again; no reboot is recorded.
    assert board.mount_state() == "rw"
    assert not os.path.exists(board.record)


def test_a_failed_remount_fails_the_run_and_says_so(board, run_module):
    board.write_config(FRESH)
    board.behave(plan={"after": FRESH + block(NEW)}, run={"written": FRESH + block(NEW)},
                 mount={"rc": 32, "stderr": "cannot remount"})
    result = run_module(bootclock, board.args())
    assert result["failed"] and result["rc"] == 0
    assert result["msg"] == ("cannot remount %s read-write as it was before the run: mount exited with status 32: "
                             "mount: cannot remount" % board.boot)


# A planner that fails: what it does, what the message must say.
PLANNER_FAILURES = {
    "a FIFO": ({"rc": 1, "stderr": "bootclock-plan: /boot/firmware/config.txt: not a regular file (a FIFO)\n"},
               "failed with exit status 1: bootclock-plan: /boot/firmware/config.txt: not a regular file (a FIFO)"),
    "no config.txt": ({"rc": 1, "stderr": "bootclock-plan: no config.txt in /boot/firmware, /boot or /boot/efi\n"},
                      "failed with exit status 1: bootclock-plan: no config.txt in /boot/firmware, /boot or /boot/efi"),
    "no JSON": ({"stdout": "{\"path\": "}, "printed no JSON object: Expecting value: line 1 column 10 (char 9)"),
    "a JSON object without its keys": ({"stdout": "{\"path\": \"/boot/firmware/config.txt\", \"changes\": 1}"},
                                       "without the keys it should have, or of other types: before, state, switches, "
                                       "writes, after, changes, settings"),
}


@pytest.mark.parametrize("name", PLANNER_FAILURES)
def test_a_planner_that_fails_fails_the_task_with_its_cause(board, run_module, name):
    plan, message = PLANNER_FAILURES[name]
    board.write_config(FRESH)
    board.behave(plan=plan)
    for module, args in ((bootclock, board.args()), (bootclock_info, {"planner": board.planner})):
        result = run_module(module, args)
        assert result["failed"], result
        assert result["msg"].startswith(board.planner) and result["msg"].endswith(message), result["msg"]
    assert "bootclock" not in board.ran()


def test_a_missing_planner_is_named(board, run_module):
    result = run_module(bootclock, board.args(planner="/nonexistent/bootclock-plan"))
    assert result["failed"]
    assert result["msg"] == "cannot run /nonexistent/bootclock-plan: No such file or directory"


# What hangs: the planner or bootclock. Each is killed at the time limit.
HANGS = {
    "the planner": ({"plan": {"sleep": 600}}, "%(planner)s did not finish within 1 seconds (timeout) and was killed"),
    "bootclock": ({"plan": {"after": FRESH + "x=1\n"}, "run": {"sleep": 600}},
                  "%(bootclock)s --debug did not finish within 1 seconds (timeout) and was killed"),
}


@pytest.mark.parametrize("name", HANGS)
def test_a_command_that_hangs_is_killed_at_the_time_limit(board, run_module, name):
    how, message = HANGS[name]
    board.write_config(FRESH)
    board.behave(**how)
    started = time.monotonic()
    result = run_module(bootclock, board.args(timeout=1))
    assert time.monotonic() - started < 30
    assert result["failed"] and result["msg"] == message % {"planner": board.planner, "bootclock": board.bootclock}
    if name == "bootclock":
        # What it wrote before it was killed is the trace; the partition stays read-write.
        assert result["stdout"] == "DEBUG: Script started\n"
        assert board.mount_state() == "rw"


def test_a_timeout_below_one_second_is_refused(board, run_module):
    result = run_module(bootclock, board.args(timeout=0))
    assert result["failed"] and result["msg"] == "timeout must be at least 1 second, not 0"
    assert board.ran() == []


# --- the record of a pending reboot ----------------------------------------------------
def test_a_run_that_changes_the_settings_records_the_pending_reboot(board, run_module):
    board.write_config(FRESH)
    board.behave(plan={"after": FRESH + block(NEW, "extreme"), "settings": True},
                 run={"written": FRESH + block(NEW, "extreme")})
    result = run_module(bootclock, board.args(profile="extreme"))
    assert result["reboot_pending"] and result["settings_changed"]
    assert record(board) == {"boot_id": BOOT_ID, "written": NEW}
    directory = os.lstat(os.path.dirname(board.record))
    assert stat.S_IMODE(directory.st_mode) == 0o755
    assert stat.S_IMODE(os.lstat(board.record).st_mode) == 0o644
    assert os.listdir(os.path.dirname(board.record)) == ["reboot-pending"]
    # A later run with nothing to change, and bootclock_info, still know it.
    board.behave(plan={"after": FRESH + block(NEW, "extreme"), "changes": False})
    assert run_module(bootclock, board.args(profile="extreme"))["reboot_pending"]
    assert run_module(bootclock_info, {"planner": board.planner})["reboot_pending"]


# A record found before a run with nothing to change: (boot id it holds, or
# its bytes), check mode, whether the board waits, whether it stays.
RECORDS = {
    "of this boot": (BOOT_ID, False, True, True),
    "of this boot, check mode": (BOOT_ID, True, True, True),
    "of an earlier boot": (OTHER_BOOT_ID, False, False, False),
    "of an earlier boot, check mode": (OTHER_BOOT_ID, True, False, True),
    "that holds no JSON": (b"\x00\x01", False, False, False),
}


@pytest.mark.parametrize("name", RECORDS)
def test_a_record_counts_for_its_own_boot_only(board, run_module, name):
    found, check_mode, pending, stays = RECORDS[name]
    if isinstance(found, bytes):
        write_record(board, BOOT_ID)
        with open(board.record, "wb") as out:
            out.write(found)
    else:
        write_record(board, found)
    board.write_config(FRESH)
    board.behave(plan={"after": FRESH, "changes": False})
    result = run_module(bootclock, board.args(), check_mode=check_mode)
    assert (result["reboot_pending"], result["ansible_facts"]["bootclock"]["reboot_pending"]) == (pending, pending)
    assert os.path.exists(board.record) == stays
    info = run_module(bootclock_info, {"planner": board.planner})
    assert info["reboot_pending"] == pending


def test_a_record_that_is_no_regular_file_is_never_read(board, run_module):
    os.mkdir(os.path.dirname(board.record), 0o755)
    os.mkfifo(board.record)
    board.write_config(FRESH)
    result = run_module(bootclock, board.args())
    assert result["failed"] and result["msg"] == "%s is not a regular file of root's: it is left alone" % board.record
    assert board.ran() == [] and stat.S_ISFIFO(os.lstat(board.record).st_mode)


def test_a_record_directory_others_can_write_to_is_left_alone(board, run_module):
    write_record(board, BOOT_ID, mode=0o777)
    board.write_config(FRESH)
    result = run_module(bootclock_info, {"planner": board.planner})
    assert result["failed"]
    assert result["msg"] == ("%s belongs to uid %d with mode 777: only a directory of root's that no one else can "
                             "write to holds the record of a pending reboot; it is left alone"
                             % (os.path.dirname(board.record), os.geteuid()))
    assert os.path.exists(board.record)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a file of another user's needs root")
def test_a_record_of_another_user_is_never_read(board, run_module):
    write_record(board, BOOT_ID)
    os.chown(board.record, 65534, 65534)
    board.write_config(FRESH)
    result = run_module(bootclock, board.args())
    assert result["failed"] and "is not a regular file of root's" in result["msg"]
    assert board.ran() == []


# --- facts -------------------------------------------------------------------------------
# The installed package's version as dpkg-query answers, the version reported.
VERSIONS = {"installed": ("1.4.0", "1.4.0"), "none installed": (None, "")}


@pytest.mark.parametrize("name", VERSIONS)
def test_the_modules_return_the_facts_bootclock_info_as_its_result(board, run_module, name):
    installed, version = VERSIONS[name]
    board.write_config(FRESH + block(OLD, "extreme", cores=True) + lotto_record(OLD))
    board.behave(version=installed, plan={"after": FRESH, "changes": False})
    facts = {"profile": "extreme", "singlecore": True, "lotto": True, "timestamp": OLD, "reboot_pending": False,
             "version": version, "config": board.config,
             "trial": {"flag": None, "capable": None, "prepared": False}}
    for module, args in ((bootclock, board.args()), (bootclock_info, {"planner": board.planner})):
        for check_mode in (False, True):
            result = run_module(module, args, check_mode=check_mode)
            if module is bootclock:
                assert result["ansible_facts"] == {"bootclock": facts}
            else:  # an info module sets no facts
                assert "ansible_facts" not in result and result["bootclock"] == facts
            assert result["version"] == version and result["config"] == board.config
            assert result["changed"] is False


def test_bootclock_info_changes_nothing(board, run_module):
    write_record(board, OTHER_BOOT_ID)
    board.write_config(FRESH)
    result = run_module(bootclock_info, {"planner": board.planner})
    assert (result["changed"], result["reboot_pending"]) == (False, False)
    assert board.log()[0] == "planner" and "bootclock" not in board.ran()
    assert os.path.exists(board.record)


def test_the_argument_specs_match_the_documentation():
    import yaml

    for module in (bootclock, bootclock_info, bootclock_trial):
        options = yaml.safe_load(module.DOCUMENTATION)["options"]
        assert sorted(options) == sorted(module.ARGUMENT_SPEC), module.__name__
        for name, argument in module.ARGUMENT_SPEC.items():
            documented = {key: options[name][key] for key in ("type", "default", "choices", "required")
                          if key in options[name]}
            assert documented == argument, name
        for text in (module.EXAMPLES, module.RETURN):
            yaml.safe_load(text)


def test_the_state_directory_is_made_only_where_its_parent_is(board, run_module, monkeypatch):
    monkeypatch.setattr(board_utils, "PENDING_RECORD", os.path.join(board.root, "no", "bootclock", "reboot-pending"))
    board.write_config(FRESH)
    board.behave(plan={"after": FRESH + block(NEW), "settings": True}, run={"written": FRESH + block(NEW)})
    result = run_module(bootclock, board.args())
    assert result["failed"] and result["msg"].startswith(
        "cannot make the directory %s for the record of a pending reboot: " % os.path.join(board.root, "no", "bootclock"))


# --- the package the controller holds ----------------------------------------------
# The installed version, the controller's versions, pinned: whether the board
# needs the package first, and how its version compares.
PACKAGES = {
    "the same version": ("1.4.0", {"arm64": "1.4.0"}, False, False, None),
    "none installed": ("", {"arm64": "1.4.0"}, False, True, "none"),
    "an older one": ("1.3.9", {"arm64": "1.4.0", "armhf": "1.3.9"}, False, True, "older"),
    "a newer one, kept": ("1.10.0", {"arm64": "1.4.0"}, False, False, None),
    "a newer one, pinned": ("1.10.0", {"arm64": "1.4.0"}, True, True, "newer"),
    "none for its architecture": ("1.4.0", {"armhf": "1.5.0"}, False, False, None),
    "none installed and none for its architecture": ("", {"armhf": "1.5.0"}, False, True, "none"),
    "the versions as lists": ("1.3.9", {"arm64": ["1.4.0"], "armhf": ["1.3.9", "1.4.0"]}, False, True, "older"),
}


@pytest.mark.parametrize("name", PACKAGES)
def test_the_package_the_board_needs_comes_before_bootclock(board, run_module, monkeypatch, name):
    installed, versions, pinned, needed, compare = PACKAGES[name]
    warned = []
    monkeypatch.setattr(bootclock.AnsibleModule, "warn", lambda self, warning: warned.append(warning))
    board.write_config(FRESH)
    board.behave(version=installed, plan={"after": FRESH + block(NEW)}, run={"written": FRESH + block(NEW)})
    result = run_module(bootclock, board.args(package_versions=versions, pinned=pinned))
    assert (result["package_needed"], result["arch"]) == (needed, "arm64")
    if needed:
        assert not result["changed"] and "planner" not in board.ran() and "bootclock" not in board.ran()
        candidate = versions.get("arm64", "")
        expected = (compare, candidate[0] if isinstance(candidate, list) else candidate, installed)
        assert (result["compare"], result["candidate"], result["version"]) == expected
        assert board.read_config() == FRESH
    else:
        assert result["changed"] and board.read_config() == FRESH + block(NEW)
    assert ("newer than the package 1.4.0 for arm64" in " ".join(warned)) == (name == "a newer one, kept")


def test_several_versions_for_the_boards_architecture_fail_before_anything_runs(board, run_module):
    board.write_config(FRESH)
    result = run_module(bootclock, board.args(package_versions={"arm64": ["1.4.0", "1.5.0"]}))
    assert result["failed"] and "several versions of the bootclock package for arm64 (1.4.0, 1.5.0)" in result["msg"]
    assert "planner" not in board.ran() and board.read_config() == FRESH
