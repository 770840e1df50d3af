"""Power cuts inside runs of the Ansible role bootclock, on the fleet lab's
emulated boards: each cut a test.

    /usr/bin/python3 -m pytest -v -rA tests/fleet/proof/cuts.py \\
        [--cuts 40] [--seed S] [--controller 2.14|2.19|2.22] [--release bookworm|trixie] \\
        [--boards pi3,pi2,pi0] [--packages DIR] [--collection TARBALL] [--work DIR] [--port N] \
        [--lane I/N]

The schedule (cuts_lab.schedule, from --seed, printed) spreads the cuts
over the boards and the phases of a run: installing the package, dpkg's
run inside it, bootclock's write and an ordinary reboot (bootclock_trial
off), and the phases of a run with a trial boot (bootclock_trial required):
the write of tryboot.txt, the trial reboot and boot, the commit and the
removal of tryboot.txt (cuts_lab.TRIAL_PHASES). With --lane
I/N this lab makes its share of the schedule (cuts_lab.lane_share) while
other labs, with their own work directories and ports, make theirs. One
board is on at a time, its cuts one after another. Before a board's first
trial's cut, a whole trial run (which the board's first also probes). Each cut:

  1. puts the board where the run goes through the phase: the run switches
     the profile (standard <-> extreme; standard on a board as made), so it
     writes; for "install" and "dpkg" the package is purged first, so that
     the run installs it; a trial's phase runs with a trial; for "reboot" the run reboots the board once it
     has written
  2. reads config.txt (the text before) and computes what the run writes
     (the text after: the real binary on a simulated board, Lab.expect)
  3. starts the playbook (limited to the board), waits for the banner of
     the phase's task in its output (for "dpkg": until a watcher on the
     board sees apt-get's dpkg run), waits the cut's delay and pulls the
     board's plug (SIGKILL of QEMU); the phase at the cut is the last
     banner of the output then ("dpkg" while the watcher saw dpkg run);
     the package's state and dpkg --audit after the cut tell whether dpkg
     left a run to finish
  4. lets the run end (it finds the board unreachable; a run waiting for
     its reboot ends once the board is up), reads tryboot.txt from the card
     after a trial's cut (absent, or a whole text: the planned one or a
     probe's copy of config.txt), powers the board on (fsck runs on the boot
     partition at boot; after a trial's cut it must boot config.txt) and
     reads config.txt: it must be the text before or the text after,
     timestamps masked
  5. runs the playbook again: it must succeed (failed=0, unreachable=0) and
     leave the text after, and after a trial's cut no tryboot.txt and no
     trial record; a third run must report changed=0
  6. looks for what the runs left: no name holding "bootclock" under /tmp
     and /var/tmp, no Ansible directory (ansible-tmp-*) holding files under
     root's or the user's ~/.ansible/tmp; what it finds is reported, then
     removed, so that the next cut starts clean

A cut whose rerun fails needs a person: the cut fails, and the lab (not the
role) runs dpkg --configure -a and the playbook once more so that the next
cut starts from a known board. A board that does not come up fails its
cut and the board's later cuts.

WORK/cuts.md (rewritten after every cut, printed at the end) holds the
table of phases and outcomes, each cut's line and the phases' lengths as
observed in the runs that went through them uncut; WORK/cuts.tsv the same
per cut; WORK/cuts.json what `cuts_lab.py merge` reads to report the lanes
as one. Every run's output (NAME.log), its results (NAME.json) and the
times its banners appeared (NAME.banners) stay in the work directory.
"""

import json
import os
import pathlib
import random
import shlex
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import cuts_lab  # noqa: E402
import fleetlab  # noqa: E402
from proof import step  # noqa: E402
from proof_lab import Abort, masked, masked_diff  # noqa: E402

# A phase's banner must appear within this many seconds of the run's start
# (a board that installs the package under load takes minutes).
BANNER_SECONDS = 900
# After the cut a run ends within seconds (its board unreachable: the
# connection is refused); one waiting for a reboot waits for the board,
# which is powered on after this many seconds in any case.
ENDS_SECONDS = 15
# A run that outlives the board's boot by this much is stopped.
RUN_SECONDS = 1200
# A banner is a task's start once this long has passed without a line
# saying the task was skipped.
SKIP_SECONDS = 1.0


def seed_of(config):
    """The schedule's seed: --seed, or one drawn once per session."""
    if getattr(config, "_cuts_seed", None) is None:
        config._cuts_seed = config.option.seed if config.option.seed is not None else random.randrange(10**6)
    return config._cuts_seed


def schedule_of(config):
    boards = [board for board in config.option.boards.split(",") if board]
    lane, _, lanes = config.option.lane.partition("/")
    try:
        lane, lanes = int(lane), int(lanes)
    except ValueError:
        raise pytest.UsageError(f"--lane {config.option.lane}: not I/N") from None
    return cuts_lab.lane_share(cuts_lab.schedule(config.option.cuts, boards, seed_of(config)), lane, lanes)


def pytest_generate_tests(metafunc):
    if "cut" in metafunc.fixturenames:
        cuts = schedule_of(metafunc.config)
        metafunc.parametrize("cut", cuts, ids=[f"{cut.name}-{cut.delay}s" for cut in cuts])


# Each board's profile as the lab last left it (FRESH: the card as made, no
# package; None when not known), the boards that broke, and every cut's
# outcome and the phases' lengths.
FRESH = "fresh"
PROFILE = {}
BROKEN = {}
OUTCOMES = []
DURATIONS = []


class Watch:
    """A playbook run started in the background, its output watched: the
    time each task banner appeared (seconds from the start), kept in
    NAME.banners."""

    def __init__(self, lab, name, *args, trial=False):
        self.lab, self.name, self.trial = lab, name, trial
        self.log = lab.work / f"{name}.log"
        self.run = lab.start_playbook(name, *args)
        self.started = time.monotonic()
        self.seen = []
        self.ended_at = None

    def poll(self):
        """Note the banners that appeared; True once the run has ended."""
        ended = self.run.poll() is not None
        now = time.monotonic() - self.started
        names = cuts_lab.banners(self.log.read_text(errors="replace"))
        self.seen += [(now, name) for name in names[len(self.seen):]]
        if ended and self.ended_at is None:
            self.ended_at = now
        return ended

    def until(self, seconds, reached=lambda: False):
        """Watch until the run ends, reached() holds or SECONDS pass: True
        when the run ended."""
        deadline = time.monotonic() + seconds
        while not self.poll():
            if reached() or time.monotonic() >= deadline:
                return False
            time.sleep(0.2)
        return True

    def phase_started(self, phase):
        """When (seconds from the start) the banner that started the phase
        appeared, or None: a banner of the phase's task that has shown no
        "skipping" for a second (a skipped task's line follows its banner at
        once)."""
        number = cuts_lab.phase_started(self.log.read_text(errors="replace"), phase)
        if number is None or number >= len(self.seen):
            return None
        at = self.seen[number][0]
        return at if time.monotonic() - self.started - at >= SKIP_SECONDS else None

    def stop(self):
        """Kill the run (all of its processes: the controller may run in a
        chroot through a script)."""
        try:
            os.killpg(self.run.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.run.wait()

    def keep(self, board, cut_at=None):
        """Write NAME.banners and note the lengths of the phases the run went
        through whole (with CUT_AT, those that ended before the cut)."""
        with (self.lab.work / f"{self.name}.banners").open("w") as f:
            for seconds, name in self.seen:
                f.write(f"{seconds:.1f}\t{name}\n")
        skipped = cuts_lab.skipped(self.log.read_text(errors="replace"))
        if cut_at is None:
            found = cuts_lab.phase_durations(self.seen, self.ended_at or time.monotonic() - self.started, skipped,
                                             self.trial)
        else:
            before = [(seconds, name) for seconds, name in self.seen if seconds <= cut_at]
            found = cuts_lab.phase_durations(before[:-1], before[-1][0], skipped, self.trial) if before else {}
        for phase, seconds in found.items():
            DURATIONS.append((board, phase, seconds))
            self.lab.time(f"phase {phase} ({self.name})", board, seconds)


TRYBOOT_TXT = "/boot/firmware/tryboot.txt"
TRIAL_RECORD = "/var/lib/bootclock/trial"

# The longest a cut waits for dpkg's run.
DPKG_WATCH_SECONDS = 900


class BoardWatch:
    """A watcher's SCRIPT on a board over SSH (cuts_lab.DPKG_WATCH, whose
    busy line is "dpkg"; cuts_lab.REMOVAL_WATCH, "remove"), its lines noted
    as they come, with the time they came."""

    def __init__(self, lab, board, script=cuts_lab.DPKG_WATCH, busy="dpkg"):
        self.busy = busy
        command = lab.board[board].ssh_command("sh", "-c", shlex.quote(script), seconds=DPKG_WATCH_SECONDS)
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append((time.monotonic(), line.strip()))

    def started_at(self, after=0.0):
        """When (time.monotonic()) the first busy line after AFTER came, or
        None."""
        return next((at for at, line in list(self.lines) if line == self.busy and at >= after), None)

    def running(self):
        """Whether the watched program ran when the watcher last said."""
        lines = list(self.lines)
        return bool(lines) and lines[-1][1] == self.busy

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.reader.join(5)


def removal_watch(lab, board, watch, boot_id):
    """For a cut at the removal of tryboot.txt: once the run's trial boot
    answers (a boot id other than BOOT_ID, after the trial's banner), the
    removal watcher (cuts_lab.REMOVAL_WATCH) on the board, and a wait, as
    tight as the host can make it, for its "remove" (config.txt written,
    tryboot.txt still there), its "removed" (the window missed) or the end
    of the commit's task. Returns (the watcher with cut_at, the seconds
    into the run to cut at, or None when the run never got there; whether
    the run ended)."""
    if watch.until(BANNER_SECONDS, lambda: watch.phase_started("trial") is not None):
        return None, True
    while True:
        if watch.poll():
            return None, True
        now = lab.boot_id(board)
        if now is not None and now != boot_id:
            break
        time.sleep(1)
    found = BoardWatch(lab, board, cuts_lab.REMOVAL_WATCH, "remove")
    deadline = time.monotonic() + BANNER_SECONDS
    found.cut_at = None
    while time.monotonic() < deadline:
        if found.lines:
            found.cut_at = found.lines[0][0] - watch.started
            break
        ended = watch.poll()
        commit = watch.phase_started("commit")
        if ended or (commit is not None and watch.seen[-1][0] > commit):
            # The watcher saw nothing: the cut comes after the commit.
            found.cut_at = time.monotonic() - watch.started
            break
        time.sleep(0.01)
    return found, watch.poll()


def run_playbook(lab, name, board, *args, trial=False):
    """A whole run of the playbook on one board, watched: its results (None
    when it left none) and the board's counts."""
    watch = Watch(lab, name, "--limit", board, *args, trial=trial)
    if not watch.until(RUN_SECONDS):
        lab.say(f"{name}: still running after {RUN_SECONDS} s; stopped")
        watch.stop()
        watch.poll()
    watch.keep(board)
    try:
        results = lab.finish_playbook(watch.run)
    except Abort as error:
        lab.say(str(error))
        return None, None
    return results, fleetlab.host_counts(results).get(board)


def run_ok(counts):
    return counts is not None and counts.get("failed") == 0 and counts.get("unreachable") == 0


# The seconds a trial runs before its health is judged, in the cuts' runs.
TRIAL_SETTLE = 5


def extra_vars(profile, reboot=False, trial=False):
    """The run's variables: with REBOOT, an ordinary reboot (bootclock_trial
    off) unless TRIAL, a trial (required)."""
    found = {"bootclock_profile": profile}
    if reboot:
        found["bootclock_reboot"] = True
        found["bootclock_trial"] = "required" if trial else "off"
        if trial:
            found["bootclock_trial_settle"] = TRIAL_SETTLE
    return ("-e", json.dumps(found))


def switches(profile):
    return ["--extreme"] if profile == "extreme" else []


# The boards that have been through a whole trial in this session (so the
# role has found that they can boot one: no probe in the cuts' runs).
TRIED = set()


def ready(lab, checks, board, trial=False):
    """The board on (every other one off) and holding a profile the lab
    knows; with TRIAL, holding the package and found able to boot a trial
    (a whole trial run, once per board)."""
    for other in lab.boards:
        if other != board and lab.board[other].running():
            lab.power_off(other)
    if not lab.board[board].running():
        lab.power_on(board, [board])
    if PROFILE[board] is None:
        # A board the lab lost track of: a run puts it back on the standard
        # profile.
        name = f"{board}-known-{len(OUTCOMES)}"
        results, counts = run_playbook(lab, name, board, *extra_vars("standard"))
        if not run_ok(counts):
            raise Abort(f"{board}'s run to a known profile failed ({fleetlab.show_counts(counts)}); see {name}.log")
        PROFILE[board] = "standard"
    if trial and board not in TRIED:
        profile = "extreme" if PROFILE[board] == "standard" else "standard"
        name = f"{board}-trial-{len(OUTCOMES)}"
        results, counts = run_playbook(lab, name, board, *extra_vars(profile, reboot=True, trial=True), trial=True)
        if not run_ok(counts):
            PROFILE[board] = None
            raise Abort(f"{board}'s first trial failed ({fleetlab.show_counts(counts)}); see {name}.log")
        PROFILE[board] = profile
        TRIED.add(board)


def leftovers(lab, board):
    listing = lab.ssh(board, "sudo", "sh", "-c", shlex.quote(cuts_lab.LEFTOVERS_SCRIPT))
    if listing is None:
        raise Abort(f"cannot list {board}'s temporary directories")
    return cuts_lab.leftovers(listing)


def write_report(lab, config):
    """WORK/cuts.md and WORK/cuts.tsv, from the cuts made so far."""
    passed = sum(1 for _, outcome in OUTCOMES if not outcome.failures())
    head = (f"Power cuts inside role runs, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: seed "
            f"{seed_of(config)}, lane {config.option.lane}, Ansible core {lab.controller}, Debian {lab.release}, "
            f"boards {','.join(lab.boards)}; {len(OUTCOMES)} of {len(schedule_of(config))} cuts made, {passed} "
            f"passed, {len(OUTCOMES) - passed} failed.")
    (lab.work / "cuts.md").write_text(cuts_lab.report(head, OUTCOMES, DURATIONS))
    (lab.work / "cuts.json").write_text(cuts_lab.to_json(head, OUTCOMES, DURATIONS))
    with (lab.work / "cuts.tsv").open("w") as f:
        f.write("cut\tboard\tscheduled\tdelay\tphase\ttext\tdpkg\trerun\tthird\tleftovers\tverdict\n")
        for cut, outcome in OUTCOMES:
            words = outcome.words()
            f.write(f"{cut.name}\t{cut.board}\t{cut.phase}\t{cut.delay}\t{outcome.phase}\t{words['text']}\t"
                    f"{words['dpkg']}\t{words['rerun']}\t{words['third']}\t{words['leftovers']}\t"
                    f"{'FAIL' if outcome.failures() else 'ok'}\n")


def test_cut00_set_up(lab, request):
    with step(lab, "0: board roots, cards, controller") as checks:
        lab.set_up(checks)
        PROFILE.update((board, FRESH) for board in lab.boards)
        cuts = schedule_of(request.config)
        print(f"the schedule, seed {seed_of(request.config)}: {len(cuts)} cuts")
        for cut in cuts:
            print(f"    {cut.name}: {cut.delay} s after the start of the phase {cut.phase}")


def test_cut(lab, cut, request):
    outcome = cuts_lab.Outcome()
    with step(lab, f"{cut.name}: {cut.board}'s plug pulled {cut.delay} s into the phase {cut.phase}") as checks:
        board = cut.board
        if board in BROKEN:
            pytest.fail(f"not run: {BROKEN[board]}", pytrace=False)
        try:
            cut_once(lab, checks, cut, outcome)
        except Abort as error:
            BROKEN.setdefault(board, f"{board} broke at {cut.name}: {error}")
            checks.check(f"{cut.name}: the lab could go on with {board}", False, str(error))
        finally:
            OUTCOMES.append((cut, outcome))
            write_report(lab, request.config)
        if not checks.failed:
            # What failed without a check of its own (a board that did not
            # come up, checks that did not run).
            for failure in outcome.failures():
                checks.check(f"{cut.name}: {failure}", False)


def cut_once(lab, checks, cut, outcome):
    board = cut.board
    trial = cut.phase in cuts_lab.TRIAL_PHASES
    ready(lab, checks, board, trial)
    profile = "extreme" if PROFILE[board] == "standard" else "standard"
    args = extra_vars(profile, reboot=cut.phase == "reboot" or trial, trial=trial)
    installs = cut.phase in ("install", cuts_lab.DPKG)
    if installs and lab.ssh(board, "sudo", "dpkg", "--purge", "bootclock") is None:
        raise Abort(f"cannot purge the package on {board}")
    before_leftovers, _ = leftovers(lab, board)
    before = lab.board_text(board, f"{cut.name}-before")
    after = lab.expect(board, before, *switches(profile))
    (lab.texts / f"{cut.name}-expected").write_text(after, errors="surrogateescape")
    print(f"{board}: the run writes the {profile} profile" + (", then reboots" if cut.phase == "reboot" else "")
          + (" through a trial" if trial else "") + ("; the package purged" if installs else ""))

    # The run, cut.
    dpkg = BoardWatch(lab, board) if cut.phase == cuts_lab.DPKG else None
    boot_id = lab.boot_id(board)
    watch = Watch(lab, f"{cut.name}-cut", "--limit", board, *args, trial=trial)
    if cut.phase == cuts_lab.REMOVAL:
        dpkg, ended = removal_watch(lab, board, watch, boot_id)
        banner_at = None if dpkg is None else dpkg.cut_at
    elif dpkg:
        ended = watch.until(BANNER_SECONDS, lambda: dpkg.started_at() is not None)
        banner_at = dpkg.started_at()
        banner_at = None if banner_at is None else banner_at - watch.started
    else:
        ended = watch.until(BANNER_SECONDS, lambda: watch.phase_started(cut.phase) is not None)
        banner_at = watch.phase_started(cut.phase)
    if banner_at is None:
        watch.stop()
        watch.keep(board)
        if dpkg:
            dpkg.stop()
        raise Abort(f"the run {'ended' if ended else 'went on'} without the phase {cut.phase} "
                    f"(see {watch.log}); the lab could not put the board where the phase happens")
    watch.until(banner_at + cut.delay - (time.monotonic() - watch.started))
    time.sleep(max(0.0, banner_at + cut.delay - (time.monotonic() - watch.started)))
    log = watch.log.read_text(errors="replace")
    ended = watch.poll()
    cut_at = time.monotonic() - watch.started
    running = dpkg.running() if dpkg else False
    lab.board[board].pull_plug()
    boots_at_cut = lab.boots(board)
    outcome.phase = cut.phase if running else cuts_lab.phase_at_cut(log, ended, trial)
    if dpkg:
        dpkg.stop()
        with (lab.work / f"{cut.name}-cut.dpkg").open("w") as f:
            f.write(f"{cut_at:.2f}\tthe cut\n")
            for at, line in dpkg.lines:
                f.write(f"{at - watch.started:.2f}\t{line}\n")
    print(f"cut: {board}'s plug pulled {cut_at - banner_at:.1f} s after the start of {cut.phase}, "
          f"{cut_at:.1f} s into the run; the phase at the cut: {outcome.phase}")
    watch.until(ENDS_SECONDS)
    if trial:
        # tryboot.txt as the cut left it on the card, before the board (and
        # the run, which waits for it) can touch it again.
        left = lab.board[board].card.boot_file("tryboot.txt")
        if left is not None:
            (lab.texts / f"{cut.name}-tryboot-after-cut").write_text(left, errors="surrogateescape")
        outcome.tryboot = cuts_lab.tryboot_outcome(left, [after, before], masked)
        checks.check(f"{cut.name}: tryboot.txt after the cut is absent or a whole text: {outcome.tryboot}",
                     outcome.tryboot != cuts_lab.TRYBOOT_TORN,
                     "" if left is None else f"against the planned text:\n{masked_diff(after, left)}")

    # Power back on; the run that waited for the reboot ends then.
    try:
        lab.power_on(f"{cut.name}", [board])
        outcome.came_up = True
    except Abort:
        outcome.came_up = False
        watch.stop()
        watch.keep(board, cut_at)
        raise
    if not watch.until(RUN_SECONDS):
        print(f"{cut.name}-cut: still running {RUN_SECONDS} s after the power-on; stopped")
        watch.stop()
    watch.poll()
    watch.keep(board, cut_at)
    print(f"{cut.name}-cut: ansible-playbook ended with exit status {watch.run.returncode}")
    if trial:
        # The power-on after a cut has no tryboot flag: config.txt, old or
        # new, never the trial's file.
        record = lab.board[board].firmware_record(boots_at_cut + 1) or {}
        outcome.booted = record.get("file")
        checks.equal(f"{cut.name}: after the cut {board} booted config.txt", "config.txt", outcome.booted)
    fsck = lab.ssh(board, "sudo", "journalctl", "--boot", "--no-pager", "--output", "cat", "--unit",
                   shlex.quote("systemd-fsck*"))
    (lab.texts / f"{cut.name}-fsck").write_text(fsck or "journalctl failed\n")
    # The package's state as the cut left it (an interrupted dpkg run shows
    # as half-installed or unpacked), for the rerun's report.
    package = lab.ssh(board, "dpkg-query", "--show", "--showformat", shlex.quote("${db:Status-Abbrev} ${Version}"),
                      "bootclock")
    audit = lab.ssh(board, "sudo", "dpkg", "--audit")
    outcome.package = package.strip() if package else "not installed"
    outcome.dpkg_unfinished = cuts_lab.left_unfinished(package, audit)
    print(f"{cut.name}: bootclock's package after the cut: {(package or 'not known').strip()}; dpkg --audit: "
          f"{(audit or '').strip() or 'nothing'}")

    text = lab.board_text(board, f"{cut.name}-after-cut")
    outcome.text = cuts_lab.text_outcome(text, before, after, masked)
    checks.check(f"{cut.name}: config.txt after the cut is a whole text: {outcome.text}",
                 outcome.text != cuts_lab.TEXT_NEITHER,
                 f"against the text the run writes:\n{masked_diff(after, text)}")

    # The rerun, with no step of a person's between.
    results, counts = run_playbook(lab, f"{cut.name}-rerun", board, *args, trial=trial)
    outcome.rerun_ok = run_ok(counts)
    checks.check(f"{cut.name}: the rerun succeeds ({fleetlab.show_counts(counts)})", outcome.rerun_ok,
                 "; ".join(f"{name}: {result.get('msg', '')} {str(result.get('stdout', ''))[-400:]}"
                           for name, result in (fleetlab.failed_results(results, board) if results else [])))
    text = lab.board_text(board, f"{cut.name}-rerun")
    outcome.rerun_text_ok = masked(text) == masked(after)
    checks.check(f"{cut.name}: after the rerun config.txt is the text the run writes", outcome.rerun_text_ok,
                 masked_diff(after, text))
    if trial:
        outcome.trial_left = [path for path in (TRYBOOT_TXT, TRIAL_RECORD)
                              if lab.board[board].ssh_run("sudo", "test", "-e", path).returncode != 1]
        checks.check(f"{cut.name}: the rerun leaves no tryboot.txt and no trial record", not outcome.trial_left,
                     " ".join(outcome.trial_left))
    if not outcome.rerun_ok:
        recover(lab, cut, board, args)

    results, counts = run_playbook(lab, f"{cut.name}-third", board, *args, trial=trial)
    outcome.third_changed = counts.get("changed") if run_ok(counts) else -1
    checks.check(f"{cut.name}: a third run changes nothing ({fleetlab.show_counts(counts)})",
                 outcome.third_changed == 0)

    found, empty = leftovers(lab, board)
    outcome.leftovers = [path for path in found if path not in before_leftovers]
    checks.check(f"{cut.name}: nothing of the runs left in temporary directories", not outcome.leftovers,
                 "\n".join(outcome.leftovers))
    if empty:
        print(f"{cut.name}: Ansible's empty directories left: {' '.join(empty)}")
    if found or empty:
        # What they hold is kept; then the next cut starts clean.
        held = lab.ssh(board, "sudo", "find", *map(shlex.quote, found + empty), "-ls")
        (lab.texts / f"{cut.name}-leftovers").write_text(held or "find failed\n")
        lab.ssh(board, "sudo", "rm", "-rf", *map(shlex.quote, found + empty))
    PROFILE[board] = profile if masked(lab.board_text(board, f"{cut.name}-end")) == masked(after) else None


def recover(lab, cut, board, args):
    """What a person would do after a failed rerun, so that the next cut
    starts from a known board: finish an interrupted dpkg run, then the
    playbook again."""
    print(f"{cut.name}: the lab recovers {board} as a person would: dpkg --configure -a, the playbook again")
    configure = lab.board[board].ssh_run("sudo", "dpkg", "--configure", "-a")
    print(f"    dpkg --configure -a: exit status {configure.returncode} {configure.stdout[-300:]}"
          f"{configure.stderr[-300:]}")
    _, counts = run_playbook(lab, f"{cut.name}-recover", board, *args)
    if not run_ok(counts):
        raise Abort(f"{board} did not recover ({fleetlab.show_counts(counts)}; see {cut.name}-recover.log)")
