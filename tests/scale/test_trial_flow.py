"""The role's trial boots on one simulated board whose reboot is a stand-in
(trial-reboot.sh: a new boot id, and the firmware's trial flag after
"reboot '0 tryboot'"): the role's own logic, with the real modules, planner
and bootclock, in seconds. What the firmware boots (tryboot.txt or
config.txt), a hang and the watchdog are the fleet lab's (tests/fleet, on
emulated boards); here the flag alone says whether a boot was a trial.

Each step runs the example playbook with bootclock_reboot on and a profile
other than the one the board holds, and checks the run's outcome, its
message, config.txt against the bytes before it and what the board keeps
(tryboot.txt, the trial's record, the probe's). The steps build on each
other, in order.

Needs what simboards.py needs (root, namespaces, overlayfs), ansible-playbook
and the packages (build/packages: the amd64 package and the collection).
"""

import json
import pathlib
import shutil
import sys

import pytest

SCALE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(SCALE), str(SCALE.parent / "fleet")]
import fleetlab  # noqa: E402
import simboards  # noqa: E402

REPO = simboards.REPO
FIRST_PORT = 24950
REBOOT = SCALE / "trial-reboot.sh"
TRIAL = ["-e", "bootclock_reboot=true", "-e", "bootclock_trial_settle=1", "-e", "bootclock_trial_timeout=60"]


def cannot_run():
    reason = simboards.cannot_run()
    if reason:
        return reason
    if shutil.which("ansible-playbook") is None:
        return "ansible-playbook is not installed"
    return None


REASON = cannot_run()
pytestmark = pytest.mark.skipif(REASON is not None, reason=f"trial boots on a simulated board: {REASON}")


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    packages_dir = REPO / "build" / "packages"
    debs = sorted(packages_dir.glob("bootclock_*_amd64.deb"))
    collections = sorted(packages_dir.glob("bootclock-rpi-*.tar.gz"))
    assert debs and collections, f"no amd64 package or collection in {packages_dir} (cmake --workflow --preset " \
                                 "package-amd64, package-collection)"
    work = tmp_path_factory.mktemp("trial")
    packages = work / "packages"
    packages.mkdir()
    shutil.copy(debs[-1], packages)
    lab = simboards.Lab(work / "work")
    name = lab.up(1, first_port=FIRST_PORT, packages=packages)[0]["name"]
    try:
        lab.prepare_ansible(collections[-1], forks=1)
        for command in ("reboot", "shutdown"):
            target = lab.path(name, "/usr/local/sbin/" + command)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(REBOOT, target)
        status, dummy = lab.playbook("install")
        assert status == 0, (lab.work / "install.log").read_text()
        lab.forget_pending_reboots()
        yield lab, name
    finally:
        assert lab.down() == []


def read(lab, name, path):
    found = lab.path(name, path)
    return found.read_bytes() if found.exists() else None


def kept(lab, name):
    """What the board keeps of trials: tryboot.txt's bytes, the trial's
    record, what the probe found (None where missing)."""
    trial = read(lab, name, "/var/lib/bootclock/trial")
    capable = read(lab, name, "/var/lib/bootclock/trial-capable")
    return {"tryboot": read(lab, name, "/boot/firmware/tryboot.txt"),
            "trial": json.loads(trial) if trial else None,
            "capable": json.loads(capable)["capable"] if capable else None}


def run(lab, name, tag, *args):
    """The example playbook with the trial's settings: (exit status, the
    failed task's message or None, the run's output)."""
    status, results = lab.playbook(tag, *TRIAL, *args)
    log = (lab.work / f"{tag}.log").read_text()
    assert results, f"no results: see {lab.work}/{tag}.log"
    failed = [result.get("msg", "") for play in results["plays"] for task in play["tasks"]
              for host, result in task["hosts"].items() if result.get("status") == "failed"]
    assert fleetlab.warnings(log) == [], log
    return status, failed[-1] if failed else None, log


# A step: (name, the board before it (a file of its /tmp made or removed),
# the playbook's further arguments, whether config.txt changes, the
# message's beginning (None: the run succeeds), what the probe found
# after it).
STEPS = [
    ("the probe, the trial and its commit", {}, ["-e", "bootclock_profile=extreme"], True, None, True),
    ("nothing to do", {}, ["-e", "bootclock_profile=extreme"], False, None, True),
    ("an unhealthy trial", {}, ["-e", '{"bootclock_health_command": ["false"]}'], False,
     "the board's trial boot was unhealthy: the health command false exited with status 1.", True),
    ("a trial the board came back from on its old settings", {"/tmp/no-trial": True}, [], False,
     "the board came back from its trial boot on its old settings", True),
    ("require_applied without vcgencmd", {"/tmp/no-trial": False}, ["-e", "bootclock_require_applied=true"], False,
     "the board's trial boot was unhealthy: bootclock_require_applied: not verified: no vcgencmd on the board",
     True),
    ("a trial with the watchdog", {}, ["-e", "bootclock_watchdog=true"], True, None, True),
    ("a board that cannot boot a trial", {"/tmp/no-trial": True, "/var/lib/bootclock/trial-capable": False},
     ["-e", "bootclock_profile=extreme"], False, "the board cannot boot a trial", False),
    ("preferred: an ordinary reboot", {}, ["-e", "bootclock_profile=extreme", "-e", "bootclock_trial=preferred"],
     True, None, False),
]


def test_trial_boots_change_config_txt_only_after_a_healthy_trial(board):
    lab, name = board
    for step, files, args, changes, message, capable in STEPS:
        for path, present in files.items():
            if present:
                lab.path(name, path).write_text("")
            else:
                lab.path(name, path).unlink(missing_ok=True)
        before = read(lab, name, "/boot/firmware/config.txt")
        status, failed, log = run(lab, name, step.replace(" ", "-").replace(":", ""), *args)
        after = read(lab, name, "/boot/firmware/config.txt")
        assert (status == 0) == (message is None), f"{step}: {failed}\n{log}"
        if message is not None:
            assert failed.startswith(message), f"{step}: {failed}"
        assert (after != before) == changes, step
        # Whatever the outcome, the board answered: no trial is left.
        assert kept(lab, name) == {"tryboot": None, "trial": None, "capable": capable}, step
        # The watchdog's drop-in is there for a run with it, gone after one
        # without it that reboots.
        dropin = read(lab, name, "/etc/systemd/system.conf.d/bootclock-watchdog.conf")
        if "bootclock_watchdog=true" in args:
            assert b"[Manager]\nRuntimeWatchdogSec=14\n" in dropin, step
        else:
            assert dropin is None, step
    reboots = read(lab, name, "/tmp/reboots").decode().splitlines()
    assert reboots.count("0 tryboot") == 7 and reboots[-1].startswith("-r 0 "), reboots


def test_a_trial_left_by_a_failure_is_removed_by_the_next_run(board):
    lab, name = board
    # A probe whose reboot failed: its tryboot.txt and record stay on the board
    # until a run finds them.
    lab.path(name, "/var/lib/bootclock/trial-capable").unlink(missing_ok=True)
    for command in ("reboot", "shutdown"):
        lab.path(name, "/usr/local/sbin/" + command).write_text("#!/bin/sh\nexit 1\n")
    before = read(lab, name, "/boot/firmware/config.txt")
    status, failed, dummy = run(lab, name, "a-probe-that-cannot-reboot", "-e", "bootclock_profile=standard")
    assert status != 0 and failed.startswith("the board did not come back from its trial boot within 60 seconds")
    assert "cut and restore its power" in failed
    assert kept(lab, name)["tryboot"] == before and kept(lab, name)["trial"]["kind"] == "probe"
    status, results = lab.playbook("the-next-run", "-e", "bootclock_profile=extreme")
    assert status == 0
    assert kept(lab, name) == {"tryboot": None, "trial": None, "capable": None}
    assert read(lab, name, "/boot/firmware/config.txt") == before
