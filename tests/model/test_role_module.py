"""The Ansible role's module (bootclock_board) on a simulated board with the
real binary: whether its dry run (plan) reports a change and the texts it
shows; what its run (apply) reports: config.txt rewritten, the firmware's
settings changed (the reason to reboot), the blocks written; and whether the
check after a reboot (verify) finds them.

The role knows nothing of bootclock's text: it asks the binary which lines
carry the time. These cases hold that against texts bootclock wrote earlier
(at another time, with empty lines an update added) and against texts that
differ from what it writes in a digit, a line or a draw. Needs root and a
binary, as test_bootclock_model.py.
"""

import base64
import json
import subprocess

import pytest

import bootclock_model as model
from test_bootclock_model import OLD, REPO, board_work, on_board

MODULE = REPO / "ansible" / "collection" / "plugins" / "modules" / "bootclock_board"
FRESH = "dtparam=audio=on\n[pi4]\narm_boost=1\n"
EXTREME = FRESH + "[all]" + model.settings_block("extreme", OLD)
# A case: the text to start from, then steps: ("apply", switches) runs
# bootclock itself, ("plan", switches, changes) the module's dry run, which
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

# What a run writes, as a stand-in for bootclock (the case's "fake"): each
# appends to config.txt, so that the run's report is known whatever a draw
# would do. (text appended, whether the firmware's settings changed)
FAKE_RUNS = {
    "a lotto record": (model.lotto_record(OLD), False),
    "empty lines": ("\n\n", False),
    "a comment": ("# a note\n", False),
    "a setting": ("arm_freq=600\n", True),
    "a core line": ("arm_control=0x1\n", True),
    "a state line only": ("mm_update=1\n", False),
}
FAKE = "#!/bin/sh\nmount -o remount,rw /boot/firmware\ncat {text} >>/boot/firmware/config.txt\n" \
       "mount -o remount,ro /boot/firmware\n"

# A case of the run and the check after a reboot: the text to start from,
# then steps: ("run", switches, changed, settings) the module's run of
# bootclock, ("verify", passes) the check of the blocks the last run wrote,
# ("drop", line) a line removed from config.txt, as by hand.
RUN_CASES = {
    "a first run, then the same run": (FRESH, [
        ("run", "--extreme", True, True), ("verify", True),
        ("run", "--extreme", True, False), ("verify", True)]),
    "another profile, then undo": (EXTREME, [
        ("run", "--singlecore", True, True), ("verify", True),
        ("run", "--undo", True, True), ("verify", True)]),
    "a lotto record refreshed": (FRESH + model.lotto_record(OLD), [("run", "--lotto", True, False), ("verify", True)]),
    "a block changed by hand after the run": (FRESH, [
        ("run", "--extreme", True, True), ("drop", "arm_freq=400"), ("verify", False)]),
    "the block removed by hand after the run": (FRESH, [
        ("run", "", True, True), ("drop", "#UC8776832"), ("verify", False)]),
}


def firmware_lines(text):
    """The lines of a config.txt the firmware takes a setting from."""
    lines = (line.strip() for line in text.split("\n"))
    return [line for line in lines if line and not line.startswith(("#", "mm_update="))]


def run_module(tmp_path_factory, name, cases, model="Raspberry Pi 3 Model B Rev 1.2"):
    """Runs each case's steps on a simulated board of the model: {case:
    [(step, status, output)]}. A case is (text, steps, fake), fake the text
    the case's stand-in for bootclock appends, or None."""
    work, binary = board_work(tmp_path_factory, name, "run-module.sh")
    (work / "module").write_bytes(MODULE.read_bytes())
    dirs = {}
    for index, (case_name, (text, steps, fake)) in enumerate(cases.items()):
        case = work / "cases" / f"{index:02}"
        case.mkdir(parents=True)
        (case / "config").write_text(text)
        (case / "steps").write_text("".join(" ".join(str(word) for word in step[:2]) + "\n" for step in steps))
        if fake is not None:
            (case / "appended").write_text(fake)
            (case / "fake").write_text(FAKE.format(text=case / "appended"))
            (case / "fake").chmod(0o755)
        dirs[case_name] = case
    on_board(work, binary, [work / "cases", work / "module"], model=model)
    return {case_name: [(step, int((case / f"{n}.status").read_text()), (case / f"{n}.out").read_text())
                        for n, step in enumerate(cases[case_name][1], 1)]
            for case_name, case in dirs.items()}


@pytest.fixture(scope="module")
def plans(tmp_path_factory):
    return run_module(tmp_path_factory, "role", {name: (text, steps, None) for name, (text, steps) in CASES.items()})


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    cases = {name: (text, steps, None) for name, (text, steps) in RUN_CASES.items()}
    cases.update({f"fake: {name}": (FRESH, [("fake", "", True, settings)], appended)
                  for name, (appended, settings) in FAKE_RUNS.items()})
    return run_module(tmp_path_factory, "role-runs", cases)


def result(what, status, output):
    """The module's JSON result (it always ends with status 0)."""
    assert status == 0, f"{what}: exit status {status}:\n{output}"
    return json.loads(output)


@pytest.mark.parametrize("name", CASES)
def test_plan_reports_a_change_only_where_the_run_changes_more_than_its_times(plans, name):
    text = CASES[name][0]
    for step, status, output in plans[name]:
        what = f"{name}: {step[0]} {step[1]}"
        if step[0] == "apply":
            assert status == 0, f"{what}: exit status {status}:\n{output}"
            text = None  # bootclock's own text from here on
            continue
        plan = result(what, status, output)
        before = base64.b64decode(plan["before"]).decode()
        assert (plan["changes"], plan["draw"], plan["changed"]) == (step[2], "--lotto" in step[1], False), what
        if text is not None:
            assert before == text, what
        switches = step[1].split()
        if "--lotto" not in switches:
            # What it shows is what the run writes, on the board's clock.
            after = base64.b64decode(plan["after"]).decode()
            assert model.mask(after) == model.mask(model.after_run(before, switches)), what
            assert plan["trace"].startswith("DEBUG: Script started\n"), what
            # The firmware's settings change where the lines it reads do.
            assert plan["settings"] == (step[2] and firmware_lines(before) != firmware_lines(after)), what


@pytest.mark.parametrize("name", [*RUN_CASES, *(f"fake: {name}" for name in FAKE_RUNS)])
def test_run_reports_the_rewrite_and_whether_the_settings_changed(runs, name):
    for step, status, output in runs[name]:
        what = f"{name}: {' '.join(str(word) for word in step)}"
        if step[0] == "drop":
            continue
        found = result(what, status, output)
        if step[0] == "verify":
            assert found.get("failed", False) != step[1], f"{what}: {found}"
            if not step[1]:
                assert "does not hold bootclock's settings as they were written" in found["msg"], what
            continue
        assert (found["changed"], found["settings"]) == step[2:], f"{what}: {found}"
        diff = found["diff"]
        assert diff["before"] != diff["after"], what
        if step[0] == "run":
            assert found["stdout"].startswith("DEBUG: Script started\n"), what
            # The blocks for the check after a reboot: bootclock's lines as written.
            blocks = base64.b64decode(found["blocks"]).decode()
            assert all(line in diff["after"].split("\n") for line in blocks.splitlines()), what
            assert ("#UC8776832" in blocks) == ("#UC8776832" in diff["after"]), what


def test_plan_and_run_fail_with_bootclocks_status_and_trace(tmp_path_factory):
    """A dry run and a run that fail (the simulated board is no Raspberry
    Pi): a failed result with bootclock's exit status and its trace."""
    steps = [("plan", "--extreme"), ("run", "--extreme")]
    found_steps = run_module(tmp_path_factory, "role-fails", {"no Pi": (FRESH, steps, None)}, model="Not a Pi")
    for step, status, output in found_steps["no Pi"]:
        what = " ".join(step)
        found = result(what, status, output)
        assert (found["failed"], found["rc"]) == (True, 1), f"{what}: {found}"
        assert "Error: Not running on a Raspberry Pi" in found["stdout"], f"{what}: {found}"
        # The message names the cause, as bootclock's trace gives it.
        assert found["msg"].endswith("failed with exit status 1: Error: Not running on a Raspberry Pi") or \
            found["msg"].endswith("(dry run over a copy of /boot/firmware/config.txt): "
                                  "Error: Not running on a Raspberry Pi"), f"{what}: {found}"


def test_state_removes_what_runs_cut_short_left_in_temporary_directories(tmp_path_factory):
    """Only what the role left before the boot goes: its directories in /tmp
    and Ansible's own holding its module or the package; another play's and
    this boot's stay."""
    work, binary = board_work(tmp_path_factory, "role-stale", "stale.sh")
    (work / "module").write_bytes(MODULE.read_bytes())
    package = work / "package"
    (package / "DEBIAN").mkdir(parents=True)
    (package / "DEBIAN" / "control").write_text(
        "Package: bootclock\nVersion: 1.0.0\nArchitecture: all\nMaintainer: lab <lab@example.invalid>\n"
        "Description: a stand-in\n")
    subprocess.run(["dpkg-deb", "--build", "--root-owner-group", str(package), str(work / "bootclock.deb")],
                   check=True, capture_output=True)
    on_board(work, binary, [work / "module", work / "bootclock.deb", work / "left"])
    state = json.loads((work / "left.result").read_text())
    assert state["changed"] is False and not state.get("failed"), state
    assert (work / "left").read_text().splitlines() == [
        "new role directory", "ansible-tmp-1-other", "ansible-tmp-2-package", "ansible-tmp-2-emptied",
        "ansible-tmp-1-other-arguments", "ansible-tmp-2-arguments"]
