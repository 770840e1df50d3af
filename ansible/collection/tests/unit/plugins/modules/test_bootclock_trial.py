# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""Trial boots on the unit tests' board (conftest.py): the module bootclock
with trial (tryboot.txt written in place of config.txt, only on a board
that boots trials), bootclock_trial's probe, commit and removal, what a
power cut or failure leaves and how a rerun clears it; bootclock_info's
readback of what the firmware applied."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import stat

import pytest

from ansible_collections.bootclock.rpi.plugins.modules import bootclock, bootclock_info, bootclock_trial
from ansible_collections.bootclock.rpi.tests.unit.fake_board import BOOT_ID, OTHER_BOOT_ID
from ansible_collections.bootclock.rpi.tests.unit.plugins.modules.test_bootclock import FRESH, NEW, OLD, block

PLANNED = FRESH + block(NEW, "extreme")


def read(path):
    with open(path, encoding="utf-8", newline="") as found:
        return found.read()


def write_json(path, record):
    os.makedirs(os.path.dirname(path), 0o755, exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        json.dump(record, out)


def capable(board, found=True):
    write_json(board.capable, {"capable": found, "boot_id": OTHER_BOOT_ID})


def prepared(board, kind="settings", boot_id=OTHER_BOOT_ID, switches=("--extreme",), text=PLANNED):
    """A trial prepared in an earlier boot (boot_id): its record and
    tryboot.txt."""
    record = {"boot_id": boot_id, "kind": kind, "config": board.config}
    if kind == "settings":
        record["switches"] = list(switches)
    write_json(board.trial, record)
    with open(board.tryboot, "w", encoding="utf-8", newline="") as out:
        out.write(text)


def planner_runs(board):
    return [line for line in board.log() if line.startswith("planner")]


# --- bootclock with trial ------------------------------------------------------------
# The boot partition's mount, the remounts the write of tryboot.txt needs.
TRIAL_MOUNTS = {"read-write": ("rw", []), "read-only": ("ro", ["mount -o remount,rw", "mount -o remount,ro"])}


@pytest.mark.parametrize("name", TRIAL_MOUNTS)
def test_a_trial_writes_tryboot_txt_and_leaves_config_txt(board, run_module, name):
    mounted, remounts = TRIAL_MOUNTS[name]
    board.mount(mounted)
    board.write_config(FRESH)
    capable(board)
    board.behave(plan={"after": PLANNED, "settings": True})
    result = run_module(bootclock, board.args(profile="extreme", trial=True))
    assert not result.get("failed"), result
    assert read(board.config) == FRESH and read(board.tryboot) == PLANNED
    assert "bootclock" not in board.ran()
    assert planner_runs(board)[-1] == "planner --config %s --extreme --write tryboot.txt" % board.config
    assert [" ".join(line.split(" ")[:3]) for line in board.log() if line.startswith("mount")] == remounts
    assert board.mount_state() == mounted
    with open(board.trial, encoding="utf-8") as found:
        assert json.load(found) == {"boot_id": BOOT_ID, "kind": "settings", "switches": ["--extreme"],
                                    "config": board.config}
    assert stat.S_IMODE(os.lstat(board.trial).st_mode) == 0o600
    assert (result["changed"], result["trial_prepared"], result["trial_needed"]) == (True, True, False)
    assert result["settings_changed"] and not result["reboot_pending"] and not os.path.exists(board.record)
    assert result["diff"]["before"] == FRESH and result["diff"]["after"] == PLANNED
    assert result["state"]["profile"] == "none"
    assert result["ansible_facts"]["bootclock"]["trial"] == {"flag": None, "capable": True, "prepared": True}
    assert result["msg"] == ("bootclock wrote the planned config.txt to %s for a trial boot; config.txt is "
                             "unchanged" % board.tryboot)


# What the probe found (the record trial-capable), what the message says.
NOT_PROBED = {"never probed": (None, "has not shown that it can boot a trial (no probe yet)"),
              "cannot": (False, "cannot boot a trial (a probe found no trial flag)")}


@pytest.mark.parametrize("name", NOT_PROBED)
@pytest.mark.parametrize("check_mode", [False, True])
def test_a_board_not_known_to_boot_trials_gets_nothing_written(board, run_module, name, check_mode):
    found, why = NOT_PROBED[name]
    if found is not None:
        capable(board, found)
    board.write_config(FRESH)
    board.behave(plan={"after": PLANNED, "settings": True}, run={"written": PLANNED})
    result = run_module(bootclock, board.args(profile="extreme", trial=True), check_mode=check_mode)
    assert read(board.config) == FRESH and not os.path.exists(board.tryboot) and not os.path.exists(board.trial)
    assert "bootclock" not in board.ran()
    assert (result["trial_needed"], result["trial_prepared"], result["reboot_pending"]) == (True, False, False)
    assert result["changed"] == check_mode
    assert result["msg"] == "bootclock would change the firmware's settings in config.txt, and the board %s: " \
        "nothing written" % why
    assert result["trial"]["capable"] is found


def test_check_mode_reports_the_trial_and_writes_nothing(board, run_module):
    board.write_config(FRESH)
    capable(board)
    board.behave(plan={"after": PLANNED, "settings": True})
    result = run_module(bootclock, board.args(profile="extreme", trial=True), check_mode=True)
    assert (result["changed"], result["trial_prepared"]) == (True, True)
    assert result["diff"]["after"] == PLANNED
    assert not os.path.exists(board.tryboot) and not os.path.exists(board.trial)
    assert "--write" not in " ".join(board.log())


# A run with trial where the firmware's lines stay as they are: bootclock
# writes config.txt as without trial.
def test_a_change_outside_the_firmwares_lines_is_written_without_a_trial(board, run_module):
    board.write_config(FRESH + block(OLD))
    capable(board)
    after = FRESH + "\n" + block(NEW)
    board.behave(plan={"after": after, "settings": False}, run={"written": after})
    result = run_module(bootclock, board.args(trial=True))
    assert read(board.config) == after and not os.path.exists(board.tryboot)
    assert (result["changed"], result["trial_prepared"], result["settings_changed"]) == (True, False, False)


# The plan's draw won: the trial's block and the commit's switches are the
# won block's, without a draw.
def test_a_won_draw_is_tried_and_committed_by_the_switches_of_its_block(board, run_module):
    won = FRESH + block(NEW, "extreme", cores=True)
    board.write_config(FRESH)
    capable(board)
    board.behave(plan={"after": won, "settings": True,
                       "draw": {"outcome": "won-singlecore", "switches": ["--extreme", "--singlecore"]}})
    result = run_module(bootclock, board.args(profile="extreme", lotto=True, trial=True))
    assert result["trial_switches"] == ["--extreme", "--singlecore"]
    assert planner_runs(board)[-1] == "planner --config %s --extreme --singlecore --write tryboot.txt" \
        % board.config
    with open(board.trial, encoding="utf-8") as found:
        assert json.load(found)["switches"] == ["--extreme", "--singlecore"]


def test_a_lost_draw_that_bootclock_draws_again_and_wins_fails(board, run_module):
    board.write_config(FRESH)
    capable(board)
    board.behave(plan={"after": FRESH + "\n#UC8776832\n#%s\nmm_update=3\n" % NEW, "settings": False,
                       "draw": {"outcome": "lost", "switches": None}},
                 run={"written": PLANNED})
    result = run_module(bootclock, board.args(profile="extreme", lotto=True, trial=True))
    assert result["failed"] and result["msg"].startswith("bootclock drew again where the plan's draw was lost")
    assert result["reboot_pending"] and os.path.exists(board.record)


# A trial that a power cut or a failure left (its record, with or without
# tryboot.txt), found by a run that prepares none: removed, with or
# without trial, but not in check mode.
LEFT = {
    "a trial of an earlier boot": dict(boot_id=OTHER_BOOT_ID),
    "a probe of an earlier boot": dict(kind="probe", boot_id=OTHER_BOOT_ID),
    "a trial of this boot, no longer wanted": dict(boot_id=BOOT_ID),
}


@pytest.mark.parametrize("name", LEFT)
@pytest.mark.parametrize("trial", [False, True])
def test_a_trial_left_behind_is_removed_by_the_next_run(board, run_module, name, trial):
    prepared(board, **LEFT[name])
    board.write_config(FRESH + block(OLD))
    board.behave(plan={"after": FRESH + block(NEW), "changes": False})
    checked = run_module(bootclock, board.args(trial=trial), check_mode=True)
    assert os.path.exists(board.tryboot) and checked["trial"]["prepared"]
    result = run_module(bootclock, board.args(trial=trial))
    assert not os.path.exists(board.tryboot) and not os.path.exists(board.trial)
    assert result["trial"]["prepared"] is False and read(board.config) == FRESH + block(OLD)
    assert "planner --config %s --remove tryboot.txt" % board.config in board.log()
    assert not os.path.exists(board.capable)


def test_a_tryboot_txt_without_a_record_is_not_the_modules(board, run_module):
    board.write_config(FRESH)
    with open(board.tryboot, "w", encoding="utf-8") as out:
        out.write("# the owner's own\n")
    board.behave(plan={"after": FRESH, "changes": False})
    result = run_module(bootclock, board.args())
    assert read(board.tryboot) == "# the owner's own\n" and not result["trial"]["prepared"]


def test_a_rerun_prepares_a_trial_that_did_not_hold_anew(board, run_module):
    # The board fell back to config.txt (a reset in the trial): the trial is
    # written again, with this boot's record.
    prepared(board, text="stale\n")
    capable(board)
    board.write_config(FRESH)
    board.behave(plan={"after": PLANNED, "settings": True})
    result = run_module(bootclock, board.args(profile="extreme", trial=True))
    assert result["trial_prepared"] and read(board.tryboot) == PLANNED
    with open(board.trial, encoding="utf-8") as found:
        assert json.load(found)["boot_id"] == BOOT_ID


# --- bootclock_trial ------------------------------------------------------------------
def test_the_probe_writes_a_copy_of_config_txt(board, run_module):
    board.write_config(FRESH + block(OLD))
    board.mount("ro")
    result = run_module(bootclock_trial, board.args(state="probe"))
    assert result["changed"] and not result.get("failed"), result
    assert read(board.tryboot) == read(board.config) == FRESH + block(OLD)
    assert "planner --config %s --current --write tryboot.txt" % board.config in board.log()
    assert board.mount_state() == "ro"
    with open(board.trial, encoding="utf-8") as found:
        assert json.load(found) == {"boot_id": BOOT_ID, "kind": "probe", "config": board.config}
    assert result["trial"] == {"flag": None, "capable": None, "prepared": True}
    assert result["ansible_facts"]["bootclock"]["trial"] == result["trial"]


# After a probe's reboot: the trial flag then, what is recorded.
PROBED = {
    "a trial boot": (1, OTHER_BOOT_ID, True),
    "an ordinary boot": (0, OTHER_BOOT_ID, False),
    "no flag reported": (None, OTHER_BOOT_ID, False),
    "not rebooted yet": (0, BOOT_ID, None),
}


@pytest.mark.parametrize("name", PROBED)
def test_absent_after_a_probe_records_what_it_found(board, run_module, name):
    flag, boot_id, found = PROBED[name]
    board.set_flag(flag)
    board.write_config(FRESH)
    prepared(board, kind="probe", boot_id=boot_id, text=FRESH)
    result = run_module(bootclock_trial, board.args(state="absent"))
    assert result["changed"] and not os.path.exists(board.tryboot) and not os.path.exists(board.trial)
    assert result["trial"] == {"flag": None if flag is None else bool(flag), "capable": found, "prepared": False}
    assert read(board.config) == FRESH


def test_absent_in_a_trial_boot_removes_the_trial_and_leaves_config_txt(board, run_module):
    board.set_flag(1)
    board.write_config(FRESH)
    prepared(board)
    result = run_module(bootclock_trial, board.args(state="absent"), check_mode=True)
    assert result["changed"] and os.path.exists(board.tryboot)
    result = run_module(bootclock_trial, board.args(state="absent"))
    assert result["changed"] and not os.path.exists(board.tryboot) and not os.path.exists(board.trial)
    assert read(board.config) == FRESH and "bootclock" not in board.ran()
    result = run_module(bootclock_trial, board.args(state="absent"))
    assert not result["changed"] and result["msg"] == "no trial to remove"


def test_the_commit_writes_config_txt_by_the_trials_switches_and_removes_the_trial(board, run_module):
    board.set_flag(1)
    board.write_config(FRESH)
    prepared(board, switches=["--extreme", "--singlecore"])
    board.behave(plan={"after": PLANNED, "settings": True}, run={"written": PLANNED})
    result = run_module(bootclock_trial, board.args(state="committed"))
    assert not result.get("failed"), result
    assert "bootclock --debug --extreme --singlecore" in board.log()
    assert read(board.config) == PLANNED
    assert "planner --config %s --against %s" % (board.config, board.tryboot) in board.log()
    assert not os.path.exists(board.tryboot) and not os.path.exists(board.trial)
    assert result["changed"] and result["diff"]["before"] == FRESH and result["diff"]["after"] == PLANNED
    assert result["state"]["profile"] == "extreme" and not result["reboot_pending"]
    assert not os.path.exists(board.record)
    assert result["trial"] == {"flag": True, "capable": True, "prepared": False}


def test_a_commit_cut_short_is_finished_by_a_rerun_without_running_bootclock_again(board, run_module):
    # bootclock wrote config.txt; the removal of tryboot.txt did not happen.
    board.set_flag(1)
    board.write_config(PLANNED)
    prepared(board)
    board.behave(plan={"after": PLANNED, "changes": False})
    result = run_module(bootclock_trial, board.args(state="committed"))
    assert not result.get("failed"), result
    assert "bootclock" not in board.ran() and not os.path.exists(board.tryboot)


# What keeps a commit from running: the flag, the record, tryboot.txt; the
# message's beginning.
REFUSED = {
    "an ordinary boot": (0, {}, "not in a trial boot (the trial flag"),
    "no flag reported": (None, {}, "not in a trial boot (the trial flag"),
    "no record": (1, None, "no trial of bootclock's settings is recorded"),
    "a probe's record": (1, dict(kind="probe"), "no trial of bootclock's settings is recorded"),
    "prepared in this boot": (1, dict(boot_id=BOOT_ID), "the trial in "),
    "no tryboot.txt": (1, "no tryboot.txt", "%(tryboot)s is missing"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_a_commit_outside_its_trial_boot_changes_nothing(board, run_module, name):
    flag, record, message = REFUSED[name]
    board.set_flag(flag)
    board.write_config(FRESH)
    if record is not None:
        prepared(board, **(record if isinstance(record, dict) else {}))
    if record == "no tryboot.txt":
        os.unlink(board.tryboot)
    board.behave(plan={"after": PLANNED, "settings": True}, run={"written": PLANNED})
    result = run_module(bootclock_trial, board.args(state="committed"))
    assert result["failed"] and result["msg"].startswith(message % {"tryboot": board.tryboot}), result["msg"]
    assert "bootclock" not in board.ran() and read(board.config) == FRESH
    assert os.path.exists(board.trial) == (record is not None)


def test_a_commit_that_wrote_other_settings_than_the_trial_fails_and_keeps_tryboot_txt(board, run_module):
    board.set_flag(1)
    board.write_config(FRESH)
    prepared(board)
    other = FRESH + block(NEW, "standard")
    board.behave(plan={"after": PLANNED, "settings": True}, run={"written": other})
    result = run_module(bootclock_trial, board.args(state="committed"))
    assert result["failed"] and "does not hold the firmware settings that the trial booted" in result["msg"]
    assert os.path.exists(board.tryboot) and os.path.exists(board.trial)


# --- bootclock_info's readback -----------------------------------------------------------
STANDARD = {"arm_freq": "500", "gpu_freq": "175", "core_freq": "175", "sdram_freq": "275", "over_voltage": "-3"}


def test_without_vcgencmd_the_readback_is_not_verified(board, run_module):
    board.write_config(FRESH + block(OLD))
    result = run_module(bootclock_info, {"planner": board.planner, "readback": True})
    assert result["readback"] == {"verified": False, "reason": "not verified: no vcgencmd on the board",
                                  "file": board.config, "not_applied": []}
    assert result["bootclock"]["readback"] == result["readback"]
    failed = run_module(bootclock_info, {"planner": board.planner, "require_applied": True})
    assert failed["failed"] and failed["msg"] == "require_applied: not verified: no vcgencmd on the board"


# What the firmware reports of the standard block's lines, the lines that
# are not applied as written (name, requested, reported).
REPORTED = {
    "all as written": ({}, []),
    "clamped": ({"arm_freq": "600"}, [("arm_freq", "500", "600")]),
    "not reported": ({"sdram_freq": None}, [("sdram_freq", "275", None)]),
    "refused by vcgencmd": ({"sdram_freq": "FAIL"}, [("sdram_freq", "275", None)]),
    "the same number written otherwise": ({"over_voltage": "-0x3"}, []),
}


@pytest.mark.parametrize("name", REPORTED)
def test_the_readback_compares_each_line_with_what_the_firmware_reports(board, run_module, monkeypatch, name):
    changes, wrong = REPORTED[name]
    config = dict(STANDARD, **changes)
    board.with_vcgencmd(config={key: value for key, value in config.items() if value is not None},
                        clock="500000000", volts="0.8125", throttled="0x50005")
    board.write_config(FRESH + block(OLD))
    warned = []
    monkeypatch.setattr(bootclock_info.AnsibleModule, "warn", lambda self, warning: warned.append(warning))
    result = run_module(bootclock_info, {"planner": board.planner, "readback": True})
    found = result["readback"]
    assert found["verified"] and found["file"] == board.config
    assert [(line["name"], line["requested"], line["reported"]) for line in found["lines"]] == \
        [(name, STANDARD[name], None if config[name] == "FAIL" else config[name]) for name in STANDARD]
    assert [(line["name"], line["requested"], line["reported"]) for line in found["lines"]
            if line["applied"] is not True] == wrong
    assert (found["arm_clock_hz"], found["core_volts"], found["throttled"]) == (500000000, 0.8125, "0x50005")
    assert found["throttled_now"] == ["under-voltage", "throttled"]
    assert found["throttled_since_boot"] == ["under-voltage", "throttled"]
    assert len(warned) == len(wrong) and all(line[0] in warning for line, warning in zip(wrong, warned))
    for line, warning in zip(wrong, warned):
        assert (line[2] or "no value") in warning and line[1] in warning
    required = run_module(bootclock_info, {"planner": board.planner, "require_applied": True})
    assert bool(required.get("failed")) == bool(wrong)


def test_in_a_trial_boot_the_readback_compares_tryboot_txts_block(board, run_module):
    board.with_vcgencmd(config={"arm_freq": "400"})
    board.set_flag(1)
    board.write_config(FRESH)
    prepared(board)
    result = run_module(bootclock_info, {"planner": board.planner, "readback": True})
    assert result["readback"]["file"] == board.tryboot
    assert [line["name"] for line in result["readback"]["lines"]][:1] == ["arm_freq"]
    assert result["readback"]["lines"][0]["applied"] is True
    assert result["trial"] == {"flag": True, "capable": None, "prepared": True}


def test_a_vcgencmd_that_fails_leaves_the_readback_not_verified(board, run_module):
    board.with_vcgencmd(rc=255)
    board.write_config(FRESH + block(OLD))
    result = run_module(bootclock_info, {"planner": board.planner, "readback": True})
    assert not result["readback"]["verified"]
    assert result["readback"]["reason"].startswith("not verified: ") and "exit status 255" in \
        result["readback"]["reason"]
