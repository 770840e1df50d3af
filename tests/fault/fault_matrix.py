#!/usr/bin/env python3
"""System-call fault injection into the real bootclock binary.

    fault_matrix.py [--planner BOOTCLOCK_PLAN_BINARY] BOOTCLOCK_BINARY [REPORT_FILE]

Runs bootclock on simulated boards (tests/e2e/board.sh, as root in a private
mount namespace) under strace. A first, clean run is traced to find every
system call of the bootclock process that touches the boot directory: the
existence tests, the read of config.txt, resolving its path, the temporary
file's open, write, permission change and fsync, the old file held open
across the rename, the rename, the directory's fsync, the renamed file's
second fsync and close, the old file's close, the clean-up of stale
temporary files and the directory's second fsync. Each of those calls then fails in turn with ENOSPC and
with EIO, and the process is killed with SIGKILL at each of them. Only the bootclock process is traced (no -f),
so the mount commands it starts are never hit.

After every run config.txt must be byte for byte the text before or the new
text (timestamps masked), never anything else. A run that failed exits 1 with
a diagnostic on standard error, leaves no temporary file and leaves the
partition read-only; a killed run may leave its temporary file. A normal run
afterwards must succeed and leave no temporary file behind.

Further cases: a boot partition too small for the new text (a real full
tmpfs), and bad inputs: bytes that are not UTF-8, NUL bytes, an empty file,
CR-only line ends, a 64 MB file, config.txt as a directory, as a dangling
symbolic link, and a model file that cannot be read.

With --planner, bootclock-plan --extreme --write tryboot.txt goes through the
same matrix on a board whose partition is mounted read-write and holds an
earlier tryboot.txt: after every run tryboot.txt must be the old text or the
planned one (bootclock's own new text for config.txt), never anything else,
and config.txt must be untouched; a failed run leaves no temporary file, and
the partition stays read-write (the planner never remounts).

With --planner, bootclock-plan --remove tryboot.txt goes through the matrix
as well, on a read-write board holding a tryboot.txt: after every run
tryboot.txt is the old text or gone, never anything else, config.txt is
untouched, the name goes before the directory is flushed, and a follow-up run
finds nothing to do.

The table of outcomes is printed, and also written to REPORT_FILE if given.
Exit status 0 when every property holds, 1 otherwise, 77 when the board cannot
be built here (no root, no namespaces, no strace).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
BOARD = HERE.parent / "e2e" / "board.sh"
FIXTURE = HERE.parent / "e2e" / "fixtures" / "config-rpios.txt"
MODEL = "Raspberry Pi 4 Model B Rev 1.4"
PARTITION = "/boot/firmware"
SWITCHES = ["--extreme"]
TRYBOOT = "tryboot.txt"
PLAN_SWITCHES = ["--extreme", "--write", TRYBOOT]
REMOVE_SWITCHES = ["--remove", TRYBOOT]
OLD_TRYBOOT = b"# The last trial boot\narm_freq=300\n"
FAULTS = ["ENOSPC", "EIO", "SIGKILL"]
KILLED = 128 + 9

# The model lives in the source tree: no bytecode files there.
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE.parent / "model"))
import bootclock_model  # noqa: E402  the labs' model of bootclock's text


def masked(text):
    """The bytes with the timestamp line of every block masked."""
    return None if text is None else bootclock_model.mask(text.decode("utf-8", "surrogateescape")).encode(
        "utf-8", "surrogateescape")


def read(path):
    try:
        return Path(path).read_bytes()
    except FileNotFoundError:
        return None


def read_text(path):
    data = read(path)
    return "" if data is None else data.decode("utf-8", "replace").strip()


@dataclass
class Result:
    """What one board run left behind: the first (possibly faulty) run as
    inject.sh recorded it, and board.sh's record of the last run."""

    first_status: int
    first_stderr: str
    first_kind: str
    first_config: bytes
    first_dir: list
    first_mount: str
    status: int
    stderr: str
    config: bytes
    config_dir: list
    mount_state: str
    trace: str
    first_watch: bytes = None  # the recipe's watch file after the first run
    first_watch_kind: str = ""
    watch: bytes = None  # and after the last run


class Matrix:
    def __init__(self, binary):
        self.binary = binary
        self.work = Path(tempfile.mkdtemp(prefix="bootclock-fault.", dir="/tmp"))
        shutil.copy(HERE / "inject.sh", self.work / "inject.sh")
        self.cases = 0
        self.faults = 0
        self.runs = 0
        self.lost = 0
        self.points = 0
        self.open_left = 0
        self.failures = []
        self.rows = []

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def board(self, name, recipe, config=FIXTURE, switches=SWITCHES, runs=2, binary=None,
              board_args=(), watch=None):
        """One simulated board: inject.sh runs bootclock (or the binary given)
        as the recipe says; board_args go to board.sh, and the file `watch` of
        the partition is recorded after each run."""
        self.cases += 1
        self.runs += runs
        case = self.work / name
        case.mkdir()
        if watch:
            recipe = f"watch={watch}\n{recipe}"
        (case / "recipe").write_text(recipe)
        args = [str(BOARD), "--out", str(case / "out"), "--model", MODEL,
                "--launcher", f"{self.work / 'inject.sh'} {case}", *board_args]
        if config is not None:
            args += ["--config", str(config)]
        if watch:
            args += ["--collect", f"{PARTITION}/{watch}"]
        env = dict(os.environ, BOOTCLOCK_BIN=binary or self.binary)
        proc = subprocess.run(args + ["--"] + switches, env=env, capture_output=True,
                              text=True, timeout=600)
        if proc.returncode == 77:
            print(f"SKIP: {proc.stderr.strip()}")
            sys.exit(77)
        if proc.returncode != 0:
            raise RuntimeError(f"board.sh failed for {name}: {proc.stderr}")
        out = case / "out"
        return Result(
            first_status=int(read_text(case / "first-status") or -1),
            first_stderr=read_text(case / "first-stderr"),
            first_kind=read_text(case / "first-kind"),
            first_config=read(case / "first-config"),
            first_dir=read_text(case / "first-dir").split(),
            first_mount=read_text(case / "first-mount"),
            status=int(read_text(out / "status")),
            stderr=read_text(out / "stderr"),
            config=read(out / "config-after"),
            config_dir=read_text(out / "config-dir").split(),
            mount_state=read_text(out / "mount-state"),
            trace=read_text(case / "trace"),
            first_watch=read(case / "first-watch"),
            first_watch_kind=read_text(case / "first-watch-kind"),
            watch=read(out / "files" / PARTITION.lstrip("/") / watch) if watch else None,
        )

    def check(self, name, condition, what):
        if not condition:
            self.failures.append(f"{name}: {what}")
        return condition


# ---------------------------------------------------------------------------
# Finding the calls to inject into.

CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
STRING_ARG = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD_FIRST = {"read", "write", "close", "fsync", "fdatasync", "fchmod", "fchown", "fstat",
            "newfstatat", "getdents64", "lseek", "ftruncate", "fallocate"}


@dataclass
class Call:
    name: str
    number: int  # the how-many-th call of this name in the process (strace's when=)
    text: str
    paths: list = field(default_factory=list)


def calls_touching_boot(trace):
    """Every call of the traced process that names a path under /boot or
    works on a descriptor opened on one, with its per-name number."""
    counts = {}
    open_fds = {}
    found = []
    for line in trace.splitlines():
        match = CALL.match(line)
        if not match:
            continue  # signals, exit
        name, args, result = match.groups()
        counts[name] = counts.get(name, 0) + 1
        paths = STRING_ARG.findall(args)
        first = args.split(",", 1)[0].strip()
        if name in FD_FIRST and first.isdigit() and int(first) in open_fds:
            paths.append(open_fds[int(first)])
        if name in ("openat", "open") and result.isdigit() and paths:
            open_fds[int(result)] = paths[0]
        if name == "close" and first.isdigit():
            open_fds.pop(int(first), None)
        boot_paths = [p for p in paths if p == "/boot" or p.startswith("/boot/")]
        if boot_paths:
            found.append(Call(name, counts[name], line, boot_paths))
    return found


# ---------------------------------------------------------------------------
# The matrix.

def injections(calls):
    """Each call of the list with each fault: the strace rule and a name."""
    for call in calls:
        for fault in FAULTS:
            action = "signal=SIGKILL" if fault == "SIGKILL" else f"error={fault}"
            rule = f"inject={call.name}:{action}:when={call.number}"
            yield call, fault, rule, f"{call.name}{call.number}-{fault}"


def run_matrix(m):
    clean = m.board("clean", "trace=1\nfollowup=1\n")
    m.check("clean run", clean.first_status == 0 and clean.status == 0,
            f"statuses {clean.first_status}, {clean.status}")
    before = FIXTURE.read_bytes()
    new_text = masked(clean.first_config)  # the first run's new text
    second_text = masked(clean.config)  # the follow-up run's, from the new text
    m.check("clean run", new_text != masked(before), "the clean run changed nothing")
    calls = calls_touching_boot(clean.trace)
    m.points = len(calls)
    m.check("clean run", len(calls) >= 10, f"only {len(calls)} calls on the boot directory")
    names = sorted({c.name for c in calls})
    for wanted in ("openat", "read", "write", "fsync", "close", "rename"):
        m.check("clean run", wanted in names, f"no {wanted} call on the boot directory")
    check_flush_order(m, calls, PARTITION + "/config.txt")

    for call, fault, rule, name in injections(calls):
        recipe = f"trace=1\nstrace_opts=(-e {rule})\nfollowup=1\n"
        r = m.board(name, recipe)
        m.faults += 1
        check_faulty_run(m, name, r, before, new_text, second_text, fault == "SIGKILL",
                         call.name == "close")
        outcome = "killed" if r.first_status == KILLED else f"exit {r.first_status}"
        if r.first_status != KILLED and r.first_mount != "ro":
            outcome += f" {r.first_mount}"
        kept = ("old" if r.first_config == before else
                "new" if masked(r.first_config) == new_text else "LOST")
        m.rows.append((call.name, call.number, short(call), fault, outcome, kept,
                       r.first_stderr))
    return new_text


def run_plan_matrix(m, planner, new_text, old_text):
    """bootclock-plan --extreme --write tryboot.txt under the same faults, on a
    board with tryboot.txt holding old_text, or without one (None): the write
    then creates it. Its text for tryboot.txt is bootclock's new text for
    config.txt."""
    board_args = ["--mode", "rw"]
    prefix = "plan-new"
    if old_text is not None:
        old = m.work / "tryboot-old"
        old.write_bytes(old_text)
        board_args += ["--file", f"{PARTITION}/{TRYBOOT}={old}"]
        prefix = "plan"

    def board(name, recipe):
        return m.board(f"{prefix}-{name}", recipe, switches=PLAN_SWITCHES, binary=planner,
                       board_args=board_args, watch=TRYBOOT)

    before = FIXTURE.read_bytes()
    clean = board("clean", "trace=1\nfollowup=1\n")
    m.check("plan clean run", clean.first_status == 0 and clean.status == 0,
            f"statuses {clean.first_status}, {clean.status}: {clean.first_stderr}")
    m.check("plan clean run", masked(clean.first_watch) == new_text,
            "tryboot.txt is not bootclock's text for config.txt")
    m.check("plan clean run", clean.first_config == before and clean.config == before,
            "config.txt changed")
    calls = calls_touching_boot(clean.trace)
    m.points += len(calls)
    m.check("plan clean run", len(calls) >= 10, f"only {len(calls)} calls on the boot directory")
    check_flush_order(m, calls, f"{PARTITION}/{TRYBOOT}", creates=old_text is None)

    for call, fault, rule, name in injections(calls):
        recipe = f"trace=1\nstrace_opts=(-e {rule})\nfollowup=1\n"
        r = board(name, recipe)
        m.faults += 1
        check_faulty_plan_run(m, f"{prefix} {name}", r, before, new_text, old_text,
                              fault == "SIGKILL")
        outcome = "killed" if r.first_status == KILLED else f"exit {r.first_status}"
        kept = ("none" if r.first_watch_kind == "missing" and old_text is None else
                "old" if r.first_watch_kind == "file" and r.first_watch == old_text else
                "new" if masked(r.first_watch) == new_text else "LOST")
        m.rows.append((f"{prefix} {call.name}", call.number, short(call), fault, outcome, kept,
                       r.first_stderr))


def check_faulty_plan_run(m, name, r, before, new_text, old_text, kill):
    written = r.first_watch_kind == "file" and masked(r.first_watch) == new_text
    if old_text is None:
        kept = r.first_watch_kind == "missing" or written
    else:
        kept = r.first_watch_kind == "file" and (r.first_watch == old_text or written)
    if not m.check(name, kept, "tryboot.txt is neither the old nor the planned text"):
        m.lost += 1
    if not m.check(name, r.first_kind == "file" and r.first_config == before,
                   "config.txt changed"):
        m.lost += 1
    if r.first_status == KILLED:
        m.check(name, kill, "killed without a kill being injected")
    else:
        m.check(name, r.first_status in (0, 1), f"exit status {r.first_status}")
        lines = r.first_stderr.splitlines()
        if r.first_status == 0:
            m.check(name, written, "exit 0 without the planned text")
            m.check(name, lines == [], f"exit 0 with standard error {r.first_stderr!r}")
        else:
            m.check(name, len(lines) == 1 and lines[0].startswith("bootclock-plan: "),
                    f"exit 1 without one diagnostic line: {r.first_stderr!r}")
        left = ["config.txt"] + ([TRYBOOT] if r.first_watch_kind == "file" else [])
        m.check(name, r.first_dir == left, f"left behind {r.first_dir}")
    m.check(name, r.first_mount == "rw", f"partition left {r.first_mount}")
    # The next run writes the planned text, and clears a killed run's leftovers.
    m.check(name, r.status == 0, f"follow-up run exit {r.status}: {r.stderr}")
    m.check(name, masked(r.watch) == new_text, "follow-up run wrote an unexpected text")
    m.check(name, r.config == before, "follow-up run changed config.txt")
    m.check(name, r.config_dir == ["config.txt", TRYBOOT], f"follow-up run left {r.config_dir}")
    m.check(name, r.mount_state == "rw", f"follow-up run left the partition {r.mount_state}")
    m.check(name, r.stderr == "", f"follow-up run wrote {r.stderr!r}")


def run_remove_matrix(m, planner, old_text):
    """bootclock-plan --remove tryboot.txt under the same faults, on a
    read-write board whose tryboot.txt holds old_text."""
    old = m.work / "tryboot-removed"
    old.write_bytes(old_text)
    board_args = ["--mode", "rw", "--file", f"{PARTITION}/{TRYBOOT}={old}"]

    def board(name, recipe):
        return m.board(f"remove-{name}", recipe, switches=REMOVE_SWITCHES, binary=planner,
                       board_args=board_args, watch=TRYBOOT)

    before = FIXTURE.read_bytes()
    clean = board("clean", "trace=1\nfollowup=1\n")
    m.check("remove clean run", clean.first_status == 0 and clean.status == 0,
            f"statuses {clean.first_status}, {clean.status}: {clean.first_stderr}")
    m.check("remove clean run", clean.first_watch_kind == "missing", "tryboot.txt is still there")
    m.check("remove clean run", clean.first_config == before and clean.config == before,
            "config.txt changed")
    calls = calls_touching_boot(clean.trace)
    m.points += len(calls)
    # The name goes first, then the directory is flushed: a power cut after
    # the flush can no longer bring the file back.
    order = [(c.name, c.paths[0]) for c in calls if c.name in ("unlink", "unlinkat", "fsync")]
    m.check("remove clean run", order in ([("unlink", f"{PARTITION}/{TRYBOOT}"), ("fsync", PARTITION)],
                                          [("unlinkat", f"{PARTITION}/{TRYBOOT}"), ("fsync", PARTITION)]),
            f"removal and flush in the order {order}")

    for call, fault, rule, name in injections(calls):
        recipe = f"trace=1\nstrace_opts=(-e {rule})\nfollowup=1\n"
        r = board(name, recipe)
        m.faults += 1
        check_faulty_removal(m, f"remove {name}", r, before, old_text, fault == "SIGKILL")
        outcome = "killed" if r.first_status == KILLED else f"exit {r.first_status}"
        kept = ("gone" if r.first_watch_kind == "missing" else
                "old" if r.first_watch_kind == "file" and r.first_watch == old_text else "LOST")
        m.rows.append((f"remove {call.name}", call.number, short(call), fault, outcome, kept,
                       r.first_stderr))


def check_faulty_removal(m, name, r, before, old_text, kill):
    gone = r.first_watch_kind == "missing"
    kept = gone or (r.first_watch_kind == "file" and r.first_watch == old_text)
    if not m.check(name, kept, "tryboot.txt is neither the old text nor gone"):
        m.lost += 1
    if not m.check(name, r.first_kind == "file" and r.first_config == before,
                   "config.txt changed"):
        m.lost += 1
    if r.first_status == KILLED:
        m.check(name, kill, "killed without a kill being injected")
    else:
        m.check(name, r.first_status in (0, 1), f"exit status {r.first_status}")
        lines = r.first_stderr.splitlines()
        if r.first_status == 0:
            m.check(name, gone, "exit 0 with tryboot.txt still there")
            m.check(name, lines == [], f"exit 0 with standard error {r.first_stderr!r}")
        else:
            m.check(name, len(lines) == 1 and lines[0].startswith("bootclock-plan: "),
                    f"exit 1 without one diagnostic line: {r.first_stderr!r}")
    left = ["config.txt"] + ([] if gone else [TRYBOOT])
    m.check(name, r.first_dir == left, f"left behind {r.first_dir}")
    m.check(name, r.first_mount == "rw", f"partition left {r.first_mount}")
    # The next run removes what is left, or finds nothing to do.
    m.check(name, r.status == 0, f"follow-up run exit {r.status}: {r.stderr}")
    m.check(name, r.watch is None, "follow-up run left tryboot.txt")
    m.check(name, r.config == before, "follow-up run changed config.txt")
    m.check(name, r.config_dir == ["config.txt"], f"follow-up run left {r.config_dir}")
    m.check(name, r.mount_state == "rw", f"follow-up run left the partition {r.mount_state}")
    m.check(name, r.stderr == "", f"follow-up run wrote {r.stderr!r}")


def check_flush_order(m, calls, target, creates=False):
    """On FAT a power cut, and the next boot's fsck after it, leave the old
    text or the new one only if the rewrite keeps this order: flush the
    temporary file; open the old config.txt (FAT frees its clusters only once
    it is closed); rename; flush the directory (the temporary name goes while
    config.txt's entry still names the old clusters); flush the renamed file
    (the entry now names the new ones); close the old file; flush the
    directory again. A power cut cannot be shown on tmpfs, but the order of
    the calls can. `target` is the file written (config.txt for bootclock),
    "config" below; a write that creates it has no old file to hold."""

    def kind(call):
        path = call.paths[0]
        return ("temporary" if ".bootclock-" in path else "directory" if path == PARTITION else
                "config" if path == target else "other")

    order = [(c.name, kind(c)) for c in calls
             if c.name in ("fsync", "rename") or
             (c.name in ("openat", "close") and kind(c) == "config")]
    # From the temporary file's flush on; the read of config.txt comes before.
    first = order.index(("fsync", "temporary")) if ("fsync", "temporary") in order else 0
    order = order[first:]
    wanted = [("fsync", "temporary"), ("openat", "config"), ("rename", "temporary"),
              ("fsync", "directory"), ("fsync", "temporary"), ("close", "config"),
              ("fsync", "directory")]
    if creates:
        wanted = [step for step in wanted if step[1] != "config"]
    m.check(f"clean run on {target}", order == wanted,
            f"flushes and rename in the order {order}")


def short(call):
    path = call.paths[0]
    if ".bootclock-" in path:
        path = path.split(".bootclock-")[0] + ".bootclock-XXXXXX"
    return path


def check_faulty_run(m, name, r, before, new_text, second_text, kill, close):
    intact = r.first_config == before
    rewritten = r.first_kind == "file" and masked(r.first_config) == new_text
    if not m.check(name, r.first_kind == "file" and (intact or rewritten),
                   "config.txt is neither the old nor the new text"):
        m.lost += 1
    if r.first_status == KILLED:
        m.check(name, kill, "killed without a kill being injected")
    else:
        # strace fails a call by not making it, so an injected close keeps the
        # descriptor open (a real close releases it even when it reports an
        # error). A descriptor left open on a replaced or written file makes
        # the read-only remount fail with "mount point is busy", which the run
        # logs and ignores as it should; mount itself says so on standard error.
        open_left = close and "mount point is busy" in r.first_stderr
        own_lines = [line for line in r.first_stderr.splitlines()
                     if not (open_left and line.startswith(("mount: ", "       dmesg")))]
        m.check(name, r.first_status in (0, 1), f"exit status {r.first_status}")
        if r.first_status == 0:
            m.check(name, rewritten, "exit 0 without the new text")
            m.check(name, own_lines == [], f"exit 0 with standard error {r.first_stderr!r}")
        else:
            m.check(name, len(own_lines) == 1 and own_lines[0].startswith("bootclock: "),
                    f"exit 1 without one diagnostic line: {r.first_stderr!r}")
        m.check(name, r.first_dir == ["config.txt"], f"left behind {r.first_dir}")
        m.check(name, r.first_mount == "ro" or open_left, f"partition left {r.first_mount}")
        if open_left:
            m.open_left += 1
    # The next normal run repairs everything.
    expected = new_text if intact else second_text
    m.check(name, r.status == 0, f"follow-up run exit {r.status}: {r.stderr}")
    m.check(name, masked(r.config) == expected, "follow-up run wrote an unexpected text")
    m.check(name, r.config_dir == ["config.txt"], f"follow-up run left {r.config_dir}")
    m.check(name, r.mount_state == "ro", f"follow-up run left the partition {r.mount_state}")
    m.check(name, r.stderr == "", f"follow-up run wrote {r.stderr!r}")


# ---------------------------------------------------------------------------
# A full partition and bad inputs.

def run_full_disk(m):
    # The tmpfs holds config.txt's single page and nothing more.
    r = m.board("full-disk", "prepare=(shrink 4k)\n", runs=1)
    before = FIXTURE.read_bytes()
    m.check("full disk", r.first_status == 1, f"exit {r.first_status}")
    m.check("full disk", "No space left on device" in r.first_stderr,
            f"diagnostic {r.first_stderr!r}")
    if not m.check("full disk", r.first_config == before, "config.txt changed"):
        m.lost += 1
    m.check("full disk", r.first_dir == ["config.txt"], f"left behind {r.first_dir}")
    m.check("full disk", r.first_mount == "ro", f"partition left {r.first_mount}")
    m.rows.append(("(full tmpfs)", "", PARTITION, "ENOSPC", f"exit {r.first_status}",
                   "old" if r.first_config == before else "LOST", r.first_stderr))


def expect_rewritten(m, name, r, text):
    """exit 0, config.txt is text (line ends normalised) plus an extreme block."""
    normal = text.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    block = bootclock_model.settings_block("extreme").encode()
    m.check(name, r.first_status == 0, f"exit {r.first_status}: {r.first_stderr}")
    m.check(name, r.first_stderr == "", f"standard error {r.first_stderr!r}")
    ok = r.first_kind == "file" and masked(r.first_config) == masked(normal) + block
    if not m.check(name, ok, "config.txt is not the text with the new block"):
        m.lost += 1
    m.check(name, r.first_dir == ["config.txt"], f"left behind {r.first_dir}")
    m.check(name, r.first_mount == "ro", f"partition left {r.first_mount}")
    return "rewritten" if ok else "LOST"


def expect_refused(m, name, r, kind, before, diagnostic, mount):
    m.check(name, r.first_status == 1, f"exit {r.first_status}")
    if diagnostic:
        m.check(name, r.first_stderr.startswith("bootclock: ") and diagnostic in r.first_stderr,
                f"diagnostic {r.first_stderr!r}")
    else:
        m.check(name, r.first_stderr == "", f"standard error {r.first_stderr!r}")
    ok = r.first_kind == kind and (before is None or r.first_config == before)
    if not m.check(name, ok, f"config.txt changed (now {r.first_kind})"):
        m.lost += 1
    m.check(name, r.first_mount == mount, f"partition left {r.first_mount}")
    return "intact" if ok else "LOST"


def run_bad_inputs(m):
    inputs = m.work / "inputs"
    inputs.mkdir()
    fixture = FIXTURE.read_bytes()

    def file(name, data):
        path = inputs / name
        path.write_bytes(data)
        return path

    rewritten = [
        ("NUL bytes", file("nul", b"dtparam=audio=on\n\0\0\narm_64bit=1\0\n")),
        ("empty file", file("empty", b"")),
        ("CR line ends only", file("cr", fixture.replace(b"\n", b"\r"))),
    ]
    for name, path in rewritten:
        r = m.board(name.replace(" ", "-"), "", config=path, runs=1)
        outcome = expect_rewritten(m, name, r, path.read_bytes())
        m.rows.append((name, "", "", "", f"exit {r.first_status}", outcome, r.first_stderr))

    # 64 MB of realistic lines; the harness's partition is too small for it,
    # so inject.sh grows the partition and puts it there itself.
    big = inputs / "big"
    with big.open("wb") as out:
        chunk = fixture * 64
        while out.tell() < 64 << 20:
            out.write(chunk)
    r = m.board("64MB", f"prepare=(big-config {big})\n", config=None, runs=1)
    outcome = expect_rewritten(m, "64 MB file", r, big.read_bytes())
    m.rows.append(("64 MB file", "", "", "", f"exit {r.first_status}", outcome, r.first_stderr))

    not_utf8 = file("latin1", b"# R\xe9glages\ndtparam=audio=on\n")
    refused = [
        ("not UTF-8", "", not_utf8, "file", not_utf8.read_bytes(), "not valid UTF-8", "ro"),
        ("config.txt a directory", "prepare=(config-directory)\n", FIXTURE, "directory", None,
         "config.txt", "ro"),
        # No config.txt that exists: no boot directory is found, a handled
        # failure without a diagnostic, and nothing is remounted.
        ("dangling symbolic link", "prepare=(config-dangling)\n", FIXTURE, "link", None, "",
         "ro"),
        ("unreadable model file", "prepare=(model-directory)\n", FIXTURE, "file", fixture,
         "/proc/device-tree/model", "ro"),
    ]
    for name, recipe, config, kind, before, diagnostic, mount in refused:
        r = m.board(name.replace(" ", "-"), recipe, config=config, runs=1)
        outcome = expect_refused(m, name, r, kind, before, diagnostic, mount)
        m.rows.append((name, "", "", "", f"exit {r.first_status}", outcome, r.first_stderr))


def main():
    args = sys.argv[1:]
    planner = None
    if args[:1] == ["--planner"] and len(args) >= 2:
        planner = os.path.abspath(args[1])
        args = args[2:]
    if len(args) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("SKIP: fault injection needs root for the simulated board")
        return 77
    if shutil.which("strace") is None:
        print("SKIP: strace is not installed (apt-get install strace)")
        return 77
    m = Matrix(os.path.abspath(args[0]))
    try:
        new_text = run_matrix(m)
        if planner:
            run_plan_matrix(m, planner, new_text, OLD_TRYBOOT)
            run_plan_matrix(m, planner, new_text, None)
            run_remove_matrix(m, planner, OLD_TRYBOOT)
        run_full_disk(m)
        run_bad_inputs(m)
    finally:
        m.cleanup()
    lines = []
    out = lines.append  # the report goes to standard output and the file
    out(f"{'call or input':<24} {'#':>3}  {'on':<44} {'fault':<7} {'outcome':<10} "
          f"{'config.txt':<10} last line of standard error")
    for name, number, path, fault, outcome, kept, diagnostic in m.rows:
        last = diagnostic.splitlines()[-1] if diagnostic else ""
        out(f"{name:<24} {number!s:>3}  {path:<44} {fault:<7} {outcome:<10} {kept:<10} "
              f"{last[:100]}")
    if m.open_left:
        out(f"{m.open_left} injected close failures kept a descriptor open (strace does not "
              f"make the call), so the read-only remount was refused as busy")
    for failure in m.failures:
        out(f"FAILED: {failure}")
    out(f"fault matrix: {m.faults} faults injected at {m.points} system calls "
          f"({' '.join(FAULTS)}), {m.cases} boards, {m.runs} runs, "
          f"{m.lost} files lost, {len(m.failures)} failed properties")
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    if len(args) == 2:
        Path(args[1]).write_text(report)
    return 1 if m.failures else 0


if __name__ == "__main__":
    sys.exit(main())
