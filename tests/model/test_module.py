"""The collection's module bootclock on simulated boards with the real
bootclock and bootclock-plan: whether it finds a change where the run
changes more than its times (check mode, over texts bootclock wrote earlier,
at another time, and texts that differ from what it writes in a digit, a
line or a draw), what a run reports (config.txt rewritten, the firmware's
settings changed, the reboot that waits for them, the diff), that check
mode reports what the run does, and that a boot partition mounted read-write
stays so.

The module runs as Ansible runs one, python3 with a file of its arguments
(module-steps.sh), and in one case through ansible itself, for the diff as
Ansible shows it. Needs root and the binaries (bootclock as
test_bootclock_model.py finds it; bootclock-plan as BOOTCLOCK_PLAN_BIN, else
beside bootclock).
"""

import json
import os
import pathlib
import shutil

import pytest

import bootclock_model as model
from test_bootclock_model import OLD, REPO, board_work, on_board

COLLECTION = REPO / "ansible" / "collection"
FRESH = "dtparam=audio=on\n[pi4]\narm_boost=1\n"
EXTREME = FRESH + "[all]" + model.settings_block("extreme", OLD)
BOOT_ID = pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip()

# A case of check mode: the text to start from, then steps: ("apply",
# switches) runs bootclock itself, ("check", switches, changes) the module
# in check mode, which must find a change or none.
CASES = {
    "fresh": (FRESH, [("check", "--extreme", True), ("check", "--undo", False)]),
    "written at another time": (EXTREME, [
        ("check", "--extreme", False), ("check", "", True), ("check", "--extreme --singlecore", True),
        ("check", "--undo", True), ("check", "--extreme --lotto", False)]),
    "written by this binary, updated twice": (FRESH, [
        ("apply", "--singlecore"), ("apply", "--singlecore"), ("apply", "--singlecore"),
        ("check", "--singlecore", False), ("check", "--singlecore --force", False),
        ("check", "", True), ("check", "--lotto --singlecore", False), ("check", "--lotto", False)]),
    "a value that differs in a digit": (EXTREME.replace("arm_freq=400", "arm_freq=401"),
                                        [("check", "--extreme", True)]),
    "a timestamp line that is none": (EXTREME.replace("#" + OLD, "#2020010203040x"),
                                      [("check", "--extreme", True)]),
    "a lost draw": (FRESH + model.lotto_record(OLD), [("check", "--lotto", False), ("check", "", True)]),
    "a lost draw after the block": (EXTREME + model.lotto_record(OLD), [("check", "--lotto --extreme", False)]),
    "another profile, drawn": (EXTREME, [("check", "--lotto", True)]),
    "no final line feed": ("dtparam=audio=on", [("check", "", True)]),
}

# What a stand-in for bootclock (a case's "fake") appends to config.txt, so
# that the run's report is known whatever a draw would do: (text appended,
# whether the firmware's settings changed).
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

# A case of runs: the text to start from, then steps: ("run", switches,
# changed, settings changed, reboot pending) the module's run; ("check",
# switches) the module in check mode, which the next run must match;
# ("ro",) the boot partition remounted read-only; ("stale",) a record of an
# earlier boot.
RUN_CASES = {
    "a first run, then the same run": (FRESH, [
        ("run", "--extreme", True, True, True), ("run", "--extreme", False, False, True)]),
    "another profile, then undo": (EXTREME, [
        ("run", "--singlecore", True, True, True), ("run", "--undo", True, True, True),
        ("run", "--undo", False, False, True)]),
    "check mode, then the run": (FRESH, [
        ("check", "--extreme --singlecore"), ("run", "--extreme --singlecore", True, True, True),
        ("check", ""), ("run", "", True, True, True)]),
    "a lotto record is not drawn again": (FRESH + model.lotto_record(OLD), [("run", "--lotto", False, False, False)]),
    "a draw, then none": (FRESH, [("run", "--lotto", True, None, None), ("run", "--lotto", False, False, None)]),
    "a record of an earlier boot": (EXTREME, [
        ("stale",), ("check", "--extreme"), ("run", "--extreme", False, False, False)]),
    "a read-only boot partition": (FRESH, [("ro",), ("run", "", True, True, True)]),
    "no final line feed": ("dtparam=audio=on", [("check", ""), ("run", "", True, True, True)]),
}


def firmware_lines(text):
    """The lines of a config.txt the firmware takes a setting from."""
    lines = (line.strip() for line in text.split("\n"))
    return [line for line in lines if line and not line.startswith(("#", "mm_update="))]


def options(switches):
    """The module's options for bootclock's switches."""
    words = switches.split()
    if "--undo" in words:
        return {"profile": "absent"}
    return {"profile": "extreme" if "--extreme" in words else "standard", "singlecore": "--singlecore" in words,
            "lotto": "--lotto" in words, "force": "--force" in words}


def find_planner(binary):
    if os.environ.get("BOOTCLOCK_PLAN_BIN"):
        return pathlib.Path(os.environ["BOOTCLOCK_PLAN_BIN"]).resolve()
    beside = pathlib.Path(binary).parent / "bootclock-plan"
    return beside if beside.exists() else None


def run_cases(tmp_path_factory, name, cases, model_text="Raspberry Pi 3 Model B Rev 1.2"):
    """Runs each case's steps on one simulated board: {case: [(step, status,
    output, config after, mount state after, record after or None, trial
    after)]}, the trial being {"tryboot", "trial", "capable"}: tryboot.txt's
    text, the records of a trial and of a probe, each None where missing. A
    case is (text, steps); a step's module arguments come from
    step_args."""
    work, binary = board_work(tmp_path_factory, name, "module-steps.sh")
    planner = find_planner(binary)
    if planner is None:
        pytest.skip("no bootclock-plan: build it, or set BOOTCLOCK_PLAN_BIN")
    (work / "bin").mkdir()
    shutil.copy(binary, work / "bin" / "bootclock")
    shutil.copy(planner, work / "bin" / "bootclock-plan")
    shutil.copytree(COLLECTION / "plugins", work / "collections" / "ansible_collections" / "bootclock" / "rpi" / "plugins")
    shutil.copy(COLLECTION / "meta" / "runtime.yml", work / "collections" / "ansible_collections" / "bootclock" / "rpi")
    dirs = {}
    for index, (case_name, (text, steps)) in enumerate(cases.items()):
        case = work / "cases" / f"{index:02}"
        case.mkdir(parents=True)
        (case / "config").write_text(text)
        lines = []
        for n, step in enumerate(steps, 1):
            lines.append(step_line(work, case, n, step))
        (case / "steps").write_text("".join(line + "\n" for line in lines))
        dirs[case_name] = case
    on_board(work, binary, [work], model=model_text)
    found = {}
    for case_name, case in dirs.items():
        found[case_name] = []
        for n, step in enumerate(cases[case_name][1], 1):
            record = case / f"{n}.record"
            trial = {key: (case / f"{n}.{key}").read_text() if (case / f"{n}.{key}").exists() else None
                     for key in ("tryboot", "trial", "capable")}
            for key in ("trial", "capable"):
                trial[key] = json.loads(trial[key]) if trial[key] is not None else None
            found[case_name].append((
                step, int((case / f"{n}.status").read_text()), (case / f"{n}.out").read_text(),
                (case / f"{n}.config").read_text(), (case / f"{n}.mount").read_text().strip(),
                json.loads(record.read_text()) if record.exists() else None, trial))
    return found


def step_line(work, case, n, step):
    """The step's line for module-steps.sh, with its arguments' files."""
    what = step[0]
    if what in ("apply", "ro", "stale", "capable", "boot"):
        return " ".join(step)
    module = "module"
    if what in ("probe", "committed", "absent"):
        args, module = {"state": what}, "module bootclock_trial"
    else:
        args = options(step[1])
    if what == "trial":
        args["trial"] = True
    args.update(planner=str(work / "bin" / "bootclock-plan"), bootclock=str(work / "bin" / "bootclock"))
    if what == "fake":
        (case / f"appended{n}").write_text(step[2])
        (case / f"fake{n}").write_text(FAKE.format(text=case / f"appended{n}"))
        (case / f"fake{n}").chmod(0o755)
        args["bootclock"] = str(case / f"fake{n}")
    if what == "ansible":
        (case / f"{n}.args").write_text(" ".join(f"{key}={value}" for key, value in args.items()))
        if step[2]:
            (case / f"{n}.check").write_text("")
        return "ansible"
    args.update(_ansible_check_mode=what == "check", _ansible_diff=True)
    (case / f"{n}.args").write_text(json.dumps({"ANSIBLE_MODULE_ARGS": args}))
    return module


def result(what, status, output):
    """The module's JSON result: its only output."""
    assert status in (0, 1), f"{what}: exit status {status}:\n{output}"
    return json.loads(output)


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    return run_cases(tmp_path_factory, "module-checks", CASES)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    cases = dict(RUN_CASES)
    cases.update({f"fake: {name}": (FRESH, [("fake", "--extreme", appended, settings)])
                  for name, (appended, settings) in FAKE_RUNS.items()})
    return run_cases(tmp_path_factory, "module-runs", cases)


@pytest.mark.parametrize("name", CASES)
def test_check_mode_finds_a_change_only_where_the_run_changes_more_than_its_times(checks, name):
    before, mounted = CASES[name][0], "rw"
    for step, status, output, config, mount, record, trial in checks[name]:
        what = f"{name}: {step[0]} {step[1]}"
        if step[0] == "apply":
            assert status == 0, f"{what}: exit status {status}:\n{output}"
            before, mounted = config, mount
            continue
        found = result(what, status, output)
        assert not found.get("failed") and found["changed"] == step[2], f"{what}: {found}"
        assert (config, mount, record) == (before, mounted, None), what
        facts = found["ansible_facts"]["bootclock"]
        assert facts["config"] == "/boot/firmware/config.txt" and facts["version"] == "", what
        if not step[2]:
            assert "diff" not in found and found["msg"].endswith("nothing to change"), what
            continue
        assert found["msg"] == "bootclock would change config.txt", what
        diff = found["diff"]
        assert (diff["before_header"], diff["after_header"]) == (
            "/boot/firmware/config.txt (before)", "/boot/firmware/config.txt (after)"), what
        assert diff["before"] == before, what
        switches = step[1].split()
        if "--lotto" not in switches:
            # What it shows is what the run writes, on the board's clock.
            assert model.mask(diff["after"]) == model.mask(model.after_run(before, switches)), what
        settings = firmware_lines(before) != firmware_lines(diff["after"])
        assert (found["settings_changed"], found["reboot_pending"]) == (settings, settings), what


@pytest.mark.parametrize("name", [*RUN_CASES, *(f"fake: {name}" for name in FAKE_RUNS)])
def test_a_run_reports_the_rewrite_the_settings_and_the_reboot_they_wait_for(runs, name):
    before = RUN_CASES[name][0] if name in RUN_CASES else FRESH
    mounted, last_record = "rw", None
    checked = None
    for step, status, output, config, mount, record, trial in runs[name]:
        what = f"{name}: {' '.join(str(word) for word in step)}"
        if step[0] in ("ro", "stale"):
            assert status == 0, what
            mounted, last_record = mount, record
            continue
        found = result(what, status, output)
        assert not found.get("failed"), f"{what}: {found}"
        assert mount == mounted, f"{what}: the boot partition is {mount}, it was {mounted}"
        if step[0] == "check":
            # It changes nothing: config.txt and the record stay as they were.
            assert (config, record) == (before, last_record), what
            assert found["msg"] == ("bootclock would change config.txt" if found["changed"] else
                                    "config.txt already holds what bootclock %s writes: nothing to change"
                                    % step[1]), what
            checked = found
            continue
        changed = step[2]
        if step[0] == "fake":
            changed, settings, pending = True, step[3], step[3]
        else:
            settings, pending = step[3:]
        if settings is None:  # a draw decides: lost, a lotto record; won, the block
            settings = pending = firmware_lines(before) != firmware_lines(config)
        if pending is None:
            pending = record is not None
        assert (found["changed"], found["settings_changed"], found["reboot_pending"]) == (changed, settings, pending), \
            f"{what}: {found}"
        assert found["ansible_facts"]["bootclock"]["reboot_pending"] == pending, what
        assert (record is not None and record["boot_id"] == BOOT_ID) == pending, f"{what}: {record}"
        if changed:
            assert found["stdout"].startswith("DEBUG: Script started\n") or step[0] == "fake", what
            assert found["diff"]["before"] == before and found["diff"]["after"] == config, what
            assert found["msg"].startswith("bootclock changed config.txt"), what
            assert found["msg"].endswith("remounted read-write, as it was before the run") == (mounted == "rw"), what
            if settings and step[0] != "fake":
                assert record["written"] == found["state"]["timestamp"], what
        else:
            assert config == before and "diff" not in found and "rc" not in found, what
        if checked is not None:
            # Check mode reported what the run did, but for the times in it.
            for key in ("changed", "settings_changed", "reboot_pending"):
                assert checked[key] == found[key], f"{what}: {key}"
            if found["changed"]:
                assert checked["diff"]["before"] == found["diff"]["before"], what
                assert model.mask(checked["diff"]["after"]) == model.mask(found["diff"]["after"]), what
            assert checked["state"] == {**found["state"], "timestamp": checked["state"]["timestamp"]}, what
            checked = None
        before, last_record = config, record


def test_a_failing_bootclock_fails_with_its_status_trace_and_cause(tmp_path_factory):
    """On a board that is no Raspberry Pi the planner still plans (check
    mode), and the run fails with bootclock's exit status, its trace and
    the cause it names."""
    steps = [("check", "--extreme"), ("run", "--extreme")]
    found = run_cases(tmp_path_factory, "module-fails", {"no Pi": (FRESH, steps)}, model_text="Not a Pi")["no Pi"]
    (check_step, status, output, config, mount, record, trial), run_step = found[0], found[1]
    checked = result("check", status, output)
    assert checked["changed"] and not checked.get("failed"), checked
    step, status, output, config, mount, record, trial = run_step
    failed = result("run", status, output)
    assert (failed["failed"], failed["rc"]) == (True, 1), failed
    assert failed["msg"].endswith("/bin/bootclock --debug --extreme failed with exit status 1: "
                                  "Error: Not running on a Raspberry Pi"), failed
    assert failed["stdout"].startswith("DEBUG: Script started\n"), failed
    assert (config, mount, record) == (FRESH, "rw", None)


# Through ansible: check mode with --diff, the run, the same run again.
ANSIBLE_STEPS = [("ansible", "--extreme", True), ("ansible", "--extreme", False), ("ansible", "--extreme", False)]


@pytest.mark.parametrize("text", [FRESH, "dtparam=audio=on"], ids=["final line feed", "no final line feed"])
def test_through_ansible_the_diff_shows_the_text_as_it_is(tmp_path_factory, text):
    if shutil.which("ansible") is None:
        pytest.skip("no ansible here")
    found = run_cases(tmp_path_factory, "module-ansible", {"ansible": (text, ANSIBLE_STEPS)})["ansible"]
    outputs = [output for step, status, output, config, mount, record, trial in found]
    assert [status for step, status, *rest in found] == [0, 0, 0], outputs
    check, run, again = outputs
    for output in (check, run):
        assert "localhost | CHANGED" in output, output
        assert "--- before: /boot/firmware/config.txt (before)\n+++ after: /boot/firmware/config.txt (after)\n" \
            in output, output
        assert "+arm_freq=400\n" in output and "+mm_update=2\n" in output, output
        # A missing line feed is shown only where it is missing.
        assert output.count("\\ No newline at end of file") == (0 if text.endswith("\n") else 1), output
    assert "localhost | SUCCESS" in again and "---" not in again, again
    assert "DEPRECATION" not in check + run + again, outputs


# Trial boots with the real planner and bootclock: steps as in RUN_CASES,
# and ("trial", switches) the module with trial; ("probe",), ("committed",),
# ("absent",) bootclock_trial; ("capable",) a probe's record that found
# trials; ("boot", flag) a reboot as the trial's record and the firmware's
# flag see it. Each case: its text, its steps, and per step what must hold:
# (exit status, config.txt: "before" or "tryboot" (the text the trial
# booted, times aside), tryboot.txt: None, "config" or "planned", the record
# of a trial's kind or None, the probe's finding or None).
TRIAL_CASES = {
    "a trial, its boot and its commit": (FRESH, [
        (("capable",), (0, "before", None, None, True)),
        (("trial", "--extreme"), (0, "before", "planned", "settings", True)),
        (("boot", "1"), (0, "before", "planned", "settings", True)),
        (("committed",), (0, "tryboot", None, None, True)),
        (("run", "--extreme", False, False, False), (0, "tryboot", None, None, True))]),
    "a trial on a read-only boot partition": (EXTREME, [
        (("capable",), (0, "before", None, None, True)), (("ro",), (0, "before", None, None, True)),
        (("trial", "--singlecore"), (0, "before", "planned", "settings", True))]),
    "a probe that finds no trial flag": (EXTREME, [
        (("probe",), (0, "before", "config", "probe", None)),
        (("boot", "none"), (0, "before", "config", "probe", None)),
        (("absent",), (0, "before", None, None, False)),
        (("trial", "--singlecore"), (0, "before", None, None, False))]),
    "a trial the firmware fell back from": (FRESH, [
        (("capable",), (0, "before", None, None, True)),
        (("trial", "--extreme"), (0, "before", "planned", "settings", True)),
        (("boot", "0"), (0, "before", "planned", "settings", True)),
        (("committed",), (1, "before", "planned", "settings", True)),
        (("run", "", True, True, True), (0, "changed", None, None, True))]),
}


@pytest.fixture(scope="module")
def trials(tmp_path_factory):
    cases = {name: (text, [step for step, expected in steps]) for name, (text, steps) in TRIAL_CASES.items()}
    return run_cases(tmp_path_factory, "module-trials", cases)


@pytest.mark.parametrize("name", TRIAL_CASES)
def test_a_trial_boot_leaves_config_txt_as_it_was_until_its_commit(trials, name):
    before, steps = TRIAL_CASES[name]
    planned = None
    for (step, expected), (dummy, status, output, config, mount, record, trial) in zip(steps, trials[name]):
        what = f"{name}: {' '.join(str(word) for word in step)}"
        rc, holds, tryboot, kind, capable = expected
        assert status in (0, 1) and (status == 0) == (rc == 0), f"{what}: {status}\n{output}"
        if step[0] not in ("capable", "boot", "ro"):
            found = json.loads(output)
            assert bool(found.get("failed")) == (rc != 0), f"{what}: {found}"
        if step[0] == "trial" and tryboot == "planned":
            planned = trial["tryboot"]
            # What the trial boots is what bootclock writes, on the board's clock.
            assert model.mask(planned) == model.mask(model.after_run(before, step[1].split())), what
            assert found["trial_prepared"] and found["diff"]["after"] == planned, what
            assert trial["trial"]["switches"] == step[1].split(), what
        if holds == "before":
            assert config == before, what
        elif holds == "tryboot":
            assert model.mask(config) == model.mask(planned), what
        else:
            assert firmware_lines(config) != firmware_lines(before), what
        assert trial["tryboot"] == {None: None, "config": before, "planned": planned}[tryboot], what
        assert (trial["trial"] or {}).get("kind") == kind, what
        assert (trial["capable"] or {}).get("capable") == capable, what
        if step[0] == "ro":
            assert mount == "ro", what
        elif step[0] == "trial":
            # The boot partition is mounted as it was.
            assert mount == ("ro" if name == "a trial on a read-only boot partition" else "rw"), what
        if step[0] == "committed" and rc == 0:
            assert found["changed"] and not found["reboot_pending"] and record is None, what
