"""The fleet proof's trial boots: the role's reboots for new firmware
settings go through a trial (tryboot.txt under the firmware's one-shot
flag) before config.txt is written, on the fleet lab's emulated firmware
(tests/fleet/firmware.py). Run alone or after proof.py, in one session (the
same lab, --controller, --boards and the rest as for proof.py):

    /usr/bin/python3 -m pytest -v -rA tests/fleet/proof/trial.py [proof.py's options]
    /usr/bin/python3 -m pytest -v -rA tests/fleet/proof/proof.py tests/fleet/proof/trial.py \\
        -k 'step0 or step7 or trial1 or trial2' --boards pi3,pi2 ...

Each step powers on the boards it needs and starts from what the board
holds; every run has bootclock_reboot on and bootclock_trial required.

  trial0  (alone: the lab as proof.py's step 0 makes it)
  trial1  a board that takes the profile: the run switches each board's
          profile (standard <-> extreme); the board boots tryboot.txt under
          the flag (its trial), and config.txt then holds what bootclock
          writes, with no tryboot.txt and no trial record left; the trial
          booted exactly the settings config.txt now holds; the readback
          the role reports is what the lab's vcgencmd answered at that boot,
          and each line the lab's firmware did not apply as written is a
          warning naming it with both values (no other warning). The same
          run again changes nothing and reboots none
  trial2  a board that cannot take the new settings, with the watchdog on:
          the first board is marked to hang with them; the rollout in
          batches (over two boards or more) boots its trial, which hangs;
          the lab's watchdog resets it after bootclock_watchdog_timeout and
          it boots config.txt, its old settings; the play fails it with "the
          board came back from its trial boot on its old settings", its
          config.txt is byte for byte as before, tryboot.txt and the trial
          record are gone, the watchdog's drop-in is there; the rollout runs
          no task on the other boards (their config.txt as before; a board
          that is off, as after proof.py's step 7, stays off and its card
          is read)
  trial3  the same without the watchdog (the drop-in removed): the last
          board's trial hangs and stays hung; the play fails it with "the
          board did not come back from its trial boot within", saying that
          a person must cut and restore its power. The lab does that (the
          mark left in place): the board boots its old settings, config.txt
          byte for byte as before; a run for the profile it holds then
          finds nothing to change but the trial left behind (tryboot.txt and
          the record removed), and fails nothing
  trial4  an unhealthy trial: bootclock_health_command fails on the first
          board; its trial boot is followed by an ordinary reboot onto its
          old settings, the play fails it with "the board's trial boot was
          unhealthy", config.txt is byte for byte as before, tryboot.txt
          and the record gone
  trial5  a board whose firmware cannot boot a trial (the lab's firmware
          ignores the restart's argument and passes no /chosen/bootloader:
          FleetBoard.mark_no_tryboot), its probe's record removed: the
          probe's restart boots config.txt, the play fails the last board
          with "the board cannot boot a trial", naming bootclock_trial:
          preferred; config.txt byte for byte as before, nothing of the
          trial left. With bootclock_trial preferred the board gets its
          settings with one ordinary reboot (config.txt what bootclock
          writes, booted)

scripts/ci-fleet.sh runs trial1 and trial2 daily beside the rollout (a Pi 3
and a Pi 2 on Debian 12); scripts/fleet-long.sh runs every step with each
proof.
"""

import json

import pytest

import fleetlab
import trial_lab
from proof import card_config, check_counts, check_text, playbook, step
from proof_lab import Abort, masked_diff, state_words

TRIAL_TXT = "/boot/firmware/tryboot.txt"
TRIAL_RECORD = "/var/lib/bootclock/trial"
DROP_IN = "/etc/systemd/system.conf.d/bootclock-watchdog.conf"

# Seconds a trial runs before its health is judged: short in the lab, whose
# boards answer SSH only once systemd has started them.
SETTLE = 5
# The watchdog's timeout the lab's boards get (the role's default, within
# the BCM2835's longest).
WATCHDOG_SECONDS = 14
# Seconds the role waits for a board back from a trial that hangs for good.
HUNG_TIMEOUT = 180

MESSAGE_FELL_BACK = "the board came back from its trial boot on its old settings"
MESSAGE_NOT_BACK = "the board did not come back from its trial boot within"
MESSAGE_UNHEALTHY = "the board's trial boot was unhealthy"


def trial_vars(**more):
    found = {"bootclock_reboot": True, "bootclock_trial": "required", "bootclock_trial_settle": SETTLE,
             "bootclock_watchdog": False}
    found.update(more)
    return ("-e", json.dumps(found))


def other_profile(text):
    return "extreme" if "standard" in state_words(text) else "standard"


def switches(profile):
    return ["--extreme"] if profile == "extreme" else []


def has(lab, board, path, root=False):
    """Whether the file is on the board: True, False, or None when the board
    did not say."""
    run = lab.board[board].ssh_run(*(["sudo"] if root else []), "test", "-e", path)
    return {0: True, 1: False}.get(run.returncode)


def boot_records(lab, board, since):
    """The lab's firmware records of the board's boots after the first
    SINCE ones."""
    return [lab.board[board].firmware_record(n) for n in range(since + 1, lab.boots(board) + 1)]


def board_state(lab, board, name):
    """config.txt as the board reads it when it is on, else as its card
    holds it."""
    if lab.board[board].running():
        return lab.board_text(board, name)
    return card_config(lab.read_card(board, name))


def has_trial_txt(lab, board):
    """Whether tryboot.txt is there, asked of the board when it is on, else
    of its card."""
    if lab.board[board].running():
        return has(lab, board, TRIAL_TXT)
    return lab.board[board].card.boot_file("tryboot.txt") is not None


def check_left_nothing(lab, checks, name, board):
    checks.equal(f"{name}: no {TRIAL_TXT} on {board}", False, has(lab, board, TRIAL_TXT))
    checks.equal(f"{name}: no trial record {TRIAL_RECORD} on {board}", False, has(lab, board, TRIAL_RECORD, root=True))


def check_exactly(checks, name, board, text, before):
    checks.check(f"{name}: {board}'s config.txt is byte for byte as before", text == before,
                 f"it changed:\n{masked_diff(before, text)}")


def check_message(checks, results, name, board, message, *more):
    """The board's failed task says MESSAGE (and each of MORE)."""
    said = trial_lab.failure_messages(results, board)
    checks.check(f"{name}: the play fails {board} saying \"{message}\"" + "".join(f" ... {m}" for m in more),
                 any(message in msg and all(m in msg for m in more) for _, msg in said),
                 f"failed tasks (name, message): {said}")


def test_trial0_set_up(lab):
    if lab.board:
        pytest.skip("the lab is set up (proof.py's step 0 ran in this session)")
    with step(lab, "trial 0: board roots, cards, controller") as checks:
        lab.set_up(checks)


def test_trial1_a_board_that_takes_the_profile(lab):
    with step(lab, "trial 1: each board takes the other profile through a trial, then commits it") as checks:
        lab.power_on("trial1")
        before = {board: lab.board_text(board, "trial1-before") for board in lab.boards}
        profile = {board: other_profile(before[board]) for board in lab.boards}
        lab.write_inventory({board: f"bootclock_profile={profile[board]}" for board in lab.boards})
        boots = {board: lab.boots(board) for board in lab.boards}
        results = playbook(lab, checks, "trial1", *trial_vars(), readback="expect")
        for board in lab.boards:
            print(f"{board}: {profile[board]}; boots: "
                  + "; ".join(trial_lab.describe(r) for r in boot_records(lab, board, boots[board])))
            check_counts(checks, results, "trial1", board, changed_more=True, failed=0, unreachable=0)
            text = lab.board_text(board, "trial1")
            check_text(lab, checks, "trial1", board, text, before[board], *switches(profile[board]))
            check_left_nothing(lab, checks, "trial1", board)
            records = boot_records(lab, board, boots[board])
            trials = trial_lab.trial_boots(records)
            checks.check(f"trial1: {board} booted tryboot.txt under the flag", bool(trials),
                         "; ".join(trial_lab.describe(r) for r in records) or "it did not boot")
            latest = records[-1] if records else None
            # No second reboot: the board still runs its trial, whose
            # settings config.txt now holds.
            checks.check(f"trial1: {board} runs its trial boot still (no second reboot)",
                         latest is not None and latest in trials, trial_lab.describe(latest))
            if latest is None:
                continue
            checks.equal(f"trial1: {board}'s trial booted what config.txt now holds",
                         trial_lab.applied_from(text, lab.board[board].model), latest["applied"])
            found = trial_lab.readbacks(results, board)
            wrong = trial_lab.readback_mismatches(
                found[-1] if found else None,
                trial_lab.expected_readback(latest, trial_lab.PROFILE_LINES[profile[board]]))
            checks.check(f"trial1: the readback reported for {board} is what its firmware answered", not wrong,
                         "\n".join(wrong))
        # The report shows, per board, what the firmware applied against
        # what the block requested, as the role read it back.
        shown = lab.report("trial1-report")
        for board in lab.boards:
            found = trial_lab.readbacks(results, board)
            lines = (found[-1] or {}).get("lines", []) if found else []
            row = shown.get(board, {})
            checks.equal(f"trial1-report: {board}'s lines applied against requested",
                         (sum(1 for line in lines if line.get("applied") is True), len(lines)),
                         (row.get("applied"), row.get("requested")))
        boots = {board: lab.boots(board) for board in lab.boards}
        texts = {board: lab.board_text(board, "trial1-again-before") for board in lab.boards}
        results = playbook(lab, checks, "trial1-again", *trial_vars())
        for board in lab.boards:
            check_counts(checks, results, "trial1-again", board, changed=0, failed=0, unreachable=0)
            checks.equal(f"trial1-again: {board} did not reboot", boots[board], lab.boots(board))
            check_exactly(checks, "trial1-again", board, lab.board_text(board, "trial1-again"), texts[board])
        lab.write_inventory()


def hang_mark(profile):
    """The settings a board marked not to take the profile hangs with."""
    return dict(line for line in trial_lab.PROFILE_LINES[profile] if line[0] in ("arm_freq", "over_voltage"))


def test_trial2_a_board_that_cannot_with_the_watchdog(lab):
    first = lab.first
    with step(lab, f"trial 2: {first} cannot take its new settings; its watchdog brings it back") as checks:
        # The other boards as they are: one that is off stays off (the
        # rollout must not reach it either way), its card read instead.
        lab.power_on("trial2", [first])
        before = {board: board_state(lab, board, "trial2-before") for board in lab.boards}
        profile = other_profile(before[first])
        boots = lab.boots(first)
        lab.board[first].mark_hang(hang_mark(profile))
        batches = len(lab.boards) > 1
        try:
            results = playbook(lab, checks, "trial2", "-e", json.dumps({"bootclock_profile": profile}),
                               *trial_vars(bootclock_watchdog=True, bootclock_watchdog_timeout=WATCHDOG_SECONDS),
                               batches=batches, readback="allow")
        finally:
            lab.board[first].unmark_hang()
        status = lab.play_status
        records = boot_records(lab, first, boots)
        print(f"{first}: {profile}; boots: " + "; ".join(trial_lab.describe(r) for r in records))
        check_counts(checks, results, "trial2", first, failed=1, unreachable=0)
        check_message(checks, results, "trial2", first, MESSAGE_FELL_BACK)
        hung = [r for r in records if r.get("hangs")]
        checks.check(f"trial2: {first}'s trial hung and its watchdog reset it after {WATCHDOG_SECONDS} s",
                     any(r.get("file") == "tryboot.txt" and r.get("end") == "watchdog reset"
                         and r.get("watchdog_seconds") == WATCHDOG_SECONDS for r in hung),
                     "; ".join(trial_lab.describe(r) for r in records))
        latest = records[-1] if records else {}
        checks.check(f"trial2: {first} then booted config.txt, no trial",
                     latest.get("file") == "config.txt" and not latest.get("tryboot") and not latest.get("hangs"),
                     trial_lab.describe(latest))
        text = board_state(lab, first, "trial2")
        check_exactly(checks, "trial2", first, text, before[first])
        if latest:
            checks.equal(f"trial2: {first} runs its old settings", trial_lab.applied_from(before[first],
                                                                                         lab.board[first].model),
                         latest.get("applied"))
        check_left_nothing(lab, checks, "trial2", first)
        drop_in = lab.ssh(first, "cat", DROP_IN)
        checks.check(f"trial2: {first} holds the watchdog's drop-in with RuntimeWatchdogSec={WATCHDOG_SECONDS}",
                     drop_in is not None and f"RuntimeWatchdogSec={WATCHDOG_SECONDS}" in drop_in
                     and "[Manager]" in drop_in, f"{DROP_IN}: {drop_in!r}")
        if batches:
            counts = fleetlab.host_counts(results)
            for board in lab.boards[1:]:
                checks.check(f"trial2: the rollout stopped before {board}'s batch (no task ran on it)",
                             board not in counts, f"counts: {fleetlab.show_counts(counts.get(board))}")
                check_exactly(checks, "trial2", board, board_state(lab, board, "trial2"), before[board])
                checks.equal(f"trial2: no {TRIAL_TXT} on {board}", False, has_trial_txt(lab, board))
        else:
            print("trial2: one board: no rollout to stop")
        checks.equal("trial2: ansible-playbook exits with 2 (a host failed)", 2, status)


def test_trial3_a_board_that_cannot_without_the_watchdog(lab):
    last = lab.last
    with step(lab, f"trial 3: {last} cannot take its new settings and has no watchdog") as checks:
        lab.power_on("trial3", [last])
        before = lab.board_text(last, "trial3-before")
        held = "extreme" if "extreme" in state_words(before) else "standard"
        profile = other_profile(before)
        boots = lab.boots(last)
        lab.board[last].mark_hang(hang_mark(profile))
        try:
            results = playbook(lab, checks, "trial3", "--limit", last, "-e", json.dumps({"bootclock_profile": profile}),
                               *trial_vars(bootclock_trial_timeout=HUNG_TIMEOUT), readback="allow")
            status = lab.play_status
            records = boot_records(lab, last, boots)
            print(f"{last}: {profile}; boots: " + "; ".join(trial_lab.describe(r) for r in records))
            check_counts(checks, results, "trial3", last, failed=1)
            check_message(checks, results, "trial3", last, MESSAGE_NOT_BACK, "power")
            latest = records[-1] if records else {}
            checks.check(f"trial3: {last} hangs in its trial, no watchdog resets it",
                         latest.get("hangs") and latest.get("file") == "tryboot.txt"
                         and latest.get("watchdog_seconds") is None and "end" not in latest
                         and lab.board[last].running(), trial_lab.describe(latest))
            checks.equal("trial3: ansible-playbook exits with 2 (a host failed)", 2, status)
            # What a person does: cut its power and restore it.
            print(f"{last}: the lab cuts its power and restores it, as a person would")
            lab.board[last].pull_plug()
            lab.power_on("trial3-power", [last])
        finally:
            lab.board[last].unmark_hang()
        latest = lab.board[last].firmware_record() or {}
        checks.check(f"trial3: after the power cut {last} boots config.txt, no trial",
                     latest.get("file") == "config.txt" and not latest.get("tryboot"), trial_lab.describe(latest))
        check_exactly(checks, "trial3", last, lab.board_text(last, "trial3"), before)
        checks.equal(f"trial3: {last} holds no watchdog drop-in", False, has(lab, last, DROP_IN))
        # The run a person makes next, for the profile the board holds.
        results = playbook(lab, checks, "trial3-after", "--limit", last, "-e", json.dumps({"bootclock_profile": held}),
                           *trial_vars(), readback="allow")
        check_counts(checks, results, "trial3-after", last, failed=0, unreachable=0)
        check_exactly(checks, "trial3-after", last, lab.board_text(last, "trial3-after"), before)
        check_left_nothing(lab, checks, "trial3-after", last)


def test_trial4_an_unhealthy_trial(lab):
    first = lab.first
    with step(lab, f"trial 4: {first}'s trial fails its health command") as checks:
        lab.power_on("trial4", [first])
        before = lab.board_text(first, "trial4-before")
        profile = other_profile(before)
        boots = lab.boots(first)
        results = playbook(lab, checks, "trial4", "--limit", first, "-e", json.dumps({"bootclock_profile": profile}),
                           *trial_vars(bootclock_health_command=["test", "-e", "/run/bootclock-lab-healthy"]),
                           readback="allow")
        status = lab.play_status
        records = boot_records(lab, first, boots)
        print(f"{first}: {profile}; boots: " + "; ".join(trial_lab.describe(r) for r in records))
        check_counts(checks, results, "trial4", first, failed=1, unreachable=0)
        check_message(checks, results, "trial4", first, MESSAGE_UNHEALTHY)
        trials = trial_lab.trial_boots(records)
        checks.check(f"trial4: {first} booted its trial, then restarted normally",
                     bool(trials) and trials[-1].get("end") == "restart ''" and trials[-1] is not records[-1],
                     "; ".join(trial_lab.describe(r) for r in records))
        latest = records[-1] if records else {}
        checks.check(f"trial4: {first} then booted config.txt, no trial",
                     latest.get("file") == "config.txt" and not latest.get("tryboot"), trial_lab.describe(latest))
        if latest:
            checks.equal(f"trial4: {first} runs its old settings",
                         trial_lab.applied_from(before, lab.board[first].model), latest.get("applied"))
        check_exactly(checks, "trial4", first, lab.board_text(first, "trial4"), before)
        check_left_nothing(lab, checks, "trial4", first)
        checks.equal("trial4: ansible-playbook exits with 2 (a host failed)", 2, status)
        if lab.aborted is None and not lab.board[first].running():
            raise Abort(f"{first} is off after its unhealthy trial")


MESSAGE_CANNOT = "the board cannot boot a trial"
CAPABLE_RECORD = "/var/lib/bootclock/trial-capable"


def test_trial5_a_board_that_cannot_boot_a_trial(lab):
    last = lab.last
    with step(lab, f"trial 5: {last}'s firmware cannot boot a trial") as checks:
        lab.power_on("trial5", [last])
        before = lab.board_text(last, "trial5-before")
        profile = other_profile(before)
        # A board never probed, whose firmware (or kernel) does not carry
        # the trial through: what the board found before is forgotten.
        if lab.ssh(last, "sudo", "rm", "-f", CAPABLE_RECORD) is None:
            raise Abort(f"cannot remove {CAPABLE_RECORD} on {last}")
        lab.board[last].mark_no_tryboot()
        try:
            boots = lab.boots(last)
            results = playbook(lab, checks, "trial5", "--limit", last, "-e", json.dumps({"bootclock_profile": profile}),
                               *trial_vars(), readback="allow")
            status = lab.play_status
            records = boot_records(lab, last, boots)
            print(f"{last}: {profile}; boots: " + "; ".join(trial_lab.describe(r) for r in records))
            check_counts(checks, results, "trial5", last, failed=1, unreachable=0)
            check_message(checks, results, "trial5", last, MESSAGE_CANNOT, "bootclock_trial: preferred")
            checks.check(f"trial5: {last} booted config.txt after the probe's restart, never a trial",
                         len(records) == 1 and not trial_lab.trial_boots(records)
                         and records[0].get("file") == "config.txt", "; ".join(trial_lab.describe(r) for r in records))
            check_exactly(checks, "trial5", last, lab.board_text(last, "trial5"), before)
            check_left_nothing(lab, checks, "trial5", last)
            checks.equal("trial5: ansible-playbook exits with 2 (a host failed)", 2, status)
            # With bootclock_trial preferred, an ordinary reboot.
            boots = lab.boots(last)
            results = playbook(lab, checks, "trial5-preferred", "--limit", last, "-e",
                               json.dumps({"bootclock_profile": profile}), *trial_vars(bootclock_trial="preferred"),
                               readback="expect")
            records = boot_records(lab, last, boots)
            check_counts(checks, results, "trial5-preferred", last, changed_more=True, failed=0, unreachable=0)
            text = lab.board_text(last, "trial5-preferred")
            check_text(lab, checks, "trial5-preferred", last, text, before, *switches(profile))
            checks.check(f"trial5-preferred: {last} rebooted once, onto config.txt",
                         len(records) == 1 and records[0].get("file") == "config.txt"
                         and records[0].get("applied") == trial_lab.applied_from(text, lab.board[last].model),
                         "; ".join(trial_lab.describe(r) for r in records))
            check_left_nothing(lab, checks, "trial5-preferred", last)
        finally:
            lab.board[last].mark_no_tryboot(False)
            # Found again by the next trial's probe.
            lab.ssh(last, "sudo", "rm", "-f", CAPABLE_RECORD)
