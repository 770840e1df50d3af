"""Tests of fleetlab.py: CI's choice of cells by date, the warnings a
controller's output may not hold, the playbook runs' results a proof reads
and its checks' verdicts."""

import datetime
import json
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
    assert len(cells) == len(set(cells)) == 3 * (2 * 3 - len(fleetlab.UNAVAILABLE))
    assert {c for c, _, _ in cells} == {"2.14", "2.19", "2.22"}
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
        "2.22 bookworm pi3,pi0",
        "2.22 trixie pi3",
    ]


@pytest.mark.parametrize("date", days(40, datetime.date(2026, 12, 28)))
def test_every_day_runs_one_board_and_the_controllers_take_turns(date):
    (controller, _, boards), = fleetlab.day_proofs(date)
    assert len(boards) == 1
    turn = [fleetlab.day_proofs(day)[0][0] for day in days(3, date)]
    assert sorted(turn) == ["2.14", "2.19", "2.22"]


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


# What the lab's callback writes for a run (callback_plugins/lab_json.py),
# trimmed: a role's tasks named "ROLE : NAME", the diff of the copy task
# as 2.14 gives it (a list) and as 2.19 gives it for another task (a
# mapping), a failed task with its rc and output, an unreachable host.
RESULTS = {
    "plays": [{
        "play": {"name": "Underclock the Raspberry Pi boards"},
        "tasks": [
            {"task": {"id": "1", "name": "bootclock.rpi.bootclock : Find what bootclock would change",
                      "action": "ansible.builtin.script"},
             "hosts": {
                 "pi3": {"status": "ok", "rc": 0, "stdout": "{}"},
                 "pi0": {"status": "failed", "rc": 1, "stdout": "",
                         "stderr": "bootclock: debug: model 'Not a Pi'\nError: Not running on a Raspberry Pi\n",
                         "msg": "non-zero return code"},
                 "pi2": {"status": "unreachable", "msg": "Failed to connect to the host via ssh"},
             }},
            {"task": {"id": "2", "name": "bootclock.rpi.bootclock : Write the board's config.txt there",
                      "action": "ansible.builtin.copy"},
             "hosts": {"pi3": {"status": "ok", "diff": {"before": {"path": "/tmp/x"}, "after": {"path": "/tmp/x"}}}}},
            {"task": {"id": "3", "name": "bootclock.rpi.bootclock : Run bootclock",
                      "action": "ansible.builtin.copy"},
             "hosts": {"pi3": {"status": "changed", "changed": True,
                               "diff": [{"before": "a\n", "after": "a\nb\n", "before_header": "/tmp/x"}]}}},
            # The run's own task of that name, skipped in a check run.
            {"task": {"id": "4", "name": "bootclock.rpi.bootclock : Run bootclock",
                      "action": "bootclock_board"},
             "hosts": {"pi3": {"status": "skipped"}}},
        ],
    }],
    "stats": {
        "pi0": {"ok": 3, "changed": 0, "failures": 1, "unreachable": 0, "skipped": 2, "rescued": 0, "ignored": 0},
        "pi2": {"ok": 0, "changed": 0, "failures": 0, "unreachable": 1, "skipped": 0, "rescued": 0, "ignored": 0},
        "pi3": {"ok": 12, "changed": 1, "failures": 0, "unreachable": 0, "skipped": 3, "rescued": 0, "ignored": 0},
    },
}


def test_host_counts_name_the_fields_as_the_recap_does():
    counts = fleetlab.host_counts(RESULTS)
    assert counts["pi0"]["failed"] == 1 and "failures" not in counts["pi0"]
    assert counts["pi3"] == {"ok": 12, "changed": 1, "failed": 0, "unreachable": 0,
                             "skipped": 3, "rescued": 0, "ignored": 0}
    assert fleetlab.show_counts(counts["pi2"]) == "ok=0 changed=0 failed=0 unreachable=1"
    assert fleetlab.show_counts(None) == "no recap"
    assert fleetlab.host_counts({"plays": []}) == {}


@pytest.mark.parametrize("host, expected, wrong", [
    ("pi3", {"changed": ">0", "failed": 0, "unreachable": 0}, []),
    ("pi3", {"changed": 0}, ["changed=1, expected changed=0"]),
    ("pi0", {"changed": ">0", "failed": 0}, ["changed=0, expected changed>0", "failed=1, expected failed=0"]),
    ("pi2", {"unreachable": 1}, []),
    # A host the run never reached has no counts: nothing holds.
    ("pi9", {"changed": 0, "unreachable": ">0"}, ["changed=none, expected changed=0",
                                                  "unreachable=none, expected unreachable>0"]),
])
def test_count_mismatches_name_each_field_that_differs(host, expected, wrong):
    counts = fleetlab.host_counts(RESULTS).get(host)
    assert fleetlab.count_mismatches(counts, expected) == wrong


def test_the_diff_shown_is_the_copy_tasks_before_and_after_texts():
    assert fleetlab.shown_diff(RESULTS, "pi3") == ("a\n", "a\nb\n")
    # No result, or a result that changed nothing, shows no diff.
    assert fleetlab.shown_diff(RESULTS, "pi0") is None
    unchanged = json.loads(json.dumps(RESULTS))
    unchanged["plays"][0]["tasks"][2]["hosts"]["pi3"]["status"] = "ok"
    assert fleetlab.shown_diff(unchanged, "pi3") is None
    # 2.19 gives a module's diff as one mapping; a mapping without the texts is none.
    as_mapping = json.loads(json.dumps(RESULTS))
    task = as_mapping["plays"][0]["tasks"][2]["hosts"]["pi3"]
    task["diff"] = task["diff"][0]
    assert fleetlab.shown_diff(as_mapping, "pi3") == ("a\n", "a\nb\n")
    assert fleetlab.shown_diff(RESULTS, "pi3", task="Write the board's config.txt there") is None


def test_failed_results_are_the_hosts_failed_tasks_with_their_output():
    ((name, result),) = fleetlab.failed_results(RESULTS, "pi0")
    assert name.endswith(" : Find what bootclock would change")
    assert result["rc"] == 1 and "Error: Not running on a Raspberry Pi" in result["stderr"]
    assert fleetlab.failed_results(RESULTS, "pi3") == []
    assert fleetlab.failed_results(RESULTS, "pi2") == []
    assert set(fleetlab.task_results(RESULTS, "Find what bootclock would change")) == {"pi0", "pi2", "pi3"}


def test_checks_print_each_line_and_list_every_failure():
    said = []
    checks = fleetlab.Checks(say=said.append)
    assert checks.check("step1: pi3 changed>0", True)
    assert not checks.equal("step1: pi3's /boot/firmware is read-write", "rw", "ro")
    checks.check("step1: pi0's config.txt is what bootclock writes", False, "-a\n+b")
    assert checks.verdict() == (
        "2 of 3 check(s) failed:\n"
        "FAIL: step1: pi3's /boot/firmware is read-write: expected 'rw', found 'ro'\n"
        "FAIL: step1: pi0's config.txt is what bootclock writes: -a\n+b"
    )
    assert said == [
        "ok: step1: pi3 changed>0",
        "FAIL: step1: pi3's /boot/firmware is read-write",
        "    expected 'rw', found 'ro'",
        "FAIL: step1: pi0's config.txt is what bootclock writes",
        "    -a",
        "    +b",
    ]
    assert fleetlab.Checks(say=said.append).verdict() is None


def test_recap_table_shows_each_run_per_board_in_run_order(tmp_path, capsys):
    (tmp_path / "cell").write_text("controller 2.19\nrelease trixie\nboards pi3,pi0\nstatus 1\n")
    second = json.loads(json.dumps(RESULTS))
    second["stats"]["pi3"]["changed"] = 0
    unreachable = {"plays": [], "stats": {"px": RESULTS["stats"]["pi3"]}}
    # The report's rows (a list) beside the runs' results are no run's.
    report = [{"board": "pi3", "answered": True}]
    for when, name, results in [(2, "step2", second), (1, "step1", RESULTS), (3, "step6-unreachable", unreachable),
                                (4, "trial1-report", report)]:
        path = tmp_path / f"{name}.json"
        path.write_text(json.dumps(results))
        os.utime(path, (when, when))
    table = [
        "cell 2.19 x trixie x pi3: FAIL",
        "    step1                ok=12 changed=1 failed=0 unreachable=0",
        "    step2                ok=12 changed=0 failed=0 unreachable=0",
        "    step6-unreachable    no recap",
        "cell 2.19 x trixie x pi0: FAIL",
        "    step1                ok=3 changed=0 failed=1 unreachable=0",
        "    step2                ok=3 changed=0 failed=1 unreachable=0",
        "    step6-unreachable    no recap",
    ]
    assert fleetlab.recap_table(tmp_path) == table
    assert fleetlab.main(["recaps", str(tmp_path)]) == 0
    assert capsys.readouterr().out.splitlines() == table
