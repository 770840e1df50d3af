"""Tests of fleetlab.py: CI's choice of cells by date, the warnings a
controller's output may not hold, the recaps of a proof."""

import datetime
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import fleetlab  # noqa: E402

START = datetime.date(2026, 12, 16)


def days(count, start=START):
    return [start + datetime.timedelta(days=i) for i in range(count)]


def cells_of(date):
    return {(c, r, b) for c, r, boards in fleetlab.day_proofs(date) for b in boards}


def test_matrix_is_every_controller_release_and_board_once():
    cells = fleetlab.matrix()
    assert len(cells) == len(set(cells)) == 2 * 2 * 3 - 2 * len(fleetlab.UNAVAILABLE)
    assert {c for c, _, _ in cells} == {"2.14", "2.19"}
    assert {r for _, r, _ in cells} == {"bookworm", "trixie"}
    assert {b for _, _, b in cells} == {"pi3", "pi2", "pi0"}
    assert not {(r, b) for _, r, b in cells} & fleetlab.UNAVAILABLE


@pytest.mark.parametrize("date", days(40))
def test_no_day_picks_a_board_that_cannot_run_its_release(date):
    assert not {(r, b) for _, r, b in cells_of(date)} & fleetlab.UNAVAILABLE


def test_proofs_cover_the_matrix_over_the_boards_asked_for(capsys):
    cells = {(c, r, b) for c, r, boards in fleetlab.proofs() for b in boards}
    assert cells == set(fleetlab.matrix())
    assert fleetlab.main(["proofs", "pi3,pi0"]) == 0
    assert capsys.readouterr().out.splitlines() == [
        "2.14 bookworm pi3,pi0",
        "2.14 trixie pi3",
        "2.19 bookworm pi3,pi0",
        "2.19 trixie pi3",
    ]


@pytest.mark.parametrize("date", days(40, datetime.date(2026, 12, 28)))
def test_every_day_runs_one_board_and_the_controllers_take_turns(date):
    (controller, _, boards), = fleetlab.day_proofs(date)
    assert len(boards) == 1
    ((following, _, _),) = fleetlab.day_proofs(date + datetime.timedelta(days=1))
    assert {controller, following} == {"2.14", "2.19"}


@pytest.mark.parametrize("start", days(fleetlab.CYCLE_DAYS, datetime.date(2025, 2, 27)))
def test_any_cycle_of_days_runs_every_cell(start):
    covered = set()
    for date in days(fleetlab.CYCLE_DAYS, start):
        assert not covered & cells_of(date)
        covered |= cells_of(date)
    assert covered == set(fleetlab.matrix())


def test_consecutive_days_differ_and_the_rotation_repeats():
    for date in days(30):
        following = date + datetime.timedelta(days=1)
        assert cells_of(date) != cells_of(following)
        later = date + datetime.timedelta(days=fleetlab.CYCLE_DAYS)
        assert fleetlab.day_proofs(date) == fleetlab.day_proofs(later)


def test_day_prints_what_the_date_picked(capsys):
    assert fleetlab.main(["day", "2026-12-16"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"{c} {r} {','.join(b)}" for c, r, b in fleetlab.day_proofs(START)]


def test_a_malformed_date_is_refused():
    with pytest.raises(ValueError):
        fleetlab.main(["day", "16.12.2026"])


# Output of ansible-playbook as 2.14 and 2.19 print it; the warnings are
# those that make the proof fail.
CONTROLLER_OUTPUT = """\
PLAY [Underclock the Raspberry Pi boards] **************************************
[DEPRECATION WARNING]: Conditional result (True) was derived from value of type
'str' at '<unknown>'. Conditionals should always return boolean expressions.
TASK [bootclock.rpi.bootclock : Apply bootclock] *******************************
[WARNING]: Collection bootclock.rpi does not support Ansible version 2.19.11
changed: [pi3]
ok: [pi0] => {"msg": "[WARNING] inside a task's own output is the board's"}
    [WARNING]: indented: part of a task's shown text, not the controller's
"""


def test_warnings_are_the_controllers_own_lines():
    found = fleetlab.warnings(CONTROLLER_OUTPUT)
    assert [number for number, _ in found] == [2, 5]
    assert found[0][1].startswith("[DEPRECATION WARNING]: Conditional")
    assert found[1][1].startswith("[WARNING]: Collection")


def test_clean_output_has_no_warnings(tmp_path, capsys):
    log = tmp_path / "step1.log"
    log.write_text("PLAY RECAP ***\npi3 : ok=9 changed=4 unreachable=0 failed=0\n")
    assert fleetlab.main(["warnings", str(log)]) == 0
    bad = tmp_path / "step2.log"
    bad.write_text(CONTROLLER_OUTPUT)
    assert fleetlab.main(["warnings", str(log), str(bad)]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"{bad}:2: [DEPRECATION WARNING]: Conditional result (True) was derived from value of type"
    assert len(out) == 2


RECAP = """\
PLAY RECAP *********************************************************************
pi0                        : ok=14   changed=0    unreachable=0    failed=1    skipped=9    rescued=0    ignored=0
pi3                        : ok=15   changed=4    unreachable=0    failed=0    skipped=8    rescued=0    ignored=0
"""


def test_parse_recap_reads_each_hosts_counts():
    hosts = fleetlab.parse_recap(RECAP)
    assert hosts["pi0"]["failed"] == 1 and hosts["pi0"]["changed"] == 0
    assert hosts["pi3"] == {
        "ok": 15, "changed": 4, "unreachable": 0, "failed": 0,
        "skipped": 8, "rescued": 0, "ignored": 0,
    }
    assert fleetlab.parse_recap("ok: [pi3]\nchanged: [pi0]\n") == {}


def test_recap_table_shows_each_step_per_board_in_run_order(tmp_path):
    (tmp_path / "cell").write_text("controller 2.19\nrelease trixie\nboards pi3,pi0\nstatus 1\n")
    for when, name, text in [(2, "step2", RECAP.replace("changed=4", "changed=0")), (1, "step1", RECAP)]:
        path = tmp_path / f"{name}.recap"
        path.write_text(text)
        os.utime(path, (when, when))
    (tmp_path / "step6-unreachable.recap").write_text(RECAP.replace("pi3 ", "px "))
    os.utime(tmp_path / "step6-unreachable.recap", (3, 3))
    assert fleetlab.recap_table(tmp_path) == [
        "cell 2.19 x trixie x pi3: FAIL",
        "    step1                ok=15 changed=4 failed=0 unreachable=0",
        "    step2                ok=15 changed=0 failed=0 unreachable=0",
        "    step6-unreachable    no recap",
        "cell 2.19 x trixie x pi0: FAIL",
        "    step1                ok=14 changed=0 failed=1 unreachable=0",
        "    step2                ok=14 changed=0 failed=1 unreachable=0",
        "    step6-unreachable    ok=14 changed=0 failed=1 unreachable=0",
    ]
