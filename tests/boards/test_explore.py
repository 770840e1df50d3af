"""The crash-state explorer: every crash state of runs of every kind of
bootclock from the Debian package (--package) on an emulated board (--board
pi3, pi2, pi0 or pi4; --release, default bookworm's kernel, see boards.sh),
on a card of the lab (--card, cards.sh; default rpios-upgraded), and the
next boot from a sample of them.

The logged boot runs bootclock once of every kind (extreme, standard,
single-core, lotto record, lotto refresh, force, undo), then the planner's
writes of a trial boot's tryboot.txt (tryboot-write: bootclock-plan
--extreme --write tryboot.txt, which creates it, then --singlecore, which
replaces it) and its removal (tryboot-remove: bootclock-plan --remove
tryboot.txt), each with the partition remounted read-write around it (the
guest's explore), while QEMU's blklogwrites driver logs every sector the SD
card receives; the board marks where each run begins and ends and reports
the text of config.txt after each, and of tryboot.txt where there is one.
Each run must succeed, leave no temporary file and leave the text the model
of bootclock's text predicts (tests/model/bootclock_model.py; of a draw, one
of the ways it can go): in config.txt for bootclock's runs, in tryboot.txt
for the planner's writes, which leave config.txt byte for byte as it was;
the removal leaves no tryboot.txt.

Every state: replay.py rebuilds every state a power cut can leave (every
prefix of the log, in sectors) and checks each on the host: config.txt
exactly the text before the run in progress or after it, tryboot.txt absent
or the whole text before or after it likewise, both the same after fsck.fat
-a, and what fsck.fat -n finds (fsck-classes.txt). It prints a summary and
writes states.tsv.

The next boots: the board boots from the state as the card holds it,
checks and repairs the boot partition with fsck.fat -a before mounting it,
as Raspberry Pi OS does, and runs "bootclock --extreme": the board must
read config.txt as the state held it, the run must succeed and leave no
temporary file, and after a clean power-off fsck.fat -n finds the card
clean, config.txt is what that run wrote and no name is new but the files
in which fsck.fat -a saves lost clusters (FSCK0000.REC, as on Raspberry Pi
OS). --next-boots chooses the states:
  kinds       (default) one state of each kind: the fsck.fat -n class, the
              files its findings name, whether a temporary file is left;
              which one of a kind's states is drawn from the seed (--seed).
              With --kinds N, of N kinds at most: those with a temporary
              file first, then the worst findings
  temporary   those, and every state that holds a temporary file
  all         every state
  none        no next boot

With --epochs the logged boot's kernel also traces the card's requests and
the sync calls (the guest's /lab/trace), and the trace must map exactly
onto the log (epochs.py): trace.txt, and epochs.txt with the epochs where
a card with a write cache would have been flushed and what each run wrote
in them.

The work directory (--work; default a new one under /tmp) keeps the card
before the runs (base.img), the log (writes.log), the board's reports
(reports/), the states (states.tsv, summary.txt, findings/) and each next
boot's files (next-N.*).
"""

import gzip
import os
import re
import time
import types

import pytest

import cache_states
import epochs
import lab
import replay
from conftest import lab_run
from lab import read_bytes, say, write_file

# The model's switches for each kind of run; of a draw, each way it can go
# (lost, won, won with the core lines).
KIND_WAYS = {
    "extreme": [("--extreme",)],
    "standard": [()],
    "single-core": [("--singlecore",)],
    "lotto-record": [("--lotto",), ("--lotto", "--lucky"), ("--lotto", "--lucky", "--core-draw")],
    "lotto-refresh": [("--lotto",)],
    "force": [("--force", "--extreme")],
    "undo": [("--undo",)],
    # The planner's: the ways of the text it writes to tryboot.txt.
    "tryboot-write": [("--extreme",), ("--singlecore",)],
    "tryboot-remove": [],
}
PLANNER_KINDS = ("tryboot-write", "tryboot-remove")

NEXT_JOB = """\
report seen /boot/firmware/config.txt
once next root --extreme
report next.text /boot/firmware/config.txt
"""

RUN_LINE = re.compile(r"@@run ([0-9]+) ([a-z-]+) status ([0-9]+)")
SAVED = re.compile(r"FSCK[0-9]{4}\.REC")


@pytest.fixture(scope="module")
def run(request):
    run = lab_run(request, "explore-")
    board_type = run.board_type
    run.start()
    say(f"explorer on {board_type.name} ({board_type.model}, kernel {board_type.kernel_series}), card {run.card}: package {run.deb}")
    say(f"next boots: {run.option('next_boots')}, seed {run.seed}; work in {run.work}")
    lab.make_card(run.card, run.path("sd.img"), run.path("card-files"))
    run.own_names = read_bytes(run.path("sd.img.names")).decode().splitlines()
    copy_card(run.path("sd.img"), run.path("base.img"))
    replay.layout(types.SimpleNamespace(card=run.path("base.img")))
    run.reports = run.path("reports")
    run.runs = []
    run.states_summary = "no states"
    run.next_good = run.next_total = 0
    yield run
    run.summary.append(f"explorer on {board_type.name} (kernel {board_type.kernel_series}), card {run.card}: {len(run.runs)} runs, "
                       f"{run.states_summary}, next boots {run.next_good} of {run.next_total} good; "
                       f"{len(run.failures)} check(s) failed; work in {run.work}")


def copy_card(source, target):
    lab.copy_sparse(source, 0, os.path.getsize(source), target)


def test_logged_boot(run):
    board, checks = run.board, run.checks()
    started = time.monotonic()
    board.boot("explore", "explore\n", log=run.path("writes.log"), trace=run.option("epochs"))
    if not board.wait_for("@@boot", 180):
        run.stopped = "the logged boot never started its job"
        pytest.fail(run.stopped, pytrace=False)
    checks.check("the runs are done and the board powered off", board.wait_off(900))
    os.makedirs(run.reports, exist_ok=True)
    run.runs = [(int(m[1]), m[2], m[3]) for m in map(RUN_LINE.fullmatch, board.lines()) if m]
    write_file(os.path.join(run.reports, "runs.tsv"), "".join(f"{n}\t{kind}\t{status}\n" for n, kind, status in run.runs))
    texts = {0: board.report("text.0")}
    if texts[0] is None:
        checks.fail("no report of config.txt before the runs")
    else:
        write_file(os.path.join(run.reports, "text.0"), texts[0])
    checks.same("the board read config.txt as the card was made", read_bytes(run.path("card-files", "config.txt")),
                texts[0])
    for n, kind, status in run.runs:
        texts[n] = board.report(f"text.{n}")
        if texts[n] is None:
            checks.fail(f"run {n} ({kind}): no report of config.txt")
        else:
            write_file(os.path.join(run.reports, f"text.{n}"), texts[n])
        names = board.report(f"names.{n}")
        if names is None:
            checks.fail(f"run {n} ({kind}): no report of the names")
            names = b""
        write_file(os.path.join(run.reports, f"names.{n}"), names)
        temporary = lab.temporary_names(names.decode(errors="replace").splitlines(), every=True)
        if status == "0" and not temporary:
            checks.passed(f"run {n} ({kind}): status 0, no temporary file left")
        else:
            checks.fail(f"run {n} ({kind}): status {status}, temporary files: {temporary}",
                        lab.indent(board.report(f"err.{n}", wait=0) or b""))
        if kind not in KIND_WAYS:
            checks.fail(f"run {n}: a kind of run the lab does not know: {kind}")
            continue
        if texts[n] is None or texts.get(n - 1) is None:
            checks.fail(f"run {n} ({kind}): no text to expect config.txt from")
            continue
        if kind in PLANNER_KINDS:
            check_planner_run(run, board, checks, n, kind, texts)
            continue
        masked = lab.mask(texts[n], board.clock)
        write_file(run.path(f"model.{n}.masked"), masked)
        try:
            for way in KIND_WAYS[kind]:
                model = lab.mask(lab.after_text(texts[n - 1], way, run.board_type.cores, board.clock), board.clock)
                if model == masked:
                    break
        except ValueError as e:
            checks.fail(f"run {n} ({kind}): the text before it: {e}")
            continue
        write_file(run.path(f"model.{n}"), model)
        checks.same(f"run {n} ({kind}): config.txt as the lab expects", model, masked)
    kinds = {kind for _, kind, _ in run.runs}
    checks.check(f"runs of all {len(KIND_WAYS)} kinds", kinds == set(KIND_WAYS),
                 f"    kinds: {' '.join(sorted(kinds))}")
    final = lab.read_card(run.path("sd.img"), run.path("final.card"))
    last = texts.get(run.runs[-1][0]) if run.runs else None
    checks.same("after the clean power-off: config.txt as the last run left it", last, final.config)
    checks.check("after the clean power-off: fsck.fat -n clean", final.fsck_class == "clean", final.fsck)
    say(f"logged boot: {len(run.runs)} runs in {int(time.monotonic() - started)} s")
    if run.option("epochs"):
        map_epochs(run, board, checks)
    checks.verdict()


def check_planner_run(run, board, checks, n, kind, texts):
    """Run N of the planner: config.txt byte for byte as before it; after a
    write, tryboot.txt the text bootclock would write over config.txt (one
    of the kind's ways), after the removal no tryboot.txt."""
    checks.same(f"run {n} ({kind}): config.txt as it was", texts[n - 1], texts[n])
    tryboot = board.report(f"tryboot.{n}", wait=0)
    if kind == "tryboot-remove":
        checks.check(f"run {n} ({kind}): no tryboot.txt", tryboot is None)
        return
    if tryboot is None:
        checks.fail(f"run {n} ({kind}): no tryboot.txt")
        return
    write_file(os.path.join(run.reports, f"tryboot.{n}"), tryboot)
    masked = lab.mask(tryboot, board.clock)
    write_file(run.path(f"model.{n}.masked"), masked)
    for way in KIND_WAYS[kind]:
        model = lab.mask(lab.after_text(texts[n - 1], way, run.board_type.cores, board.clock), board.clock)
        if model == masked:
            break
    write_file(run.path(f"model.{n}"), model)
    checks.same(f"run {n} ({kind}): tryboot.txt as the lab expects", model, masked)


def map_epochs(run, board, checks):
    """The guest kernel's trace of the logged boot mapped onto its log
    (epochs.py): trace.txt, and epochs.txt with the epochs and what each run
    wrote in them. A trace that does not map exactly is a failed check."""
    data, device = board.report("trace.gz", wait=0), board.report("trace.dev", wait=0)
    if data is None or device is None:
        checks.fail("no trace of the logged boot")
        return
    trace = gzip.decompress(data).decode("utf-8", "replace")
    write_file(run.path("trace.txt"), trace)
    major, minor = (int(part) for part in device.decode().strip().split(":"))
    requests = replay.log_requests(run.path("writes.log"))
    try:
        mapping = epochs.epochs_of(trace.splitlines(), requests, (major, minor))
    except epochs.MappingError as e:
        checks.fail(f"the trace does not map onto the log: {e}")
        return
    lines = [f"{epoch.start}-{epoch.end}\t{len(epoch.sectors)}\t{epochs.partition_sectors(epoch)}\t"
             f"{', '.join(f'{p.kind} ({p.source})' for p in epoch.closed_by) or 'in progress'}"
             for epoch in mapping.epochs]
    text = epochs.summary(mapping, requests)
    write_file(run.path("epochs.txt"), text + "\n" + "\n".join(lines) + "\n")
    checks.passed("the trace maps onto the log exactly: " + text.split("\n")[0])
    say(text)


def test_every_state(run):
    run.go_on()
    checks = run.checks()
    started = time.monotonic()
    try:
        status = replay.explore(types.SimpleNamespace(card=run.path("base.img"), log=run.path("writes.log"),
                                                      reports=run.reports, out=run.work))
    except SystemExit as e:
        status = f"{e}"
    except (OSError, KeyError, ValueError) as e:
        status = f"{type(e).__name__}: {e}"
    if status == 0:
        checks.passed("every state: config.txt before or after the run, the same after fsck.fat -a")
    elif status == 1:
        checks.fail("bad states (above; states.tsv)")
    else:
        run.stopped = "the replay of the log failed"
        checks.fail(f"replay failed: {status}")
    if os.path.exists(run.path("states.tsv")):
        run.states = read_states(run.path("states.tsv"))
        say(f"replay: {len(run.states)} states in {int(time.monotonic() - started)} s")
        first = read_bytes(run.path("summary.txt")).decode().split("\n")[0]
        found = re.search(r"states ([0-9]+), bad ([0-9]+)$", first)
        if found:
            run.states_summary = f"{found[1]} states, {found[2]} bad"
    checks.verdict()


def test_every_cached_state(run):
    """With --epochs: every state a card with a write cache can be left in
    (cache_states.py): each subset of each epoch's writes on the epochs
    before it, judged as the prefixes are; torn sectors for information."""
    if not run.option("epochs"):
        pytest.skip("only with --epochs: the states of a card with a write cache need the kernel's trace")
    run.go_on()
    checks = run.checks()
    started = time.monotonic()
    seed = int(run.seed)
    status = cache_states.main(["--card", run.path("base.img"), "--log", run.path("writes.log"),
                                "--trace", run.path("trace.txt"), "--reports", run.reports, "--out", run.work,
                                "--seed", str(seed), "--samples", str(run.option("cache_samples"))])
    say(f"states of a card with a write cache: {int(time.monotonic() - started)} s")
    if status == 0:
        checks.passed("every state of a card with a write cache: config.txt a complete text, "
                      "also after fsck.fat -a")
    else:
        checks.fail("bad states of a card with a write cache, or no mapping (above; cache-states.tsv)")
    checks.verdict()


def read_states(path):
    """states.tsv: the row of each state, by its number."""
    lines = read_bytes(path).decode().splitlines()
    header = lines[0].split("\t")
    return {int(row["state"]): row for row in (dict(zip(header, line.split("\t"))) for line in lines[1:])}


def test_next_boots(run):
    mode = run.option("next_boots")
    if mode == "none":
        pytest.skip("--next-boots none")
    run.go_on()
    checks = run.checks()
    started = time.monotonic()
    write_file(run.path("next-boots.tsv"), "state\tfsck\ttemporary\tboot_fsck_status\tboot_fsck\tsaved\tstatus\tgood\n")
    for n in replay.sample_states(run.path("states.tsv"), mode, run.seed, run.option("kinds")):
        next_boot(run, checks, n)
    say(f"next boots: {run.next_good} of {run.next_total} good in {int(time.monotonic() - started)} s")
    checks.verdict()


def next_boot(run, checks, n):
    """Boot from state N and check what the board and the card show."""
    board, row, name = run.board, run.states[n], f"next-{n}"
    prefix = f"next boot from state {n} ({row['fsck']}, {row['kind']}, temporary: {row['temporary']})"
    run.next_total += 1
    image = run.path(name + ".img")
    replay.state_image(types.SimpleNamespace(card=run.path("base.img"), log=run.path("writes.log"), state=n,
                                             out=image))
    board.boot(name, NEXT_JOB, card=image, fsck=True)
    good = board.wait_for("@@end next.text", 180)
    good = board.wait_off(lab.POWER_OFF_SECONDS) and good
    fsck_status = board.value("@@fsck ")
    reports = {part: board.report(part, wait=0) for part in ("fsck", "seen", "next.out", "next.err", "next.names",
                                                             "next.text")}
    for part, data in reports.items():
        if data is None:
            good = False
        else:
            write_file(run.path(f"{name}.{part}"), data)
    status = board.value("@@status next ")
    card = lab.read_card(image, run.path(name + ".card"))
    if not good:
        checks.fail(f"{prefix}: the board did not finish (console: {board.serial})")
        return

    # What the boot's fsck did, in the classes of fsck.fat -n.
    repaired = lab.model.fsck_class(reports["fsck"].decode("utf-8", "replace"))
    seen = reports["seen"]
    holds = row["holds"]
    if holds == "-":
        checks.fail(f"{prefix}: the state holds no text of a run (config.txt {row['config']})")
        good = False
    else:
        held = read_bytes(os.path.join(run.reports, holds))
        if held != seen:
            checks.fail(f"{prefix}: after its fsck.fat -a (status {fsck_status}, {repaired}) the board reads another "
                        "config.txt", f"    expected {holds} ({len(held)} bytes), read {len(seen)} bytes")
            good = False
    text = reports["next.text"]
    temporary = lab.temporary_names(reports["next.names"].decode(errors="replace").splitlines())
    if status != "0" or reports["next.err"] or temporary:
        checks.fail(f"{prefix}: bootclock --extreme: status {status}, temporary files: {temporary or 'none'}",
                    lab.indent(reports["next.err"]))
        good = False
    try:
        want = lab.mask(lab.after_text(seen, ("--extreme",), run.board_type.cores, board.clock), board.clock)
    except ValueError as e:
        want = f"the text it read: {e}".encode()
    write_file(run.path(name + ".expected"), want)
    if want != lab.mask(text, board.clock):
        checks.fail(f"{prefix}: the run wrote another text than the lab expects",
                    lab.diff(want, lab.mask(text, board.clock)))
        good = False
    # fsck.fat -a saves the chains of lost clusters as files, FSCK0000.REC
    # and on: the only names besides the card's own that may appear, with
    # the planner's tryboot.txt and its temporary file where the state held
    # them (the run of bootclock leaves both alone).
    saved = " ".join(name for name in card.names if SAVED.fullmatch(name))
    held = set(row["temporary"].split(",")) | ({"tryboot.txt"} if row["tryboot"] not in ("absent", "-") else set())
    others = [name for name in card.names if not SAVED.fullmatch(name) and name not in held]
    found = card.fsck_class
    if text != card.config or found != "clean" or others != run.own_names:
        strange = " ".join(sorted(set(run.own_names) ^ set(card.names)))
        written = "as written" if text == card.config else "NOT as written"
        checks.fail(f"{prefix}: after the power-off: fsck.fat -n {found}, config.txt {written}, names: {strange}")
        good = False
    if good:
        run.next_good += 1
        checks.passed(f"{prefix}: boot fsck status {fsck_status} ({repaired}"
                      f"{', lost clusters saved as ' + saved if saved else ''}); config.txt read as the state held it; "
                      "run status 0, no temporary file; card clean, config.txt as written")
    with open(run.path("next-boots.tsv"), "a") as f:
        f.write(f"{n}\t{row['fsck']}\t{row['temporary']}\t{fsck_status}\t{repaired}\t{saved or '-'}\t{status}\t"
                f"{'yes' if good else 'no'}\n")
    os.unlink(image)

