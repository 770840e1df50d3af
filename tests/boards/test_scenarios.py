"""The scenarios: bootclock from its Debian package on an emulated Raspberry
Pi (--board pi3, pi2, pi0 or pi4, see boards.sh) with the kernel of the
Debian release (--release; default bookworm's 6.1, the Pi 4 only trixie's
6.12), on a fresh SD card of the lab (--card, cards.sh; default
rpios-upgraded).

First boot: the board's model as its kernel shows it, the boot partition
mounted as /etc/fstab says, then one run after another on the same card;
after each run the board pauses and the test reads the card (mtools,
fsck.fat -n):
  road        --extreme --debug on the fresh config.txt: the typical road,
              its trace the one the end-to-end suite expects
              (tests/e2e/fixtures/trace-typical-road-{rw,ro}.txt)
  update      a plain run: the block replaced
  singlecore  --singlecore --debug: the core lines, for the board's model
              (none on a single-core board)
  lotto       --lotto --force: applied for certain
  not_root    --extreme --debug as nobody: refused, nothing changed
  undo        --undo: the block removed
After every run: the exit status, the output, an empty standard error, the
boot partition read-only in the board's mount listing, config.txt exactly
as expected (the run's timestamp masked), no name on the partition but the
card's own (no temporary file), and fsck.fat -n clean. Then a clean
power-off and a second boot, which checks the boot partition with
fsck.fat -a before mounting it, as Raspberry Pi OS does: nothing to
repair, config.txt as the first boot left it, a further run (--extreme)
that succeeds, and then --pairs N pairs of runs at once (default 0): each
time "bootclock --extreme" in the background and a plain "bootclock"
started together; both must succeed, and config.txt must hold one block,
that of the one that ran last.

Each step is a test; every check prints one line, "ok" or "FAIL". The work
directory (--work; default a new directory under /tmp) keeps the card, the
console logs and what was read.
"""

import os
import time

import pytest

import lab
from conftest import lab_run
from lab import read_bytes, say, write_file

FIRST_JOB = """\
report boot.model /proc/device-tree/model
grep ' /boot/firmware ' /proc/mounts >/tmp/mount
report boot.mount /tmp/mount
step road root --extreme --debug
step update root
step singlecore root --singlecore --debug
step lotto root --lotto --force
step not_root nobody --extreme --debug
step undo root --undo
"""

NOT_ROOT_TRACE = (b"DEBUG: Script started\n"
                  b"DEBUG: Arguments: {'undo': False, 'extreme': True, 'lotto': False, 'force': False, "
                  b"'singlecore': False, 'debug': True}\n"
                  b"DEBUG: Error: Script must be run as root\n")


@pytest.fixture(scope="module")
def run(request):
    run = lab_run(request, "")
    board_type = run.board_type
    say(f"board {board_type.name} ({board_type.model}, {board_type.arch}, kernel {board_type.kernel_series}), card {run.card}, "
        f"package {run.deb}, work in {run.work}")
    run.start()
    lab.make_card(run.card, run.path("sd.img"), run.path("card-files"))
    run.own_names = read_bytes(run.path("sd.img.names")).decode().splitlines()
    # The model's texts after each step, unmasked ("fresh": the card's).
    run.models = {"fresh": read_bytes(run.path("card-files", "config.txt"))}
    run.cards = {}
    yield run
    run.summary.append(f"board {board_type.name} (kernel {board_type.kernel_series}), card {run.card}: "
                       f"{len(run.failures)} check(s) failed; work in {run.work}")


def expected(run, checks, name, previous, *switches):
    """The model's text after a run with the switches over its text after
    the step PREVIOUS, masked as the card's text is (None when there is no
    such text); NAME.expected in the work directory."""
    if previous not in run.models:
        checks.fail(f"{name}: no text of the step '{previous}' to expect this step's from")
        return None
    model = lab.after_text(run.models[previous], switches, run.board_type.cores, run.board.clock)
    run.models[name] = model
    write_file(run.path(name + ".expected.model"), model)
    masked = lab.mask(model, run.board.clock)
    write_file(run.path(name + ".expected"), masked)
    return masked


def collect(run, checks, name):
    """The board's reports of the step NAME and the card as it is now."""
    reports = {}
    for part in ("out", "err", "mount", "names"):
        data = run.board.report(f"{name}.{part}")
        if data is None:
            checks.fail(f"{name}: the board's report {name}.{part} is missing")
        else:
            write_file(run.path(f"{name}.{part}"), data)
        reports[part] = data
    view = lab.read_card(run.path("sd.img"), run.path(name + ".card"))
    run.cards[name] = view
    view.masked = lab.mask(view.config, run.board.clock) if view.config is not None else None
    return reports, view


def check_card(run, checks, name, view, expected_class):
    """The partition holds the card's own names only (no temporary file),
    and fsck.fat -n finds it of the class expected."""
    strange = sorted(set(run.own_names) ^ set(view.names))
    checks.check(f"{name}: no name on the partition but the card's own" if view.names == run.own_names else
                 f"{name}: names on the partition that the card did not have, or lacks: {' '.join(strange)}",
                 view.names == run.own_names)
    found = view.fsck_class
    checks.check(f"{name}: fsck.fat -n: {found}" + ("" if found == expected_class else f", expected {expected_class}"),
                 found == expected_class, view.fsck)


def mounted_ro(mount):
    return any(line.startswith(b"/dev/mmcblk0p1 /boot/firmware vfat ro,") for line in (mount or b"").splitlines())


def check_run(run, checks, name, status, reports, view):
    """What every run must show, and its exit status."""
    found = run.board.value(f"@@status {name} ")
    checks.check(f"{name}: exit status '{found}', expected {status}", found == str(status))
    checks.empty(f"{name}: standard error empty", reports["err"])
    checks.check(f"{name}: /boot/firmware read-only afterwards" if mounted_ro(reports["mount"]) else
                 f"{name}: mount listing afterwards: {(reports['mount'] or b'').decode(errors='replace')}",
                 mounted_ro(reports["mount"]))
    check_card(run, checks, name, view, "clean")


def step(run, name, body):
    """Wait for the board to finish the step NAME, collect it and check it
    with BODY(checks, reports, view); then let the board go on."""
    run.go_on()
    checks = run.checks()
    try:
        if run.board.wait_for(f"@@wait {name}", 120):
            reports, view = collect(run, checks, name)
            body(checks, reports, view)
        else:
            checks.fail(f"{name}: the board never finished it")
    finally:
        run.board.answer()
    checks.verdict()


def test_first_boot(run):
    board, checks = run.board, run.checks()
    board.boot("first", FIRST_JOB)
    started = board.started
    if not board.wait_for("@@boot", 180):
        run.stopped = "the first boot never started its job"
        pytest.fail(run.stopped, pytrace=False)
    say(f"first boot: the board's job started after {int(time.monotonic() - started)} s")
    model = board.report("boot.model")
    checks.same(f"boot: the board's model is '{run.board_type.model}'", run.board_type.model.encode() + b"\0", model)
    mount = board.report("boot.mount") or b""
    mode = run.board_type.fstab_mode
    good = any(line.startswith(f"/dev/mmcblk0p1 /boot/firmware vfat {mode},".encode()) for line in mount.splitlines())
    checks.check(f"boot: /etc/fstab mounted the boot partition {mode}" if good else
                 f"boot: mount listing: {mount.decode(errors='replace')}", good)
    checks.verdict()


def test_road(run):
    def body(checks, reports, view):
        check_run(run, checks, "road", 0, reports, view)
        # The end-to-end suite's trace is that of its realistic config.txt
        # (1250 bytes, 1361 with the block); a card with another one shows
        # its sizes, and the "[all]" line when its file gets one before the
        # block.
        want = expected(run, checks, "road", "fresh", "--extreme")
        fresh = run.models["fresh"]
        trace = read_bytes(os.path.join(lab.E2E_FIXTURES, f"trace-typical-road-{run.board_type.fstab_mode}.txt"))
        lines = []
        for line in trace.decode().splitlines(True):
            line = line.replace("size: 1250 bytes", f"size: {len(fresh)} bytes", 1)
            line = line.replace("size: 1361 bytes", f"size: {len(run.models['road'])} bytes", 1)
            if line.startswith("DEBUG: Writing new config with size: ") and lab.model.needs_all_line(
                    lab.text_of(fresh)):
                lines.append("DEBUG: Appending [all] so that the settings apply on every board\n")
            lines.append(line)
        write_file(run.path("road.expected-out"), "".join(lines))
        checks.same("road: the --debug trace is the end-to-end suite's", "".join(lines).encode(), reports["out"])
        checks.same("road: config.txt with the extreme block", want, view.masked)
    step(run, "road", body)


def quiet_output(checks, name, reports):
    checks.empty(f"{name}: no output", reports["out"])


def quiet_run(run, name, before, what, *switches):
    """The step NAME: a run without --debug that succeeds, prints nothing and
    leaves what bootclock with SWITCHES writes into the text the step BEFORE
    left (WHAT says which text that is)."""
    def body(checks, reports, view):
        check_run(run, checks, name, 0, reports, view)
        quiet_output(checks, name, reports)
        want = expected(run, checks, name, before, *switches)
        checks.same(f"{name}: config.txt {what}", want, view.masked)
    step(run, name, body)


def test_update(run):
    quiet_run(run, "update", "road", "with the standard block instead")


def test_singlecore(run):
    cores = run.board_type.cores

    def body(checks, reports, view):
        check_run(run, checks, "singlecore", 0, reports, view)
        out = (reports["out"] or b"").decode(errors="replace").splitlines()
        checks.check("singlecore: the trace ends with the completed run",
                     out[-1:] == ["DEBUG: Script completed successfully"])
        want = expected(run, checks, "singlecore", "update", "--singlecore")
        if cores > 1:
            message = f"DEBUG: Setting up single-core mode (disabling {cores - 1} cores)"
            checks.check(f"singlecore: '{message}' in the trace", message in out)
            checks.same("singlecore: config.txt with the core lines", want, view.masked)
        else:
            # A single-core board has no cores to disable.
            checks.check("singlecore: no single-core message in the trace",
                         not any("single-core mode" in line for line in out))
            checks.same("singlecore: config.txt with the standard block, no core lines", want, view.masked)
    step(run, "singlecore", body)


def test_lotto(run):
    def body(checks, reports, view):
        check_run(run, checks, "lotto", 0, reports, view)
        quiet_output(checks, "lotto", reports)
        # The single-core draw of the lottery adds the core lines by chance,
        # on a board with more than one core.
        want = expected(run, checks, "lotto", "singlecore", "--lotto", "--force")
        if run.board_type.cores > 1 and want != view.masked:
            want = expected(run, checks, "lotto", "singlecore", "--lotto", "--force", "--core-draw")
        checks.same("lotto: config.txt with the standard block, applied for certain", want, view.masked)
    step(run, "lotto", body)


def test_not_root(run):
    def body(checks, reports, view):
        check_run(run, checks, "not_root", 1, reports, view)
        write_file(run.path("not_root.expected-out"), NOT_ROOT_TRACE)
        checks.same("not_root: the trace stops at the root check", NOT_ROOT_TRACE, reports["out"])
        lotto = run.cards.get("lotto")
        checks.same("not_root: config.txt unchanged", lotto.config if lotto else None, view.config)
    step(run, "not_root", body)


def test_undo(run):
    quiet_run(run, "undo", "lotto", "without the block", "--undo")


def test_first_power_off(run):
    run.go_on()
    checks = run.checks()
    checks.check("first boot: clean power-off", run.board.wait_off(lab.POWER_OFF_SECONDS))
    view = lab.read_card(run.path("sd.img"), run.path("off.card"))
    run.cards["off"] = view
    undo = run.cards.get("undo")
    checks.same("power-off: config.txt as the last run left it", undo.config if undo else b"", view.config)
    check_card(run, checks, "off", view, "clean")
    checks.verdict()


def test_second_boot(run):
    """The second boot on the same card, which checks it first."""
    run.go_on()
    board, checks = run.board, run.checks()
    pairs = run.option("pairs")
    board.boot("second", f"report seen /boot/firmware/config.txt\npause seen\nstep again root --extreme\n"
                         f"pairs {pairs}\n", fsck=True)
    off = run.cards["off"].config if "off" in run.cards else None
    try:
        if board.wait_for("@@wait seen", 180):
            boot_fsck = board.value("@@fsck ")
            checks.check(f"second boot: fsck.fat -a before the mount found nothing to repair (status '{boot_fsck}')",
                         boot_fsck == "0")
            seen = board.report("seen")
            if seen is None:
                checks.fail("second boot: no report of config.txt")
            else:
                write_file(run.path("seen.config"), seen)
            checks.same("second boot: the board reads config.txt as the first boot left it", off, seen)
            view = lab.read_card(run.path("sd.img"), run.path("seen.card"))
            checks.same("second boot: the card holds config.txt unchanged", off, view.config)
            # Mounted read-write, the kernel marks the file system dirty
            # until the read-only remount.
            check_card(run, checks, "seen", view, "clean" if run.board_type.fstab_mode == "ro" else "dirty-bit")
        else:
            checks.fail("second boot: the board never reported config.txt")
    finally:
        board.answer()
    checks.verdict()


def test_again(run):
    quiet_run(run, "again", "undo", "with the extreme block", "--extreme")


def check_pair(run, checks, i, previous):
    """Pair I, after the text PREVIOUS: both runs succeeded, silently;
    config.txt holds one block, that of the run that went last; the
    partition read-only, no temporary file. The text the pair left (None
    when missing)."""
    board = run.board
    statuses = board.value(f"@@pair {i} ")
    reports = {}
    for part in ("text", "mount", "names"):
        reports[part] = board.report(f"pair.{i}.{part}")
        if reports[part] is None:
            checks.fail(f"pair {i}: no report of its {part}")
            return None
        write_file(run.path(f"pair.{i}.{part}"), reports[part])
    for name in ("extreme", "standard"):
        if board.has_report(f"pair.{i}.{name}.err"):
            checks.fail(f"pair {i}: the {name} run's standard error:", lab.indent(board.report(f"pair.{i}.{name}.err")))
    checks.check(f"pair {i}: exit statuses '{statuses}' (extreme, standard), expected 0 0", statuses == "0 0")
    # Either run may go last; each removes the block it finds.
    clock, cores = board.clock, run.board_type.cores
    if previous is None:
        checks.fail(f"pair {i}: no text before it to expect its text from")
        return reports["text"]
    try:
        last_extreme = lab.after_text(lab.after_text(previous, (), cores, clock), ("--extreme",), cores, clock)
        last_standard = lab.after_text(lab.after_text(previous, ("--extreme",), cores, clock), (), cores, clock)
    except ValueError as e:
        checks.fail(f"pair {i}: the text before it: {e}")
        return reports["text"]
    last_extreme, last_standard = lab.mask(last_extreme, clock), lab.mask(last_standard, clock)
    masked = lab.mask(reports["text"], clock)
    write_file(run.path(f"pair.{i}.masked"), masked)
    checks.check(f"pair {i}: config.txt holds one block, after both runs" if masked in (last_extreme, last_standard)
                 else f"pair {i}: config.txt is not what two whole runs leave (against the extreme run last:)",
                 masked in (last_extreme, last_standard), lab.diff(last_extreme, masked))
    names = reports["names"].decode(errors="replace").splitlines()
    temporary = lab.temporary_names(names)
    good = mounted_ro(reports["mount"]) and not temporary
    checks.check(f"pair {i}: /boot/firmware read-only afterwards, no temporary file" if good else
                 f"pair {i}: mount listing: {reports['mount'].decode(errors='replace')}, temporary files: {temporary}",
                 good)
    return reports["text"]


def test_pairs(run):
    run.go_on()
    checks = run.checks()
    pairs = run.option("pairs")
    good = 0
    again = run.cards.get("again")
    previous = again.config if again else None
    for i in range(1, pairs + 1):
        if not run.board.wait_for(f"@@end pair.{i}.names", 120):
            checks.fail(f"pair {i}: the board never finished it")
            previous = None
            break
        before = len(checks.failures)
        previous = check_pair(run, checks, i, previous)
        if len(checks.failures) == before:
            good += 1
    if pairs:
        say(f"pairs of runs at once: {good} of {pairs} good")
    run.after_pairs = previous
    checks.verdict()


def test_second_power_off(run):
    run.go_on()
    checks = run.checks()
    checks.check("second boot: clean power-off", run.board.wait_off(lab.POWER_OFF_SECONDS))
    view = lab.read_card(run.path("sd.img"), run.path("off2.card"))
    check_card(run, checks, "off2", view, "clean")
    if run.option("pairs"):
        checks.same("after the pairs: config.txt as the last pair left it", run.after_pairs, view.config)
    checks.verdict()
