#!/usr/bin/python3
"""replay.py: every crash state of a logged boot of an emulated board.

The board's SD card was logged with QEMU's blklogwrites driver: every
sector the card received, in order (tests/boards/test_explore.py, which
uses this module's functions; the command line is for looking at a run's
work directory by hand). A power cut can stop the card after any of them,
so every prefix of the log, each request split into its sectors, is a state
the card can be left in. This tool rebuilds each state from a copy of the
card as it was before the boot and checks it the way the next boot would
meet it: with mtools and fsck.fat, on the host.

    replay.py explore --card BASE --log LOG --reports DIR --out DIR
    replay.py sample --states STATES --mode kinds|temporary|all --seed S [--max N]
    replay.py state --card BASE --log LOG --state N --out IMAGE
    replay.py layout --card IMAGE
    replay.py class REPORT...

explore: for every state, config.txt read with mtype must be exactly the
text before the run in progress or the text after it (the texts the board
reported after each run, DIR/text.N, with DIR/runs.tsv: run, kind, exit
status), never an older one; after fsck.fat -a on a copy (the repair a
Raspberry Pi OS boot makes) config.txt must still be that same text. The
same holds of the planner's tryboot.txt (DIR/tryboot.N where the board
reported one after run N, else none): absent where it was absent before or
after the run in progress, otherwise that whole text before or after; or,
in a run that creates it, present and empty ("created-empty"): vfat writes
a new name's directory entry before the file's first cluster and size, and
the write flushes the directory before the file so that no two entries ever
name the same clusters (the other order leaves states in which they do,
and fsck.fat -a then empties one of them). Harmless for tryboot.txt, which
the firmware reads only after a reboot that sets its one-shot flag, and
nothing reboots so before the write is done. Each
state's fsck.fat -n report is classified (fsck-classes.txt, with the
classifier of tests/model/bootclock_model.py); states.tsv in
the output directory holds one line a state, findings/N.txt the fsck.fat -n
report of each state with findings, and the summary is printed. Exit status
0 when no state is bad, 1 otherwise.

sample: the states the next boots start from (test_explore.py), one a line.

state: the card image as it is in state N (the first N sectors of the
partition written), for a board to boot from.

layout: where config.txt's entry lies in the boot partition's top
directory, and the runs of free slots before it.

class: the class of each fsck.fat report, one a line (as
bootclock_model.py fsck-class gives it).

The log is in the dm-log-writes format: sector 0 a superblock, then for
each request a header sector (sector, number of sectors, flags, data length:
little-endian 64-bit words) and its data. Requests outside the boot
partition are the board's marks ("@@mark run N KIND start|end", written to
sector 2048) or nothing the board's runs wrote.
"""

import argparse
import collections
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# The model lives in the source tree: no bytecode files there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model"))
from bootclock_model import FSCK_CLASS_NAMES as CLASS_NAMES, fsck_class, fsck_findings as findings  # noqa: E402

SECTOR = 512
PART_START = 8192  # the boot partition's first sector (cards.sh)
LOG_FLUSH = 1
LOG_DISCARD = 4
LOG_MARK = 8
# The temporary files of bootclock's write of config.txt and of the
# planner's of tryboot.txt.
TEMPORARY = re.compile(r"^\.(config|tryboot)\.txt\.bootclock-[A-Za-z0-9]{6}$")
TRYBOOT = "tryboot.txt"


def log_requests(path):
    """The log's write requests in order: (sector, count, data), data the
    request's count sectors. QEMU's flushes are left out: the card has no
    write cache, so they change nothing."""
    with open(path, "rb") as f:
        log = f.read()
    requests = []
    pos = SECTOR
    while pos + 32 <= len(log):
        sector, count, flags, data_len = struct.unpack_from("<QQQQ", log, pos)
        pos += SECTOR
        if count == 0 and flags & LOG_FLUSH:
            continue  # the card has no write cache: nothing to do
        if count == 0 and flags == 0:
            break  # the end of what was logged
        if flags & (LOG_DISCARD | LOG_MARK) or data_len:
            sys.exit(f"{path}: a request the lab does not expect at offset {pos - SECTOR}: flags {flags}")
        data = log[pos:pos + count * SECTOR]
        pos += count * SECTOR
        if len(data) < count * SECTOR:
            break  # cut short
        requests.append((sector, count, data))
    return requests


def read_log(path):
    """The log's writes in order: ("write", sector, data) for each sector,
    ("mark", text) for each mark."""
    events = []
    for sector, count, data in log_requests(path):
        for i in range(count):
            piece = data[i * SECTOR:(i + 1) * SECTOR]
            if sector + i >= PART_START:
                events.append(("write", sector + i, piece))
            elif piece.startswith(b"@@mark "):
                events.append(("mark", piece[7:piece.index(b"\n")].decode()))
    return events


def copy_sparse(source, offset, length, target):
    """Bytes [offset, offset + length) of source into a new sparse file."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        dst.truncate(length)
        fd = src.fileno()
        end = offset + length
        pos = offset
        while pos < end:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break  # only a hole is left
            if data >= end:
                break
            hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
            src.seek(data)
            dst.seek(data - offset)
            remaining = hole - data
            while remaining:
                chunk = src.read(min(remaining, 1 << 20))
                dst.write(chunk)
                remaining -= len(chunk)
            pos = hole


def run(*command):
    return subprocess.run(command, capture_output=True)


def named_files(report):
    """The files an fsck.fat report's findings name: config.txt, the
    temporary file, or others by their path."""
    names = set()
    for line in findings(report):
        if line.startswith("/"):
            path = line.split("  and")[0].strip()
            if path.upper() == "/CONFIG.TXT":
                names.add("config.txt")
            elif path.upper() == "/TRYBOOT.TXT":
                names.add(TRYBOOT)
            elif TEMPORARY.match(path[1:]):
                names.add("temporary")
            else:
                names.add(path)
    return names


def read_file(part, names, name):
    """The file NAME of the top directory: its bytes, None when mtype cannot
    read it, "missing" without an entry."""
    if name not in names:
        return "missing"
    typed = run("mtype", "-i", part, f"::{name}")
    return typed.stdout if typed.returncode == 0 else None


def read_partition(part):
    """config.txt and tryboot.txt (as read_file has them) and the names in
    the top directory."""
    listing = run("mdir", "-i", part, "-a", "-b", "::").stdout.decode("utf-8", "replace")
    names = sorted(line[3:] if line.startswith("::/") else line for line in listing.splitlines() if line)
    return read_file(part, names, "config.txt"), read_file(part, names, TRYBOOT), names


def describe(text, before, after, texts):
    """One word for the text of config.txt in a state of a run that goes from
    text number before to text number after, and the number of the text it
    holds (None for none)."""
    if text == "missing":
        return "missing", None
    if text is None:
        return "unreadable", None
    if text == texts[before]:
        return "before", before
    if text == texts[after]:
        return "after", after
    for number, known in texts.items():
        if text == known:
            return "older", number
    return ("empty" if text == b"" else "torn"), None


def describe_tryboot(text, before, after, tryboots):
    """One word for tryboot.txt in a state of a run from text number before
    to number after (tryboots: each text, "missing" where there was none),
    and whether it is good: "absent" where it may be absent, "before" or
    "after" for one of the whole texts, "created-empty" for an empty file in
    a run that creates it (see above); otherwise "missing", "unreadable",
    "older", "empty" or "torn"."""
    for word, number in (("before", before), ("after", after)):
        if text == tryboots[number]:
            return ("absent" if text == "missing" else word), True
    if text == b"" and tryboots[before] == "missing" and tryboots[after] != "missing":
        return "created-empty", True
    if text in ("missing", None):
        return ("missing" if text == "missing" else "unreadable"), False
    if any(text == known for known in tryboots.values()):
        return "older", False
    return ("empty" if text == b"" else "torn"), False


class Checker:
    """Checks states of the boot partition, each from the partition file
    that holds it, remembering the results of states already seen."""

    def __init__(self, work):
        self.work = work
        self.seen = {}

    def check(self, part, key):
        if key in self.seen:
            return self.seen[key]
        text, tryboot, names = read_partition(part)
        report = run("fsck.fat", "-n", part).stdout.decode("utf-8", "replace")
        repaired_part = os.path.join(self.work, "repaired.part")
        copy_sparse(part, 0, os.path.getsize(part), repaired_part)
        run("fsck.fat", "-a", "-w", repaired_part)
        repaired, repaired_tryboot, _ = read_partition(repaired_part)
        os.unlink(repaired_part)
        result = {
            "text": text, "names": names, "report": report,
            "class": fsck_class(report), "named": named_files(report),
            "repaired": repaired, "tryboot": tryboot, "repaired_tryboot": repaired_tryboot,
        }
        self.seen[key] = result
        return result


def load_runs(reports):
    """The board's runs: (number, kind, status) and the texts: text 0 before
    the first run, text N after run N."""
    runs = []
    with open(os.path.join(reports, "runs.tsv")) as f:
        for line in f:
            number, kind, status = line.split()
            runs.append((int(number), kind, int(status)))
    texts = {0: open(os.path.join(reports, "text.0"), "rb").read()}
    for number, _, _ in runs:
        texts[number] = open(os.path.join(reports, f"text.{number}"), "rb").read()
    return runs, texts


def load_tryboots(reports, runs):
    """The texts of tryboot.txt: before the first run and after each,
    "missing" where the board reported none."""
    tryboots = {}
    for number in [0] + [number for number, _, _ in runs]:
        path = os.path.join(reports, f"tryboot.{number}")
        tryboots[number] = open(path, "rb").read() if os.path.exists(path) else "missing"
    return tryboots


def explore(args):
    runs, texts = load_runs(args.reports)
    tryboots = load_tryboots(args.reports, runs)
    kinds = {number: kind for number, kind, _ in runs}
    events = read_log(args.log)
    os.makedirs(os.path.join(args.out, "findings"), exist_ok=True)
    work = tempfile.mkdtemp(dir=args.out, prefix="work.")
    part = os.path.join(work, "state.part")
    size = os.path.getsize(args.card) - PART_START * SECTOR
    copy_sparse(args.card, PART_START * SECTOR, size, part)
    checker = Checker(work)
    digest = hashlib.sha256()
    rows = []
    in_run = None  # the run in progress, between its marks
    done = 0       # the last run that ended
    state = 0
    fd = os.open(part, os.O_RDWR)

    def check_state(sector):
        before, after = (in_run - 1, in_run) if in_run is not None else (done, done)
        result = checker.check(part, digest.hexdigest())
        outcome, holds = describe(result["text"], before, after, texts)
        repaired, repaired_holds = describe(result["repaired"], before, after, texts)
        if result["repaired"] == result["text"]:
            repaired = "same"
        tryboot, tryboot_good = describe_tryboot(result["tryboot"], before, after, tryboots)
        repaired_tryboot, _ = describe_tryboot(result["repaired_tryboot"], before, after, tryboots)
        if result["repaired_tryboot"] == result["tryboot"]:
            repaired_tryboot = "same"
        temporary = [name for name in result["names"] if TEMPORARY.match(name)]
        bad = (outcome not in ("before", "after") or repaired != "same" or not tryboot_good
               or repaired_tryboot != "same")
        if result["class"] != "clean":
            with open(os.path.join(args.out, "findings", f"{state}.txt"), "w") as f:
                f.write(result["report"])
        rows.append({
            "state": state, "sector": sector,
            "run": in_run if in_run is not None else "-",
            "kind": kinds[in_run] if in_run is not None else "-",
            "config": outcome, "holds": "-" if holds is None else f"text.{holds}",
            "after_fsck": repaired,
            "seen": "-" if repaired_holds is None else f"text.{repaired_holds}",
            "fsck": result["class"], "named": ",".join(sorted(result["named"])) or "-",
            "temporary": ",".join(temporary) or "-",
            "tryboot": tryboot, "tryboot_after_fsck": repaired_tryboot,
            "bad": "BAD" if bad else "ok",
        })

    check_state("-")
    for event in events:
        if event[0] == "mark":
            match = re.fullmatch(r"run (\d+) (\S+) (start|end)", event[1])
            if not match:
                sys.exit(f"{args.log}: unknown mark '{event[1]}'")
            if match.group(3) == "start":
                in_run = int(match.group(1))
            else:
                in_run, done = None, int(match.group(1))
            continue
        _, sector, data = event
        offset = (sector - PART_START) * SECTOR
        if os.pread(fd, SECTOR, offset) != data:
            os.pwrite(fd, data, offset)
            digest.update(struct.pack("<Q", sector) + data)
        state += 1
        check_state(sector)
    os.close(fd)
    shutil.rmtree(work)

    columns = ["state", "sector", "run", "kind", "config", "holds", "after_fsck", "seen", "fsck", "named",
               "temporary", "tryboot", "tryboot_after_fsck", "bad"]
    with open(os.path.join(args.out, "states.tsv"), "w") as f:
        f.write("\t".join(columns) + "\n")
        for row in rows:
            f.write("\t".join(str(row[c]) for c in columns) + "\n")
    summarize(rows, runs, args.out)
    return 1 if any(row["bad"] == "BAD" for row in rows) else 0


def summarize(rows, runs, out):
    """The summary: counts by outcome and by fsck class, the bad states."""
    bad = [row for row in rows if row["bad"] == "BAD"]
    count = lambda key, value: sum(1 for row in rows if row[key] == value)
    lines = [
        f"runs {len(runs)} ({' '.join(kind for _, kind, _ in runs)}), states {len(rows)}, bad {len(bad)}",
        "config.txt: " + ", ".join(f"{word} {count('config', word)}" for word in
                                   ("before", "after", "older", "missing", "unreadable", "empty", "torn")),
        "fsck.fat -n: " + ", ".join(f"{name} {count('fsck', name)}" for name in CLASS_NAMES),
        "temporary file left: {} (sharing clusters with config.txt: {})".format(
            sum(1 for row in rows if row["temporary"] != "-"),
            sum(1 for row in rows if row["temporary"] != "-" and row["fsck"] == "shared-clusters"
                and "config.txt" in row["named"])),
    ]
    named = {}
    for row in rows:
        if row["fsck"] in ("broken-chain", "shared-clusters", "damaged"):
            key = f"{row['fsck']} naming {row['named']}"
            named[key] = named.get(key, 0) + 1
    for key in sorted(named):
        lines.append(f"  {key}: {named[key]}")
    lines.append("tryboot.txt: " + ", ".join(f"{word} {count('tryboot', word)}" for word in
                                             ("absent", "before", "after", "created-empty", "missing",
                                              "unreadable", "older", "empty", "torn")))
    # The states inside the runs of each kind, in the order the runs came.
    by_kind = {}
    for row in rows:
        if row["kind"] != "-":
            entry = by_kind.setdefault(row["kind"], collections.Counter())
            entry["states"] += 1
            entry["bad"] += row["bad"] == "BAD"
            entry[f"tryboot {row['tryboot']}"] += 1
    for kind, entry in by_kind.items():
        tryboot = ", ".join(f"{key.split()[1]} {value}" for key, value in entry.items() if key.startswith("tryboot"))
        lines.append(f"  run kind {kind}: states {entry['states']}, bad {entry['bad']}; tryboot.txt {tryboot}")
    for row in bad:
        lines.append(f"BAD state {row['state']} (run {row['run']} {row['kind']}, sector {row['sector']}): "
                     f"config.txt {row['config']}, after fsck.fat -a {row['after_fsck']}; "
                     f"tryboot.txt {row['tryboot']}, after fsck.fat -a {row['tryboot_after_fsck']}; "
                     f"fsck.fat -n: {row['fsck']}")
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def sample_states(states, mode, seed, limit=None):
    """The states to boot from: one state of each kind (the fsck.fat -n
    class, the files its findings name, whether a temporary file is left),
    drawn from the seed, of at most max kinds; and for the mode "temporary"
    every state with a temporary file, for "all" every state; sorted."""
    with open(states) as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]
    kinds = {}
    for row in rows:
        key = (row["fsck"], row["named"], row["temporary"] != "-")
        kinds.setdefault(key, []).append(int(row["state"]))
    # With a limit, the kinds with a temporary file go first, then the
    # worst findings.
    order = sorted(kinds, key=lambda key: (not key[2], -CLASS_NAMES.index(key[0]), key))
    if limit is not None:
        order = order[:limit]
    chosen = set()
    for key in order:
        candidates = kinds[key]
        draw = hashlib.sha256(f"{seed}:{key}".encode()).digest()
        chosen.add(candidates[int.from_bytes(draw[:8], "big") % len(candidates)])
    for row in rows:
        if mode == "all" or (mode == "temporary" and row["temporary"] != "-"):
            chosen.add(int(row["state"]))
    return sorted(chosen)


def sample(args):
    for state in sample_states(args.states, args.mode, args.seed, args.max):
        print(state)
    return 0


def state_image(args):
    """The whole card in state N."""
    events = read_log(args.log)
    copy_sparse(args.card, 0, os.path.getsize(args.card), args.out)
    written = 0
    with open(args.out, "r+b") as f:
        for event in events:
            if written == args.state:
                break
            if event[0] == "write":
                f.seek(event[1] * SECTOR)
                f.write(event[2])
                written += 1
    if written != args.state:
        sys.exit(f"{args.log}: only {written} states")
    return 0


def layout(args):
    """config.txt's directory entry and the free slots before it."""
    with open(args.card, "rb") as f:
        def read(sector, count=1):
            f.seek((PART_START + sector) * SECTOR)
            return f.read(count * SECTOR)
        boot = read(0)
        per_cluster = boot[13]
        reserved, fats, root_entries, small_fat = struct.unpack_from("<HBHxxxH", boot, 14)
        if small_fat:  # FAT16: a fixed root directory after the FATs
            first = reserved + fats * small_fat
            sectors = list(range(first, first + root_entries * 32 // SECTOR))
        else:
            fat_size, root_cluster = struct.unpack_from("<I4xI", boot, 36)
            data = reserved + fats * fat_size
            sectors, cluster = [], root_cluster
            while cluster < 0x0FFFFFF8:
                sectors += range(data + (cluster - 2) * per_cluster, data + (cluster - 1) * per_cluster)
                cluster = struct.unpack_from("<I", read(reserved + cluster * 4 // SECTOR),
                                             cluster * 4 % SECTOR)[0] & 0x0FFFFFFF
        slot, free_run, runs = 0, 0, []
        for sector in sectors:
            block = read(sector)
            for i in range(0, SECTOR, 32):
                entry = block[i:i + 32]
                if entry[0] in (0, 0xE5):
                    free_run += 1
                elif free_run:
                    runs.append((slot - free_run, free_run))
                    free_run = 0
                if entry[0] not in (0, 0xE5) and entry[11] != 0x0F and entry[0:11] == b"CONFIG  TXT":
                    long_runs = [f"{length} at slot {start}" for start, length in runs]
                    print(f"config.txt: slot {slot}, directory sector {sector} of the partition "
                          f"(slot {slot % (SECTOR // 32)} of {SECTOR // 32}); "
                          f"free slots before it: {', '.join(long_runs) or 'none'}")
                    return 0
                if entry[0] == 0:
                    break
                slot += 1
    sys.exit(f"{args.card}: no config.txt in the top directory")


def classify(args):
    for report in args.reports:
        with open(report, encoding="utf-8", errors="replace") as f:
            print(fsck_class(f.read()))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("explore")
    command.add_argument("--card", required=True)
    command.add_argument("--log", required=True)
    command.add_argument("--reports", required=True)
    command.add_argument("--out", required=True)
    command = commands.add_parser("state")
    command.add_argument("--card", required=True)
    command.add_argument("--log", required=True)
    command.add_argument("--state", type=int, required=True)
    command.add_argument("--out", required=True)
    command = commands.add_parser("sample")
    command.add_argument("--states", required=True)
    command.add_argument("--mode", choices=("kinds", "temporary", "all"), required=True)
    command.add_argument("--seed", required=True)
    command.add_argument("--max", type=int)
    command = commands.add_parser("layout")
    command.add_argument("--card", required=True)
    command = commands.add_parser("class")
    command.add_argument("reports", nargs="+")
    args = parser.parse_args()
    commands = {"explore": explore, "sample": sample, "state": state_image, "layout": layout, "class": classify}
    return commands[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
