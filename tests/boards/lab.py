"""lab.py: the host side of the emulated board lab: the boards and cards
the shell files describe, booting a board with a job, the console protocol
with its /init (tests/boards/guest/init), reading the boot partition back,
the model's texts and the checks the lab's tests print.

boards.sh stays the source of each board's QEMU command and cards.sh of the
cards; this module reads them through bash. Everything else is here, for the
lab's tests (test_scenarios.py, test_explore.py, test_power_cuts.py), the
boot-time benchmark (boot_time.py) and the protocol's own tests
(test_lab.py, against a fake board).

The console protocol: every line the board's /init writes for the host
begins with "@@" (guest/init lists them). A board that waits (a pause) goes
on when the host answers: the line "go" on its console or, for a board
whose console takes no input (board.answers == "card"), the line
"@@answer N go" for its Nth pause in sector 2049 of its card, outside the
boot partition, which it polls.
"""

import base64
import datetime
import difflib
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import bootclock_model as model  # noqa: E402
import machine  # noqa: E402

SECTOR = 512
# The SD cards (cards.sh): the boot partition starts at this sector.
PART_START = 8192
# The sector a board whose console takes no input polls for its answers.
ANSWER_SECTOR = 2049
# A board whose console shows nothing this many seconds after QEMU started
# never reached /init (its first act is to print a line): the emulated
# Zero's kernel hangs so about one boot in fifty, before any output.
# Board.wait_for boots such a board once more, with the same card and job.
INIT_SECONDS = 90
# A board that ended its job powers off within this many seconds. The
# emulated Zero, sharing a 2-core machine with another emulated board, has
# taken more than 60 s to sync and power off; a board that hangs still
# fails, only later.
POWER_OFF_SECONDS = 180
# The kernel's command line besides the console and the board's own part.
KERNEL_CMDLINE = "rdinit=/init quiet loglevel=3 panic=1"
# The realistic config.txt every card starts with, the end-to-end suite's.
CONFIG_FIXTURE = os.path.join(HERE, "..", "e2e", "fixtures", "config-rpios.txt")
E2E_FIXTURES = os.path.join(HERE, "..", "e2e", "fixtures")
# The temporary file bootclock writes beside config.txt, and the planner's
# beside tryboot.txt.
TEMPORARY_PREFIX = ".config.txt."
TRYBOOT_TEMPORARY_PREFIX = ".tryboot.txt."


def say(*words):
    print(*words, flush=True)


def shell(script, *args, capture=True):
    """A bash script with the lab's shell files at hand (boards.sh, cards.sh
    with the config fixture cards.sh asks for); its standard output."""
    prelude = (f'lab_config_fixture() {{ echo {sh_quote(CONFIG_FIXTURE)}; }}\n'
               f'source {sh_quote(os.path.join(HERE, "boards.sh"))}\n'
               f'source {sh_quote(os.path.join(HERE, "cards.sh"))}\n'
               'set -euo pipefail\n')
    result = subprocess.run(["bash", "-c", prelude + script, "lab"] + [str(a) for a in args],
                            stdout=subprocess.PIPE if capture else None, check=True)
    return result.stdout


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


# ---------------------------------------------------------------------------
# The boards and the cards, as boards.sh and cards.sh describe them.

BOARD_FIELDS = ("name", "release", "arch", "kernel", "dtb", "qemu", "serial", "console", "cmdline", "model",
                "cores", "fstab_mode", "answers", "kernel_series", "tag")


class BoardType:
    """One board of boards.sh (board_select's variables, without "board_")."""

    def __init__(self, **fields):
        self.__dict__.update(fields)
        self.cores = int(self.cores)

    @classmethod
    def select(cls, name, release=None):
        """The board NAME with the kernel of Debian RELEASE (None: the
        board's default); ValueError with boards.sh's complaint for a board
        or release it does not know."""
        script = ('emit() { local -n v=board_$1; printf "%s\\0%s\\0" "$1" "${#v[@]}"; printf "%s\\0" "${v[@]}"; }\n'
                  'board_select "$1" "$2" 2>&1 || exit 3\n'
                  'for f in ' + " ".join(BOARD_FIELDS) + '; do emit "$f"; done\n')
        result = subprocess.run(["bash", "-c", f'source {sh_quote(os.path.join(HERE, "boards.sh"))}\n' + script,
                                 "lab", name, release or ""], stdout=subprocess.PIPE)
        if result.returncode == 3:
            raise ValueError(result.stdout.decode().strip())
        result.check_returncode()
        items = result.stdout.split(b"\0")
        fields, i = {}, 0
        while i + 1 < len(items):
            key, count = items[i].decode(), int(items[i + 1])
            values = [v.decode() for v in items[i + 2:i + 2 + count]]
            fields[key] = values if key in ("qemu", "serial") else (values[0] if values else "")
            i += 2 + count
        return cls(**fields)


def card_names():
    """The cards of cards.sh, in its table's order."""
    return shell("card_names").decode().split()


def make_card(card, image, files):
    """A fresh card of the kind CARD in IMAGE, its files made in the
    directory FILES (FILES/config.txt the config.txt it starts with);
    IMAGE.names holds its own names."""
    shell('card_select "$1" >/dev/null && card_make "$2" "$3"', card, image, files)


def copy_sparse(source, offset, length, target):
    """Bytes [offset, offset + length) of source into a new sparse file."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        dst.truncate(length)
        pos = 0
        while pos < length:
            chunk = os.pread(src.fileno(), min(1 << 20, length - pos), offset + pos)
            if not chunk:
                break
            if chunk.count(0) != len(chunk):
                os.pwrite(dst.fileno(), chunk, pos)
            pos += len(chunk)


def get_partition(image, part):
    """The boot partition of the card IMAGE, copied into PART (sparse)."""
    size = os.path.getsize(image) - PART_START * SECTOR
    copy_sparse(image, PART_START * SECTOR, size, part)


def put_partition(image, part):
    """The partition file PART back into the card IMAGE."""
    size = os.path.getsize(image)
    new = image + ".new"
    copy_sparse(image, 0, PART_START * SECTOR, new)
    with open(new, "r+b") as dst:
        dst.truncate(size)
    with open(part, "rb") as src, open(new, "r+b") as dst:
        pos = 0
        while True:
            chunk = src.read(1 << 20)
            if not chunk:
                break
            if chunk.count(0) != len(chunk):
                os.pwrite(dst.fileno(), chunk, PART_START * SECTOR + pos)
            pos += len(chunk)
    os.replace(new, image)


class CardView:
    """What a boot partition holds, read on the host with mtools and
    fsck.fat: config (bytes, None when mtype cannot read it), names (the
    top directory's, sorted), fsck (what fsck.fat -n says) and its status."""

    def __init__(self, config, names, fsck, fsck_status):
        self.config, self.names, self.fsck, self.fsck_status = config, names, fsck, fsck_status

    @property
    def fsck_class(self):
        return model.fsck_class(self.fsck)

    def temporary(self):
        return temporary_names(self.names)


def names_of(part):
    """The names in the top directory of the FAT image PART, sorted as
    LC_ALL=C sort does (mdir fails on a damaged FAT after listing what it
    could)."""
    result = subprocess.run(["mdir", "-i", part, "-a", "-b", "::"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    names = [line[3:] if line.startswith(b"::/") else line for line in result.stdout.split(b"\n") if line]
    return sorted(name.decode("utf-8", "surrogateescape") for name in names)


def read_partition(part, out=None):
    """A CardView of the partition image PART; with OUT, also its files
    OUT.config, OUT.names, OUT.fsck and OUT.fsck-status."""
    mtype = subprocess.run(["mtype", "-i", part, "::config.txt"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    config = mtype.stdout if mtype.returncode == 0 else None
    names = names_of(part)
    fsck = subprocess.run(["fsck.fat", "-n", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    view = CardView(config, names, fsck.stdout.decode("utf-8", "replace"), fsck.returncode)
    if out:
        if config is not None:
            write_file(out + ".config", config)
        elif os.path.exists(out + ".config"):
            os.unlink(out + ".config")
        write_file(out + ".mtype-err", mtype.stderr)
        write_file(out + ".names", "".join(name + "\n" for name in names))
        write_file(out + ".fsck", fsck.stdout)
        write_file(out + ".fsck-status", f"{fsck.returncode}\n")
    return view


def read_card(image, out=None):
    """A CardView of the boot partition as the card IMAGE holds it now."""
    part = (out or image) + ".part"
    get_partition(image, part)
    try:
        return read_partition(part, out)
    finally:
        os.unlink(part)


def temporary_names(names, every=False):
    """bootclock's temporary files among NAMES, on one line; with every,
    the planner's beside tryboot.txt too."""
    prefixes = (TEMPORARY_PREFIX, TRYBOOT_TEMPORARY_PREFIX) if every else (TEMPORARY_PREFIX,)
    return " ".join(name for name in names if name.startswith(prefixes))


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# The model's texts.

def stamp(moment):
    """A timestamp as bootclock writes it (the board's clock is UTC)."""
    return datetime.datetime.fromtimestamp(int(moment), datetime.timezone.utc).strftime("%Y%m%d%H%M%S")


def text_of(data):
    return data.decode("utf-8", "surrogateescape")


def bytes_of(text):
    return text.encode("utf-8", "surrogateescape")


def mask(data, since, until=None):
    """The bytes of a config.txt with the timestamp line of every block
    whose timestamp lies between the moments SINCE and UNTIL (default: now)
    masked; everything else, a missing final line feed too, as it is."""
    return bytes_of(model.mask(text_of(data), stamp(since), stamp(time.time() if until is None else until)))


def after_text(before, switches, cores, clock):
    """The text bootclock with SWITCHES (words: --extreme, --lotto, --lucky,
    --core-draw, ...) leaves over BEFORE (bytes) on a board with CORES cores,
    as the model has it, with the timestamp of the boot's CLOCK (unmasked);
    ValueError for a text bootclock refuses (not UTF-8)."""
    try:
        text = before.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"not valid UTF-8 (invalid byte at offset {e.start}): bootclock refuses it") from None
    run = [s for s in switches if s in model.SWITCHES]
    return bytes_of(model.after_run(text, run, stamp(clock), cores, "--lucky" in switches,
                                    "--core-draw" in switches))


# ---------------------------------------------------------------------------
# A board's life.

class Board:
    """One emulated board of the lab: board_type (BoardType), the board root
    ROOT (build-root.sh: vmlinuz, board.dtb, base.cpio), the package DEB and
    the work directory WORK. boot() starts it and returns at once; the
    console goes to WORK/NAME.serial."""

    def __init__(self, board_type, root, deb, work):
        self.board_type, self.root, self.deb, self.work = board_type, root, deb, work
        self.qemu = None
        self.reader = None
        self.console = None
        self.boot_args = None
        self.init_seconds = INIT_SECONDS

    # -- starting and stopping

    def boot(self, name, job, card=None, fsck=False, log=None, trace=False):
        """Start the board with the job text JOB (the guest's shell lines) on
        the card image CARD (default WORK/sd.img); fsck: the boot checks and
        repairs the boot partition (fsck.fat -a) before mounting it, as
        Raspberry Pi OS does; log: every sector the card receives, in order,
        logged to that file (QEMU's blklogwrites driver: the dm-log-writes
        format); trace: the guest kernel traces the card's requests and the
        sync calls from before the mount to the power-off and reports the
        trace (trace.gz, and the card's device number, trace.dev; epochs.py).
        Sets clock (the board's start time, whole seconds)."""
        self.boot_args = (name, job, card, fsck, log, trace)
        self.boot_again = True
        card = card or os.path.join(self.work, "sd.img")
        boot = os.path.join(self.work, name + ".boot")
        shutil.rmtree(boot, ignore_errors=True)
        root = os.path.join(boot, "root")
        os.makedirs(os.path.join(root, "lab"))
        os.makedirs(os.path.join(root, "etc"))
        shutil.copy(os.path.join(HERE, "guest", "init"), os.path.join(root, "init"))
        write_file(os.path.join(root, "lab", "job"), job)
        if fsck:
            write_file(os.path.join(root, "lab", "fsck"), b"")
        if trace:
            write_file(os.path.join(root, "lab", "trace"), b"")
        self.answers = 0
        self.answer_image = None
        if self.board_type.answers == "card":
            write_file(os.path.join(root, "lab", "answer-card"), b"")
            self.answer_image = card
            self.put_answer("")
        self.clock = int(time.time())
        write_file(os.path.join(root, "lab", "clock"), f"{self.clock}\n")
        write_file(os.path.join(root, "etc", "fstab"),
                   "proc /proc proc defaults 0 0\n"
                   f"/dev/mmcblk0p1 /boot/firmware vfat defaults,{self.board_type.fstab_mode} 0 2\n")
        # The package's own files, unpacked fresh from the .deb for every boot.
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        initrd = os.path.join(boot, "initrd.cpio")
        with open(initrd, "wb") as out:
            with open(os.path.join(self.root, "base.cpio"), "rb") as base:
                shutil.copyfileobj(base, out)
            out.flush()
            subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root, check=True,
                           input=b"".join(p + b"\n" for p in tree_paths(root)), stdout=out)

        drive = f"file={card},if=sd,format=raw,cache=writethrough"
        if log:
            write_file(log, b"")
            drive = (f"if=sd,driver=blklogwrites,file.driver=file,file.filename={card},"
                     f"log.driver=file,log.filename={log},cache=writethrough")
        self.serial = os.path.join(self.work, name + ".serial")
        console = os.path.join(boot, "console")
        for end in (".in", ".out"):
            if os.path.lexists(console + end):
                os.unlink(console + end)
            os.mkfifo(console + end)
        with open(self.serial, "wb") as serial:
            self.reader = subprocess.Popen(["cat", console + ".out"], stdout=serial)
        self.console = os.open(console + ".in", os.O_RDWR)
        self.qemu = machine.Qemu(self.board_type, os.path.join(self.root, "vmlinuz"), os.path.join(self.root, "board.dtb"),
                                 initrd, f"console={self.board_type.console},115200 {KERNEL_CMDLINE} {self.board_type.cmdline}",
                                 drive, "pipe:" + console, os.path.join(self.work, name + ".qemu"))
        self.boot_dir = boot
        self.started = time.monotonic()

    def seconds(self):
        """Seconds since the board's QEMU started, to a tenth."""
        return f"{time.monotonic() - self.started:.1f}"

    def alive(self):
        return self.qemu is not None and self.qemu.alive()

    def kill(self):
        """Pull the plug: QEMU ends at once, and whatever the board had not
        written to its SD card is lost."""
        if self.qemu is not None:
            self.qemu.pull_plug()
        self.reap()

    def reap(self):
        if self.qemu is None:
            return
        self.qemu.wait()
        self.finish_reader()
        if self.console is not None:
            os.close(self.console)
            self.console = None
        # The boot's initramfs is made anew for every boot (and takes 10 MB).
        initrd = os.path.join(self.boot_dir, "initrd.cpio")
        if os.path.exists(initrd):
            os.unlink(initrd)

    def finish_reader(self):
        """Wait until the console's reader has all QEMU wrote: a reader
        still waiting for QEMU to open the console (a board ended that early)
        gets a writer and, at once, the end of its input."""
        if self.reader is None:
            return
        os.close(os.open(os.path.join(self.boot_dir, "console.out"), os.O_RDWR))
        self.reader.wait()

    def wait_off(self, seconds):
        """Wait for the board to power itself off; pull the plug and say so
        when it does not within SECONDS."""
        start = time.monotonic()
        if self.qemu is None or self.qemu.wait_off(seconds):
            took = time.monotonic() - start
            if took > 30:
                say(f"the board took {took:.0f} s to power off")
            self.reap()
            return True
        say(f"the board did not power off within {seconds} s")
        self.reap()
        return False

    # -- the console

    def lines(self):
        """The console so far, as lines without carriage returns."""
        try:
            data = read_bytes(self.serial)
        except FileNotFoundError:
            return []
        return data.replace(b"\r", b"").decode("utf-8", "replace").split("\n")

    def shows(self, line):
        return line in self.lines()

    def value(self, prefix):
        """The rest of the console's lines that begin with PREFIX, one a line
        ("" when none): "@@status road " gives the road's exit status."""
        return "\n".join(line[len(prefix):] for line in self.lines() if line.startswith(prefix))

    def wait_for(self, line, seconds, quiet=False):
        """Wait until the console shows LINE (a whole line); false, and why
        unless quiet, when the board stops or reports a failure (@@fail) or
        time runs out. A board that showed nothing for init_seconds is booted
        once more (once a boot() call) with the same card and job."""
        deadline = time.monotonic() + seconds
        tell = (lambda *words: None) if quiet else say
        while True:
            lines = self.lines()
            if line in lines:
                return True
            if (self.boot_again and os.path.getsize(self.serial) == 0
                    and time.monotonic() - self.started >= self.init_seconds):
                say(f"the board showed nothing on its console for {self.init_seconds} s: "
                    "its kernel never reached /init; booting it again")
                self.kill()
                self.boot(*self.boot_args)
                self.boot_again = False
                continue
            failures = [text for text in lines if text.startswith("@@fail")]
            if failures:
                tell(f"board failed: {failures[0]}")
                return False
            if not self.alive():
                # It may have written the line and powered off since the look
                # above: look again once the reader has all of it.
                self.finish_reader()
                if self.shows(line):
                    return True
                tell(f"board stopped before '{line}'")
                return False
            if time.monotonic() >= deadline:
                tell(f"no '{line}' from the board within {seconds} s")
                return False
            time.sleep(0.05)

    def answer(self):
        """Let a board that waits (the guest's pause) go on."""
        if self.answer_image:
            self.answers += 1
            self.put_answer(f"@@answer {self.answers} go")
        else:
            os.write(self.console, b"go\n")

    def put_answer(self, line):
        """LINE (and a line feed; nothing when empty) in the answer sector
        of the board's card, the rest zeros."""
        data = (line + "\n").encode() if line else b""
        with open(self.answer_image, "r+b") as f:
            f.seek(ANSWER_SECTOR * SECTOR)
            f.write(data.ljust(SECTOR, b"\0"))

    def report(self, name, wait=60):
        """The file the board reported as NAME (bytes), waiting up to WAIT
        seconds for it while the board runs; None when it is missing or cut
        short."""
        if not self.wait_for(f"@@end {name}", wait, quiet=True):
            return None
        return decode_report(self.lines(), name)

    def has_report(self, name):
        return f"@@end {name}" in self.lines()


def decode_report(lines, name):
    """The report NAME among the console's LINES, decoded; None when it is
    missing or cut short."""
    try:
        begin = lines.index(f"@@begin {name}")
        end = lines.index(f"@@end {name}", begin)
    except ValueError:
        return None
    body = "".join(line[3:] for line in lines[begin + 1:end] if line.startswith("@@ "))
    try:
        return base64.b64decode(body, validate=True)
    except ValueError:
        return None


def tree_paths(root):
    """Every path under ROOT, "." first, as find prints them, in the order
    LC_ALL=C sort gives (bytes)."""
    paths = [b"."]
    for directory, dirs, files in os.walk(os.fsencode(root)):
        relative = os.path.relpath(directory, os.fsencode(root))
        for name in dirs + files:
            paths.append(os.path.join(b".", name) if relative == b"." else os.path.join(b".", relative, name))
    return sorted(paths)


# ---------------------------------------------------------------------------
# The lab's set-up: what a test of a board needs before its first boot.

def requirement(board_type):
    """Why the lab cannot run here (None when it can): root, and the
    board's QEMU."""
    if os.geteuid() != 0:
        return "the board lab needs root (it builds board roots with device nodes)"
    if shutil.which(board_type.qemu[0]) is None:
        return f"{board_type.qemu[0]} is missing (Debian package qemu-system-arm)"
    return None


def prepare(board_type):
    """The board root of the board (build-root.sh, cached), and for a board
    whose QEMU runs in the Debian 13 tools root that root, looked up once
    here, not at every boot."""
    if board_type.qemu[0].endswith("/trixie/run.sh"):
        root = subprocess.run([os.path.join(HERE, "..", "trixie", "build-root.sh")], stdout=subprocess.PIPE,
                              check=True).stdout.decode().strip()
        os.environ["TRIXIE_ROOT_DIR"] = root
    return subprocess.run([os.path.join(HERE, "build-root.sh"), board_type.name, board_type.release], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


# ---------------------------------------------------------------------------
# Checks: each prints one line, "ok" or "FAIL"; a failed one is kept with
# its message for the test's verdict.

class Checks:
    """One test's checks; TALLY (a list) also collects the failures of a
    whole run's tests."""

    def __init__(self, tally=None):
        self.failures = []
        self.tally = tally

    def passed(self, what):
        say(f"ok   {what}")

    def fail(self, what, detail=""):
        say(f"FAIL {what}")
        if detail:
            say(detail.rstrip("\n"))
        self.failures.append(what)
        if self.tally is not None:
            self.tally.append(what)

    def check(self, what, ok, detail=""):
        if ok:
            self.passed(what)
        else:
            self.fail(what, detail)
        return bool(ok)

    def empty(self, what, data):
        """DATA (bytes) is empty; shown when it is not."""
        return self.check(what, not data, indent(data))

    def same(self, what, expected, actual):
        """The two byte strings are equal; a diff of them when not (None:
        missing)."""
        return self.check(what, expected == actual, diff(expected, actual))

    def verdict(self):
        """Fails the test with every failed check's message (and no
        traceback: the messages say what went wrong)."""
        if self.failures:
            import pytest
            pytest.fail(f"{len(self.failures)} check(s) failed:\n  " + "\n  ".join(self.failures), pytrace=False)


def indent(data):
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    return "".join("    " + line + "\n" for line in text.splitlines())


def diff(expected, actual, limit=40):
    """The first lines of a unified diff of two texts (bytes; None: missing)."""
    if actual is None:
        return "    (missing)\n"
    lines = list(difflib.unified_diff(expected.decode("utf-8", "replace").splitlines(True),
                                      actual.decode("utf-8", "replace").splitlines(True), "expected", "actual"))
    return "".join(line if line.endswith("\n") else line + "\n\\ No newline at end of file\n"
                   for line in lines[:limit])
