"""Tests of trial_lab.py: the readback the role reports held against the lab's
firmware, the warnings of lines not applied as written, as the controller
prints them."""

import copy
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "model"))
import bootclock_model  # noqa: E402
import firmware  # noqa: E402
import trial_lab  # noqa: E402

STANDARD = trial_lab.PROFILE_LINES["standard"]


def boot_record(lines, model="pi3", throttled=0):
    """The record of a boot whose file sets LINES [(name, value)]."""
    text = "".join(f"{name}={value}\n" for name, value in lines)
    applied = firmware.applied_settings(text, model)
    requested = firmware.settings_in_force(text, model)
    return {"tryboot": True, "file": "tryboot.txt", "requested": requested, "applied": applied.values,
            "vcgencmd": firmware.vcgencmd_answers(applied, model, throttled), "hangs": False}


def test_profile_lines_are_the_profiles_block():
    for profile, lines in trial_lab.PROFILE_LINES.items():
        values, _ = bootclock_model.PROFILES[profile]
        assert [f"{name}={value}" for name, value in lines] == list(values)


def test_unapplied_lines_of_the_standard_profile_per_model():
    # Below the documented minimums the lab raises each clock to it; the
    # voltage is within its range on every model.
    assert trial_lab.unapplied(boot_record(STANDARD, "pi3")) == [
        ("arm_freq", "500", "600"), ("gpu_freq", "175", "250"), ("core_freq", "175", "250"),
        ("sdram_freq", "275", "400")]
    assert ("arm_freq", "500", "700") in trial_lab.unapplied(boot_record(STANDARD, "pi0"))
    # Not configurable on the Pi 4: get_config reports 0 (the lab's choice).
    assert ("sdram_freq", "275", "0") in trial_lab.unapplied(boot_record(STANDARD, "pi4"))
    assert trial_lab.unapplied(boot_record([("over_voltage", "-3"), ("arm_freq", "800")])) == []


def readback_as_the_role_reports(record, lines):
    """A readback the way the module reports it: values as strings, the
    throttled bits in hexadecimal, the names of the bits set as lists."""
    expected = trial_lab.expected_readback(record, lines)
    return {"verified": True,
            "lines": [dict(line) for line in expected["lines"]],
            "arm_clock_hz": expected["arm_clock_hz"], "core_volts": round(expected["core_volts"], 4),
            "throttled": f"{expected['throttled']:#x}",
            "throttled_now": ["under-voltage"] if expected["throttled_now"] else [],
            "throttled_since_boot": ["under-voltage"] if expected["throttled_since_boot"] else []}


def spoil(field, value):
    def change(readback):
        readback[field] = value
    return change


def spoil_line(index, field, value):
    def change(readback):
        readback["lines"][index][field] = value
    return change


@pytest.mark.parametrize("change, wrong", [
    (None, None),
    # A requested value given as a number is the same word.
    (spoil_line(4, "requested", -3), None),
    (spoil_line(0, "reported", "500"), "arm_freq reported"),
    (spoil_line(0, "applied", True), "arm_freq applied"),
    (spoil_line(4, "applied", "true"), "over_voltage applied"),
    (lambda r: r["lines"].pop(), "the lines' names"),
    (lambda r: r["lines"].reverse(), "the lines' names"),
    (spoil("arm_clock_hz", 500000000), "arm_clock_hz"),
    (spoil("core_volts", 1.35), "core_volts"),
    (spoil("throttled", "0x50005"), "throttled:"),
    (spoil("throttled", 0), None),
    (spoil("throttled_now", ["under-voltage"]), "throttled_now"),
    (spoil("verified", False), "verified"),
])
def test_readback_against_the_firmware(change, wrong):
    record = boot_record(STANDARD)
    found = readback_as_the_role_reports(record, STANDARD)
    if change:
        change(found)
    mismatches = trial_lab.readback_mismatches(found, trial_lab.expected_readback(record, STANDARD))
    if wrong is None:
        assert mismatches == []
    else:
        assert len(mismatches) == 1 and mismatches[0].startswith(wrong), mismatches


def test_a_throttled_board_and_a_board_without_vcgencmd():
    record = boot_record(STANDARD, throttled=0x50005)
    expected = trial_lab.expected_readback(record, STANDARD)
    assert expected["throttled_now"] and expected["throttled_since_boot"]
    found = readback_as_the_role_reports(record, STANDARD)
    assert trial_lab.readback_mismatches(found, expected) == []
    not_verified = {"verified": False, "reason": "not verified: no vcgencmd on the board"}
    assert "no vcgencmd" in trial_lab.readback_mismatches(not_verified, expected)[0]
    assert trial_lab.readback_mismatches(None, expected) == ["no readback (found None)"]


def test_readbacks_are_found_where_the_modules_put_them():
    readback = {"verified": True}
    results = {"plays": [{"tasks": [
        {"task": {"name": "r : Reboot"}, "hosts": {"pi3": {"status": "changed"}}},
        {"task": {"name": "r : Read back"}, "hosts": {"pi3": {"status": "ok", "bootclock": {"readback": readback}}}},
        {"task": {"name": "r : Commit"}, "hosts": {
            "pi3": {"status": "changed", "ansible_facts": {"bootclock": {"readback": {"verified": False}}}},
            "pi2": {"status": "failed", "msg": "the board's trial boot was unhealthy: x"}}},
    ]}]}
    assert trial_lab.readbacks(results, "pi3") == [readback, {"verified": False}]
    assert trial_lab.failure_messages(results, "pi2") == [("r : Commit", "the board's trial boot was unhealthy: x")]
    assert trial_lab.failure_messages(results, "pi3") == []


# Output of ansible-playbook: a module's warning wrapped at 80 columns, a
# deprecation, and a task's own text that mentions a warning.
OUTPUT = """\
TASK [bootclock.rpi.bootclock : Read back what the firmware applied] ***********
[WARNING]: The firmware did not apply arm_freq as written: requested 500,
reported 600
[WARNING]: The firmware did not apply sdram_freq as written: requested 275, reported 400

ok: [pi3]
[DEPRECATION WARNING]: Something else entirely. This feature will be removed
in version 2.20.
TASK [bootclock.rpi.bootclock : Commit] ****************************************
changed: [pi3] => {"msg": "[WARNING]: not the controller's"}
PLAY RECAP *********************************************************************
pi3                        : ok=9    changed=2    unreachable=0    failed=0
"""


def test_warnings_are_whole_and_sorted_by_the_lines_they_name():
    found = trial_lab.warning_texts(OUTPUT)
    assert [number for number, _ in found] == [2, 4, 7]
    assert found[0][1] == "The firmware did not apply arm_freq as written: requested 500, reported 600"
    assert found[2][1] == "Something else entirely. This feature will be removed in version 2.20."
    lines = [("arm_freq", "500", "600"), ("sdram_freq", "275", "400"), ("core_freq", "175", "250")]
    unexplained, unnamed = trial_lab.sort_warnings(found, lines)
    assert [number for number, _ in unexplained] == [7]
    assert unnamed == [("core_freq", "175", "250")]


@pytest.mark.parametrize("text, named", [
    ("arm_freq=500 was not applied: get_config reports arm_freq=600", True),
    ("arm_freq: 500 requested, 600 reported", True),
    # 500 is not in 1500, nor 600 in 1600.
    ("arm_freq: 1500 requested, 1600 reported", False),
    ("gpu_freq: 500 requested, 600 reported", False),
    ("arm_freq: 500 requested", False),
])
def test_a_warning_names_the_line_and_both_values(text, named):
    assert trial_lab.names_line(text, "arm_freq", "500", "600") is named


def test_negative_values_are_words_of_their_own():
    assert trial_lab.names_line("over_voltage=-4 reported as -3", "over_voltage", "-4", "-3")
    assert not trial_lab.names_line("over_voltage=4 reported as 3", "over_voltage", "-4", "-3")


def test_boots_described_and_trials_found():
    trial = boot_record(STANDARD)
    fallback = dict(copy.deepcopy(trial), tryboot=False, file="config.txt", end="restart ''")
    hung = dict(copy.deepcopy(trial), hangs=True, end="watchdog reset")
    assert trial_lab.trial_boots([hung, fallback, trial, None]) == [hung, trial]
    assert trial_lab.describe(hung) == "hung tryboot.txt (in a trial), ended: watchdog reset"
    assert trial_lab.describe(trial) == "booted tryboot.txt (in a trial), ended: running"
    assert trial_lab.describe(None) == "no record"
