"""Tests of cuts_lab.py: the seeded schedule of power cuts, the phase a cut
fell in as the playbook's output shows it, a cut's verdict and the table
of phases and outcomes."""

import collections
import itertools
import os
import sys

import pytest

HERE = os.path.dirname(__file__)
sys.path[:0] = [HERE, os.path.join(HERE, "..", "model")]
import bootclock_model  # noqa: E402
import cuts_lab  # noqa: E402
from cuts_lab import Cut, Outcome  # noqa: E402

BOARDS = ("pi3", "pi2", "pi0")


def test_schedule_is_the_seeds_and_spreads_the_cuts_over_phases_and_boards():
    cuts = cuts_lab.schedule(40, BOARDS, 7)
    assert cuts == cuts_lab.schedule(40, BOARDS, 7)
    assert cuts != cuts_lab.schedule(40, BOARDS, 8)
    assert [cut.number for cut in cuts] == list(range(1, 41))
    pairs = collections.Counter((cut.board, cut.phase) for cut in cuts)
    assert set(pairs) == {(board, phase) for board in BOARDS for phase in cuts_lab.PHASES}
    assert max(pairs.values()) - min(pairs.values()) <= 1
    # A board's cuts come together, the boards in the order given.
    assert [board for board, _ in itertools.groupby(cut.board for cut in cuts)] == list(BOARDS)
    for cut in cuts:
        low, high = cuts_lab.WINDOWS[cut.phase]
        assert low <= cut.delay <= high


@pytest.mark.parametrize("count", [1, 2, 3])
def test_a_few_cuts_of_one_board_take_different_phases(count):
    for seed in range(20):
        cuts = cuts_lab.schedule(count, ["pi2"], seed)
        assert len({cut.phase for cut in cuts}) == count
        assert all(cut.board == "pi2" for cut in cuts)


# The head of a run's output as the default callback writes it (the role
# from the collection) for a board that needs the package, to the reboot.
LOG = """
PLAY [Underclock the Raspberry Pi boards] **************************************

TASK [bootclock.rpi.bootclock : Read the packages' names, versions and architectures] ***
ok: [pi2 -> localhost] => (item=/srv/packages/bootclock_1.0.0_armhf.deb)

TASK [bootclock.rpi.bootclock : List the packages] *****************************
ok: [pi2]

TASK [bootclock.rpi.bootclock : Run bootclock] *********************************
ok: [pi2]

TASK [bootclock.rpi.bootclock : Give the board the package it needs] ***
included: /c/roles/bootclock/tasks/package.yml for pi2

TASK [bootclock.rpi.bootclock : Copy the package to the board] *****************
ok: [pi2]

TASK [bootclock.rpi.bootclock : Install the package] ***************************
changed: [pi2]

TASK [bootclock.rpi.bootclock : Run bootclock] *********************************
changed: [pi2]

TASK [bootclock.rpi.bootclock : Remove the temporary directory] ****************
changed: [pi2]

TASK [bootclock.rpi.bootclock : Reboot the board for its firmware's settings] ***
changed: [pi2]

PLAY RECAP *********************************************************************
pi2                        : ok=14   changed=3    unreachable=0    failed=0    skipped=8    rescued=0    ignored=0
"""


def log_to(banner, nth=1):
    """The output up to and with the line holding the nth banner holding
    banner."""
    end = -1
    for _ in range(nth):
        end = LOG.index(banner, end + 1)
    return LOG[: LOG.index("\n", end) + 1]


@pytest.mark.parametrize("log, phase", [
    ("", cuts_lab.BEFORE_RUN),
    (log_to("PLAY [Underclock"), cuts_lab.BEFORE_RUN),
    (log_to("List the packages"), "List the packages"),
    # The module's first call, which found the package needed.
    (log_to("Run bootclock]"), "write"),
    (log_to("Copy the package"), "Copy the package to the board"),
    (log_to("Install the package]"), "install"),
    (log_to("Install the package]") + "changed: [pi2]\n", "install"),
    (log_to("Run bootclock]", 2), "write"),
    # A banner being written when the plug was pulled is not the task's yet.
    (log_to("Install the package]") + "\nTASK [bootclock.rpi.bootclock : Run boo", "install"),
    (log_to("Remove the temporary directory"), "Remove the temporary directory"),
    (log_to("Reboot the board"), "reboot"),
    (LOG, cuts_lab.ENDED),
    # The role from ansible/roles rather than the collection.
    (log_to("Run bootclock]", 2).replace("bootclock.rpi.bootclock : ", "bootclock : "), "write"),
])
def test_phase_at_the_cut_is_the_last_banners(log, phase):
    assert cuts_lab.phase_at_cut(log) == phase


def test_a_skipped_task_of_a_phase_neither_starts_it_nor_is_the_phase_at_the_cut():
    # A board with its package: the include of package.yml is skipped, and
    # so is "Remove the package".
    log = log_to("List the packages") + (
        "\nTASK [bootclock.rpi.bootclock : Give the board the package it needs] ***\n"
        "skipping: [pi2]\n"
        "\nTASK [bootclock.rpi.bootclock : Remove the package] ***\nskipping: [pi2]\n")
    assert cuts_lab.phase_started(log, "install") is None
    assert cuts_lab.phase_at_cut(log) == "Remove the package (skipped)"
    assert cuts_lab.phase_at_cut(log.rsplit("\nTASK", 1)[0] + "\n") == \
        "Give the board the package it needs (skipped)"
    real = log + "\nTASK [bootclock.rpi.bootclock : Reboot the board for its firmware's settings] ***\n"
    assert cuts_lab.phase_started(real, "reboot") == len(cuts_lab.banners(real)) - 1
    assert cuts_lab.phase_at_cut(real) == "reboot"
    assert cuts_lab.phase_started(LOG, "install") == 5
    # The write starts at the first "Run bootclock" the output shows.
    assert cuts_lab.phase_started(LOG, "write") == 2


def test_a_run_that_ended_before_the_cut_is_no_phase_of_it():
    assert cuts_lab.phase_at_cut(log_to("Run bootclock]", 2), ended=True) == cuts_lab.ENDED


def test_phase_durations_run_to_the_next_banner_or_the_end():
    seen = [(0.0, "r : List the packages"), (1.0, "r : Run bootclock"), (3.0, "r : Copy the package to the board"),
            (4.0, "r : Install the package"), (40.5, "r : Run bootclock"),
            (52.0, "r : Remove the temporary directory"), (53.0, "r : Reboot the board for its firmware's settings")]
    assert cuts_lab.phase_durations(seen, 190.0) == pytest.approx(
        {"install": 36.5, "write": 13.5, "reboot": 137.0})
    assert cuts_lab.phase_durations(seen[:4], 45.0) == pytest.approx({"install": 41.0, "write": 2.0})
    # A skipped task is no phase the run went through.
    assert cuts_lab.phase_durations(seen, 190.0, {1, 3}) == pytest.approx({"write": 11.5, "reboot": 137.0})


def test_skipped_tasks_are_those_whose_first_result_is_skipping():
    log = LOG.replace("TASK [bootclock.rpi.bootclock : Run bootclock] *********************************\nchanged",
                      "TASK [bootclock.rpi.bootclock : Run bootclock] *********************************\nskipping")
    assert cuts_lab.skipped(log) == {6}
    assert cuts_lab.banners(log)[6].endswith("Run bootclock")
    assert cuts_lab.skipped(LOG) == set()
    # Ansible core 2.14's profile_tasks prints the time under each banner.
    timed = log.replace("***\n", "***\nWednesday 16 December 2026  16:40:44 +0000 (0:00:00.080)       "
                                  "0:00:37.192 **** \n")
    assert cuts_lab.skipped(timed) == {6}


BLOCK = "\n# bootclock\n#20261216153000\narm_freq=900\n"


@pytest.mark.parametrize("text, outcome", [
    ("a=1\n", cuts_lab.TEXT_BEFORE),
    # The run's text with another timestamp is still the run's.
    ("a=1\n" + BLOCK.replace("153000", "160102"), cuts_lab.TEXT_AFTER),
    ("a=1\n" + BLOCK, cuts_lab.TEXT_AFTER),
    # Cut short, or nothing at all: neither.
    ("a=1\n" + BLOCK[:20], cuts_lab.TEXT_NEITHER),
    ("", cuts_lab.TEXT_NEITHER),
    ("a=1\n" + BLOCK + "\0\0\0\0", cuts_lab.TEXT_NEITHER),
])
def test_text_outcome_is_one_of_the_whole_texts(text, outcome):
    mask = bootclock_model.mask
    marker = bootclock_model.MARKER
    text, after = (t.replace("# bootclock", marker) for t in (text, "a=1\n" + BLOCK))
    assert cuts_lab.text_outcome(text, "a=1\n", after, mask) == outcome


GOOD = dict(came_up=True, text=cuts_lab.TEXT_AFTER, rerun_ok=True, rerun_text_ok=True, third_changed=0,
            leftovers=[])


@pytest.mark.parametrize("changes, failure", [
    ({}, None),
    ({"text": cuts_lab.TEXT_BEFORE}, None),
    ({"text": cuts_lab.TEXT_NEITHER}, "neither the text before"),
    ({"rerun_ok": False}, "needed a person"),
    ({"rerun_text_ok": False}, "after the rerun"),
    ({"third_changed": 1}, "changed=1"),
    ({"leftovers": ["/tmp/bootclock-role.AbCdEfGhIj"]}, "/tmp/bootclock-role.AbCdEfGhIj"),
    ({"came_up": False, "text": None}, "did not come up"),
    ({"third_changed": None, "leftovers": None}, "not every check ran"),
])
def test_a_cut_fails_for_any_fault_found(changes, failure):
    failures = Outcome(**{**GOOD, **changes}).failures()
    if failure is None:
        assert failures == []
    else:
        assert any(failure in line for line in failures), failures


def test_table_counts_each_phases_outcomes():
    cuts = [Cut(1, "pi2", "install", 3.0), Cut(2, "pi2", "install", 9.0), Cut(3, "pi2", "write", 1.0),
            Cut(4, "pi2", "write", 2.0), Cut(5, "pi2", "commit", 2.0), Cut(6, "pi2", "commit", 5.0)]
    outcomes = [Outcome(phase="install", **GOOD | {"text": cuts_lab.TEXT_BEFORE}),
                Outcome(phase="install", **GOOD | {"text": cuts_lab.TEXT_BEFORE, "rerun_ok": False}),
                Outcome(phase="Remove the temporary directory", **GOOD),
                Outcome(phase="write", **GOOD | {"text": cuts_lab.TEXT_BEFORE, "leftovers": ["/tmp/x.bootclock"]}),
                Outcome(phase="commit", **GOOD | {"tryboot": cuts_lab.TRYBOOT_WHOLE, "booted": "config.txt",
                                                  "trial_left": []}),
                Outcome(phase="commit", **GOOD | {"tryboot": cuts_lab.TRYBOOT_TORN, "booted": "config.txt",
                                                  "trial_left": []})]
    outcomes[1].dpkg_unfinished = True
    lines = cuts_lab.table(list(zip(cuts, outcomes))).splitlines()
    assert lines[0].startswith("| phase at the cut | cuts | failed | dpkg left unfinished | before | after | "
                               "neither (fail) | rerun ok |")
    assert lines[0].endswith("| tryboot.txt absent | tryboot.txt whole | tryboot.txt torn (fail) |")
    rows = {line.split(" | ")[0][2:]: line.split(" | ")[1:] for line in lines[2:]}
    assert list(rows) == ["install", "write", "commit", "Remove the temporary directory"]
    # cuts, failed, dpkg unfinished, before, after, neither, rerun ok, rerun
    # needed a person, third changed=0, third changed, leftovers, tryboot.txt
    # absent, whole, torn
    assert rows["install"] == ["2", "1", "1", "2", "0", "0", "1", "1", "2", "0", "0", "0", "0", "0 |"]
    assert rows["write"] == ["1", "1", "0", "1", "0", "0", "1", "0", "1", "0", "1", "0", "0", "0 |"]
    assert rows["commit"] == ["2", "1", "0", "0", "2", "0", "2", "0", "2", "0", "0", "0", "1", "1 |"]
    assert rows["Remove the temporary directory"] == ["1", "0", "0", "0", "1", "0", "1", "0", "1", "0", "0", "0",
                                                      "0", "0 |"]


@pytest.mark.parametrize("text, outcome", [
    (None, cuts_lab.TRYBOOT_ABSENT),
    ("a\n#UC8776832\n#20270104193000\nmm_update=1\n", cuts_lab.TRYBOOT_WHOLE),
    ("a\n", cuts_lab.TRYBOOT_WHOLE),
    ("", cuts_lab.TRYBOOT_TORN),
    ("a\n#UC8776832\n#2027", cuts_lab.TRYBOOT_TORN),
])
def test_tryboot_after_a_cut_is_absent_or_whole(text, outcome):
    planned = "a\n#UC8776832\n#20270104180000\nmm_update=1\n"
    assert cuts_lab.tryboot_outcome(text, [planned, "a\n"], bootclock_model.mask) == outcome


def test_a_trial_cut_fails_for_a_torn_tryboot_a_trial_boot_or_a_trial_left():
    assert Outcome(**GOOD).failures() == []
    for change, failure in [({"tryboot": cuts_lab.TRYBOOT_TORN}, "tryboot.txt after the cut"),
                            ({"booted": "tryboot.txt"}, "booted tryboot.txt"),
                            ({"trial_left": ["/boot/firmware/tryboot.txt"]}, "left the trial behind")]:
        assert any(failure in line for line in Outcome(**GOOD | change).failures())


def test_run_bootclock_starts_the_write_or_in_a_trial_run_the_tryboot_write():
    assert cuts_lab.phase_of_task("bootclock.rpi.bootclock : Run bootclock") == "write"
    assert cuts_lab.phase_of_task("bootclock.rpi.bootclock : Run bootclock", trial=True) == "tryboot"
    assert cuts_lab.phase_of_task("r : " + cuts_lab.PHASE_TASKS["trial"], trial=True) == "trial"
    assert cuts_lab.phase_of_task("r : Reboot the board for its firmware's settings") == "reboot"
    assert cuts_lab.phase_of_task("r : " + cuts_lab.PHASE_TASKS["commit"], trial=True) == "commit"


@pytest.mark.parametrize("lanes", [1, 2, 3])
def test_lanes_share_the_schedule_and_each_powers_a_board_on_once(lanes):
    cuts = cuts_lab.schedule(40, BOARDS, 11)
    shares = [cuts_lab.lane_share(cuts, lane, lanes) for lane in range(1, lanes + 1)]
    assert sorted(cut.number for share in shares for cut in share) == list(range(1, 41))
    for share in shares:
        assert [cut.number for cut in share] == sorted(cut.number for cut in share)
        assert [board for board, _ in itertools.groupby(cut.board for cut in share)] == list(BOARDS)
        # Each lane gets each board's phases in turn: as even as the whole.
        for board in BOARDS:
            phases = collections.Counter(cut.phase for cut in share if cut.board == board)
            assert max(phases.values()) - min(phases.values(), default=0) <= 1 or len(phases) < len(cuts_lab.PHASES)
    with pytest.raises(ValueError):
        cuts_lab.lane_share(cuts, 3, 2)


def test_lanes_merge_into_the_report_of_one_lab():
    cuts = cuts_lab.schedule(6, ["pi3", "pi2"], 3)
    outcomes = [(cut, Outcome(phase=cut.phase, package="ii 1.0.0", dpkg_unfinished=False, **GOOD)) for cut in cuts]
    outcomes[2][1].leftovers = ["/tmp/x.bootclock"]
    durations = [("pi3", "write", 9.0), ("pi2", "write", 14.0)]
    lanes = [[pair for pair in outcomes if pair[0] in cuts_lab.lane_share(cuts, lane, 2)] for lane in (1, 2)]
    texts = [cuts_lab.to_json(f"lane {lane}", lanes[lane - 1], durations[lane - 1:lane]) for lane in (1, 2)]
    heads, merged, merged_durations = cuts_lab.merge(texts)
    assert heads == ["lane 1", "lane 2"]
    assert merged == outcomes
    assert sorted(merged_durations) == sorted(durations)
    report = cuts_lab.report("head", merged, merged_durations)
    assert report == cuts_lab.report("head", outcomes, durations)
    assert "; FAIL: left in temporary directories: /tmp/x.bootclock" in report


@pytest.mark.parametrize("package, audit, unfinished", [
    (None, None, False),
    ("ii 1.0.0", "", False),
    ("un ", "", False),
    ("pn ", None, False),
    ("iU 1.0.0", "", True),
    ("iF 1.0.0", "", True),
    ("iH 1.0.0", "", True),
    ("ii 1.0.0", "The following packages are only half configured", True),
])
def test_dpkg_left_unfinished_by_the_state_or_the_audit(package, audit, unfinished):
    assert cuts_lab.left_unfinished(package, audit) is unfinished


def test_dpkg_watch_follows_the_dpkg_runs_of_apt_get_and_of_the_apt_module(tmp_path):
    """The board's watcher, over a stand-in apt-get that asks dpkg for the
    architecture (no run of the watcher's), then runs it to unpack and,
    after a pause, to configure; then a stand-in of ansible.builtin.apt's
    Python, which runs dpkg -i; and a dpkg that is neither's. The stand-ins
    have names of their own: the machine may run a real apt-get
    meanwhile."""
    import subprocess
    import time

    dpkg = tmp_path / "lab-dpkg"
    dpkg.write_text("#!/bin/sh\nsleep 1.5\n")
    apt = tmp_path / "lab-apt-get"
    apt.write_text(f"#!/bin/sh\n{dpkg} --print-architecture\n{dpkg} --status-fd 3 --unpack /x.deb\nsleep 1.5\n"
                   f"{dpkg} --status-fd 3 --configure --pending\n")
    module = tmp_path / "lab-module"
    module.write_text(f"#!/bin/sh\n{dpkg} --force-confdef --force-confold -i /x.deb\n")
    for script in (dpkg, apt, module):
        script.chmod(0o755)
    watcher = subprocess.Popen(["sh", "-c", cuts_lab.dpkg_watch("lab-dpkg", ("lab-apt-get", "lab-module"))],
                               stdout=subprocess.PIPE, text=True)
    stray = subprocess.Popen([dpkg, "--unpack", "/y.deb"])
    try:
        time.sleep(1)
        started = time.monotonic()
        subprocess.run([apt], check=True)
        time.sleep(1)
        subprocess.run([module], check=True)
        time.sleep(1)
    finally:
        watcher.kill()
        stray.kill()
    lines = watcher.communicate()[0].split()
    assert lines == ["dpkg", "none", "dpkg", "none", "dpkg", "none"]
    assert time.monotonic() - started > 8


def test_removal_watch_sees_config_txt_written_while_tryboot_txt_is_there(tmp_path):
    """The watcher over files of its own: a write of another file changes
    nothing; config.txt replaced while tryboot.txt is there is "remove",
    tryboot.txt gone then "removed", and the watcher ends."""
    import subprocess
    import time

    config, tryboot = tmp_path / "config.txt", tmp_path / "tryboot.txt"
    config.write_text("a\n#20270104180000\nmm_update=1\n")
    tryboot.write_text("a\n#20270104190000\nmm_update=2\n")
    watcher = subprocess.Popen(["sh", "-c", cuts_lab.removal_watch(str(config), str(tryboot))],
                               stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.5)
        (tmp_path / "other").write_text("x\n")
        time.sleep(0.3)
        (tmp_path / "new").write_text("a\n#20270104190500\nmm_update=2\n")
        (tmp_path / "new").rename(config)
        time.sleep(0.5)
        tryboot.unlink()
        assert watcher.wait(5) == 0
    finally:
        watcher.kill()
    assert watcher.communicate()[0].split() == ["remove", "removed"]
