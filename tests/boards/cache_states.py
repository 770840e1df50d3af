#!/usr/bin/python3
"""cache_states.py: every state a card with a write cache can be left in by
a power cut, from an explorer's logged boot and its kernel's trace.

A card with a write cache makes a write durable only at the next flush;
between two flushes it may keep any subset of the writes it took. The
trace mapped onto the log (epochs.py) cuts the log's sectors into epochs,
each closed by a flush. The states of a power cut in epoch E are then:
everything of the epochs before E, and any subset of E's writes (applied
in the log's order, so that of two writes of one sector the later one in the
subset holds). With at most CAP (12) of the boot partition's writes in E,
every subset is tried; with more, a seeded sample of at least SAMPLES
(4096), the empty and the whole one among them.

Each state is judged as replay.py judges a prefix: config.txt, read with
mtype and after fsck.fat -a on a copy (the next boot's repair), must be one
of the complete texts of the runs the epoch belongs to: the text before the
first of them up to the text after the last (an epoch may span the end of
one run and the start of the next: a run's read-only remount writes after
its last flush). The planner's tryboot.txt likewise: absent where one of
those runs began or ended without it, otherwise one of their whole texts,
or empty where one of them creates it (replay.py says why). Anything else is
bad.

For information only, not a verdict: the states where one 512-byte sector
was torn, its first half old and its second half new, the writes of its
epoch before it whole.

    cache_states.py --card BASE --log LOG --trace TRACE --reports DIR --out DIR
                    [--device 179,0] [--cap 12] [--samples 4096] [--seed S]

writes DIR/cache-states.tsv (one line a state) and prints the summary:
states tried, bad, the largest epoch, per run kind, and the torn sectors.
Exit status 0 when no state is bad, 1 otherwise (or when the trace does not
map onto the log).
"""

import argparse
import collections
import hashlib
import os
import random
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import epochs  # noqa: E402
import replay  # noqa: E402

CAP = 12
SAMPLES = 4096
HALF = replay.SECTOR // 2


def positions(requests):
    """The log's sectors in order, each request split: [(sector, data)]."""
    return [(sector + i, data[i * replay.SECTOR:(i + 1) * replay.SECTOR])
            for sector, count, data in requests for i in range(count)]


def run_context(pieces):
    """For each position, the runs its write belongs to, as replay.py
    tells them from the marks: (text before, text after, run or None)."""
    context = []
    in_run, done = None, 0
    for sector, data in pieces:
        match = epochs.MARK.match(data) if sector < replay.PART_START else None
        if match:
            if match[3] == b"start":
                in_run = int(match[1])
            else:
                in_run, done = None, int(match[1])
        context.append((in_run - 1, in_run, in_run) if in_run is not None else (done, done, None))
    return context


def subsets(count, cap=CAP, samples=SAMPLES, rng=None):
    """The subsets of count writes to try, as bit masks (bit i: the epoch's
    i-th write): every one when count <= cap, else the empty one, the whole
    one and random others until there are samples of them."""
    if count <= cap:
        return list(range(1 << count))
    rng = rng or random.Random(0)
    chosen = {0, (1 << count) - 1}
    while len(chosen) < samples:
        chosen.add(rng.getrandbits(count))
    return sorted(chosen)


def judge(text, allowed, texts):
    """Which complete text config.txt holds ("text.N"), or what is wrong with
    it: missing, unreadable, older, empty, torn; and whether that is good."""
    if text == "missing":
        return "missing", False
    if text is None:
        return "unreadable", False
    for number in allowed:
        if text == texts[number]:
            return f"text.{number}", True
    if any(text == known for known in texts.values()):
        return "older", False
    return ("empty" if text == b"" else "torn"), False


def judge_tryboot(text, allowed, tryboots):
    """Which text tryboot.txt holds: "absent" where one of the allowed texts
    is none, "tryboot.N" for a complete one, "created-empty" for an empty
    file where a run among them creates it, or what is wrong with it as
    judge says; and whether that is good."""
    for number in allowed:
        if text == tryboots[number]:
            return ("absent" if text == "missing" else f"tryboot.{number}"), True
    if text == b"" and any(tryboots[number] == "missing" and number + 1 in allowed
                           and tryboots[number + 1] != "missing" for number in allowed):
        return "created-empty", True
    if text in ("missing", None):
        return ("missing" if text == "missing" else "unreadable"), False
    if any(text == known for known in tryboots.values()):
        return "older", False
    return ("empty" if text == b"" else "torn"), False


class Card:
    """The boot partition as a file, written in place and put back."""

    def __init__(self, card, work):
        self.path = os.path.join(work, "state.part")
        size = os.path.getsize(card) - replay.PART_START * replay.SECTOR
        replay.copy_sparse(card, replay.PART_START * replay.SECTOR, size, self.path)
        self.fd = os.open(self.path, os.O_RDWR)

    def read(self, sector):
        return os.pread(self.fd, replay.SECTOR, (sector - replay.PART_START) * replay.SECTOR)

    def write(self, sector, data):
        os.pwrite(self.fd, data, (sector - replay.PART_START) * replay.SECTOR)

    def close(self):
        os.close(self.fd)


def explore(state, checker, pieces, mapping, texts, kinds, cap=CAP, samples=SAMPLES, seed=0, tryboots=None):
    """Every state of a cut in every epoch, on the partition state (a Card)
    as it was before the boot, judged by checker (replay.Checker): a list of
    rows (dicts). tryboots: the texts of tryboot.txt as replay.load_tryboots
    gives them (None: there is none before or after any run). Leaves state
    as the whole log leaves it."""
    context = run_context(pieces)
    if tryboots is None:
        tryboots = {number: "missing" for number in texts}
    rows = []
    prefix = hashlib.sha256()
    for index, epoch in enumerate(mapping.epochs):
        writes = [(pos, *pieces[pos]) for pos in range(epoch.start, epoch.end)
                  if pieces[pos][0] >= replay.PART_START]
        if writes:
            rows += epoch_states(index, writes, state, checker, prefix.hexdigest(), context, texts, kinds,
                                 cap, samples, random.Random(f"{seed}:{index}"), tryboots)
        for _, sector, data in writes:
            state.write(sector, data)
            prefix.update(sector.to_bytes(8, "little") + data)
    return rows


def epoch_states(index, writes, state, checker, prefix, context, texts, kinds, cap, samples, rng, tryboots=None):
    """The states of a cut in one epoch: each subset of its writes on top of
    the epochs before it (the card as state holds it), and each torn sector."""
    if tryboots is None:
        tryboots = {number: "missing" for number in texts}
    runs = [context[pos] for pos, _, _ in writes]
    allowed = range(min(before for before, _, _ in runs), max(after for _, after, _ in runs) + 1)
    in_runs = sorted({run for _, _, run in runs if run is not None})
    kind = ",".join(kinds[run] for run in in_runs) or "-"
    base = {sector: state.read(sector) for _, sector, _ in writes}
    rows = []

    def check(label, applied, torn=False):
        final = dict(base)
        for sector, data in applied:
            final[sector] = data
        changed = sorted((sector, data) for sector, data in final.items() if data != base[sector])
        for sector, data in final.items():
            state.write(sector, data)
        key = hashlib.sha256(prefix.encode() + b"".join(s.to_bytes(8, "little") + d for s, d in changed))
        result = checker.check(state.path, key.hexdigest())
        for sector, data in base.items():
            state.write(sector, data)
        read, good = judge(result["text"], allowed, texts)
        repaired, repaired_good = judge(result["repaired"], allowed, texts)
        tryboot, tryboot_good = judge_tryboot(result["tryboot"], allowed, tryboots)
        repaired_tryboot, repaired_tryboot_good = judge_tryboot(result["repaired_tryboot"], allowed, tryboots)
        good = good and repaired_good and tryboot_good and repaired_tryboot_good
        rows.append({"epoch": index, "writes": len(writes), "state": label, "torn": "torn" if torn else "-",
                     "runs": ",".join(map(str, in_runs)) or "-", "kind": kind, "config": read,
                     "after_fsck": repaired, "tryboot": tryboot, "tryboot_after_fsck": repaired_tryboot,
                     "fsck": result["class"], "bad": "ok" if good else "BAD"})

    for mask in subsets(len(writes), cap, samples, rng):
        applied = [(sector, data) for bit, (_, sector, data) in enumerate(writes) if mask >> bit & 1]
        check(format(mask, f"0{len(writes)}b")[::-1], applied)
    for torn_at, (_, sector, data) in enumerate(writes):
        applied = [(s, d) for _, s, d in writes[:torn_at]]
        old = dict(base)
        for s, d in applied:
            old[s] = d
        check(f"torn {torn_at}", applied + [(sector, old[sector][:HALF] + data[HALF:])], torn=True)
    return rows


def summarize(rows, mapping, pieces):
    """The summary lines: states, bad, largest epoch; per run kind; torn."""
    whole = [row for row in rows if row["torn"] == "-"]
    torn = [row for row in rows if row["torn"] != "-"]
    largest = max((sum(1 for pos in range(e.start, e.end) if pieces[pos][0] >= replay.PART_START)
                   for e in mapping.epochs), default=0)
    bad = [row for row in whole if row["bad"] == "BAD"]
    lines = [f"states {len(whole)}, bad {len(bad)}, largest epoch {largest} sectors of the partition; "
             f"torn sectors (information only): {len(torn)} states, "
             f"{sum(1 for row in torn if row['bad'] == 'BAD')} of them with config.txt not a complete text"]
    by_kind = collections.defaultdict(lambda: [0, 0, 0, collections.Counter()])
    for row in whole:
        entry = by_kind[row["kind"]]
        entry[0] += 1
        entry[1] += row["bad"] == "BAD"
        entry[2] = max(entry[2], row["writes"])
        entry[3]["absent" if row["tryboot"] == "absent" else
                 "whole" if row["tryboot"].startswith("tryboot.") else row["tryboot"]] += 1
    for kind, (count, bad_count, biggest, tryboot) in by_kind.items():
        held = "" if set(tryboot) == {"absent"} else "; tryboot.txt " + ", ".join(
            f"{word} {number}" for word, number in sorted(tryboot.items()))
        lines.append(f"  {kind}: states {count}, bad {bad_count}, largest epoch {biggest}{held}")
    for row in bad[:20]:
        lines.append(f"  BAD: epoch {row['epoch']} ({row['kind']}) state {row['state']}: config.txt {row['config']}, "
                     f"after fsck.fat -a {row['after_fsck']}; tryboot.txt {row['tryboot']}, after fsck.fat -a "
                     f"{row['tryboot_after_fsck']}; fsck.fat -n {row['fsck']}")
    return lines


COLUMNS = ["epoch", "writes", "state", "torn", "runs", "kind", "config", "after_fsck", "tryboot",
           "tryboot_after_fsck", "fsck", "bad"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for name in ("card", "log", "trace", "reports", "out"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--device", default="179,0")
    parser.add_argument("--cap", type=int, default=CAP)
    parser.add_argument("--samples", type=int, default=SAMPLES)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args(argv)
    seed = random.SystemRandom().randrange(1 << 32) if args.seed is None else args.seed
    requests = replay.log_requests(args.log)
    with open(args.trace, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    try:
        mapping = epochs.epochs_of(lines, requests, tuple(int(p) for p in args.device.split(",")))
    except epochs.MappingError as e:
        print(f"cache_states: the trace does not map onto the log: {e}", file=sys.stderr)
        return 1
    runs, texts = replay.load_runs(args.reports)
    tryboots = replay.load_tryboots(args.reports, runs)
    kinds = {number: kind for number, kind, _ in runs}
    pieces = positions(requests)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.out, prefix="cache-work.")
    state = Card(args.card, work)
    try:
        rows = explore(state, replay.Checker(work), pieces, mapping, texts, kinds, args.cap, args.samples, seed,
                       tryboots)
    finally:
        state.close()
        shutil.rmtree(work)
    with open(os.path.join(args.out, "cache-states.tsv"), "w") as f:
        f.write("\t".join(COLUMNS) + "\n")
        for row in rows:
            f.write("\t".join(str(row[c]) for c in COLUMNS) + "\n")
    print(f"seed {seed}, cap {args.cap}, samples {args.samples}")
    print("\n".join(summarize(rows, mapping, pieces)))
    return 1 if any(row["bad"] == "BAD" and row["torn"] == "-" for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
