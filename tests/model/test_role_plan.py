"""The Ansible role's dry run (bootclock-role.sh plan) on a simulated board
with the real binary: whether it reports a change, and the texts it shows.

The role knows nothing of bootclock's text: it asks the binary which lines
carry the time. These cases hold that against texts bootclock wrote earlier
(at another time, with empty lines an update added) and against texts that
differ from what it writes in a digit, a line or a draw. Needs root and a
binary, as test_bootclock_model.py.
"""

import base64
import json
import os
import subprocess

import pytest

import bootclock_model as model
from test_bootclock_model import BOARD, OLD, REPO, board_work, find_binary

ROLE = REPO / "ansible" / "roles" / "bootclock" / "files" / "bootclock-role.sh"
FRESH = "dtparam=audio=on\n[pi4]\narm_boost=1\n"
EXTREME = FRESH + "[all]" + model.settings_block("extreme", OLD)
# A case: the text to start from, then steps: ("apply", switches) runs
# bootclock itself, ("plan", switches, changes) the role's dry run, which
# must report changes or none.
CASES = {
    "fresh": (FRESH, [("plan", "--extreme", True), ("plan", "--undo", False)]),
    "written at another time": (EXTREME, [
        ("plan", "--extreme", False), ("plan", "", True), ("plan", "--extreme --singlecore", True),
        ("plan", "--undo", True), ("plan", "--extreme --lotto", False)]),
    "written by this binary, updated twice": (FRESH, [
        ("apply", "--singlecore"), ("apply", "--singlecore"), ("apply", "--singlecore"),
        ("plan", "--singlecore", False), ("plan", "--singlecore --force", False),
        ("plan", "", True), ("plan", "--lotto --singlecore", False), ("plan", "--lotto", False)]),
    "a value that differs in a digit": (EXTREME.replace("arm_freq=400", "arm_freq=401"),
                                        [("plan", "--extreme", True)]),
    "a timestamp line that is none": (EXTREME.replace("#" + OLD, "#2020010203040x"),
                                      [("plan", "--extreme", True)]),
    "a lost draw": (FRESH + model.lotto_record(OLD), [("plan", "--lotto", False), ("plan", "", True)]),
    "a lost draw after the block": (EXTREME + model.lotto_record(OLD), [("plan", "--lotto --extreme", False)]),
    "another profile, drawn": (EXTREME, [("plan", "--lotto", True)]),
}

@pytest.fixture(scope="module")
def plans(tmp_path_factory):
    """{case: [(step, status, output)]} of the steps run on the board."""
    work, binary = board_work(tmp_path_factory, "role", "run-plans.sh")
    (work / "role.sh").write_bytes(ROLE.read_bytes())
    dirs = {}
    for index, (name, (text, steps)) in enumerate(CASES.items()):
        case = work / "cases" / f"{index:02}"
        case.mkdir(parents=True)
        (case / "config").write_text(text)
        (case / "steps").write_text("".join(f"{step[0]} {step[1]}\n" for step in steps))
        dirs[name] = case
    done = subprocess.run(
        [str(BOARD), "--out", str(work / "out"), "--model", "Raspberry Pi 3 Model B Rev 1.2",
         "--mode", "rw", "--config", str(work / "runner.sh"), "--bootclock", str(binary),
         "--launcher", f"/bin/sh {work / 'runner.sh'} {work / 'cases'} {work / 'role.sh'}"],
        capture_output=True, text=True)
    assert done.returncode == 0, f"board.sh failed:\n{done.stdout}\n{done.stderr}"
    return {name: [(step, int((case / f"{n}.status").read_text()), (case / f"{n}.out").read_text())
                   for n, step in enumerate(CASES[name][1], 1)]
            for name, case in dirs.items()}


@pytest.mark.parametrize("name", CASES)
def test_plan_reports_a_change_only_where_the_run_changes_more_than_its_times(plans, name):
    text = CASES[name][0]
    for step, status, output in plans[name]:
        what = f"{name}: {step[0]} {step[1]}"
        assert status == 0, f"{what}: exit status {status}:\n{output}"
        if step[0] == "apply":
            text = None  # bootclock's own text from here on
            continue
        plan = json.loads(output)
        before = base64.b64decode(plan["before"]).decode()
        assert (plan["changes"], plan["draw"]) == (step[2], "--lotto" in step[1]), what
        if text is not None:
            assert before == text, what
        switches = step[1].split()
        if "--lotto" not in switches:
            # What it shows is what the run writes, on the board's clock.
            after = base64.b64decode(plan["after"]).decode()
            assert model.mask(after) == model.mask(model.after_run(before, switches)), what
            assert base64.b64decode(plan["trace"]).decode().startswith("DEBUG: Script started\n"), what


def test_plan_fails_with_bootclocks_status_and_trace(tmp_path):
    """A dry run that fails: the role prints bootclock's trace, not JSON,
    and ends with its status (the simulated board is no Raspberry Pi)."""
    if os.geteuid() != 0:
        pytest.skip("the simulated board needs root")
    binary = find_binary(tmp_path)
    if binary is None:
        pytest.skip("no bootclock binary")
    (tmp_path / "role.sh").write_bytes(ROLE.read_bytes())
    (tmp_path / "config").write_text(FRESH)
    done = subprocess.run(
        [str(BOARD), "--out", str(tmp_path / "out"), "--model", "Not a Pi", "--mode", "rw",
         "--config", str(tmp_path / "config"), "--bootclock", str(binary),
         "--launcher", f"/bin/sh {tmp_path / 'role.sh'} plan", "--", "--extreme"],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "status").read_text().strip() == "1"
    assert "Error: Not running on a Raspberry Pi" in (tmp_path / "out" / "stdout").read_text()
