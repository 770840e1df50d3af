"""epochs.py: where a card with a write cache would have been flushed, in
the log of every sector an emulated board's card received.

QEMU's SD card has no write cache: the kernel never sends it a flush, and
the log of the explorer's boot (replay.py) holds only writes. On a card
with a cache a write is durable only once a flush follows it; between two
flushes the card may keep any subset of the writes it took. The kernel's
own trace of the same boot says where those flushes would have been: the
guest records, in one trace buffer (tracefs, global clock),

  block:block_rq_issue      every request the kernel issued to the card,
                            in the order the card receives them
  block:block_rq_complete   every request the card finished: device,
                            flags (rwbs), first sector and sector count
                            (completions are handled on several CPUs: two
                            close together may be traced out of order)
  syscalls:sys_enter_*      the calls below, for their arguments (mount's
  syscalls:sys_exit_*       flags) and their return
  kprobes:flush             the kernel's calls of blkdev_issue_flush

and this module maps that trace onto the log: the card's writes in the
trace, each request split into its sectors, must be exactly the log's
writes split the same way, sector for sector and in the same order. A
request the block layer merged or the driver split is the same run of
sectors on both sides, so the mapping never depends on how either side cut
the stream into requests. Anything else (a logged write the trace lacks, a
write the trace shows twice or in another order, a write the card failed,
a trace that lost events) is a MappingError: the explorer cannot say where
the flushes were, which is never a pass.

A flush point lies between two sectors of the stream: after the writes the
trace showed finished before it. The points:

  fsync, fdatasync, syncfs,  the return (0) of the call
  sync
  umount                     the return (0) of umount/umount2
  remount read-only          the return (0) of mount(2) with MS_REMOUNT
                             and MS_RDONLY
  flush call                 the kernel's call for a flush of the card's
                             cache (blkdev_issue_flush, a kprobe "flush"
                             of the guest's; the only device is the card)
  flush request              a flush the block layer sent (the request's
                             flags begin with F and it carries no data; a
                             write with a preflush, FW..., has one before
                             it; one with FUA, WF..., one after it, as the
                             block layer sends to a card without FUA). On
                             the emulated card only when the guest set the
                             queue's write_cache to "write back" (6.1).

A mount that remounts through the newer calls (fspick and fsconfig, as
util-linux 2.39 and later do: Debian 13's root) shows no flags to tell a
read-only remount from another: it is no flush point here, which only
makes epochs longer than a board's.

When the trace holds the kernel's flush calls, they and the flush requests
are the flush points, and the returns of the calls are notes: vfat calls
for a flush at the end of fsync only; its read-only remount, umount and
sync write back what is dirty but flush nothing (seen on the emulated Pi 3
with kernel 6.1). Without them the returns of the calls are the flush
points.

The calls of the lab's own tasks (dd, which writes the run marks outside
the partition with conv=fsync) are left out: a board in the field does not
make them. The returns of rename, renameat and renameat2 are kept as notes,
not as flush points.

Epochs: the log's sectors cut at the flush points; each epoch but the last
ends with a flush, the last is the one in progress when the log ends.
Between two points with no write between them no empty epoch is made: the
points are kept together as the epoch's closing points.

    epochs.py --trace TRACE --log LOG [--device MAJOR,MINOR]

prints the epochs of a boot (one line each: first and last position in
the log's sector stream, its sectors, what closed it) or the MappingError.
"""

import argparse
import collections
import itertools
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay  # noqa: E402

# mmcblk0, the card, as /sys/block/mmcblk0/dev gives it.
CARD_DEVICE = (179, 0)
# The lab's tasks, whose flushes a board in the field does not make.
LAB_TASKS = ("dd",)
SYNC_CALLS = {"fsync", "fdatasync", "syncfs", "sync"}
UMOUNT_CALLS = {"umount", "oldumount"}
RENAME_CALLS = {"rename", "renameat", "renameat2"}
# The guest's kprobe on blkdev_issue_flush, the kernel's call for a flush
# of a device's write cache (fsync on vfat ends with it).
FLUSH_PROBE = "flush"
MS_RDONLY = 0x1
MS_REMOUNT = 0x20

# One line of the trace file: task-pid, [cpu], the flags column, the time
# stamp, then the event. Task names may hold blanks and dashes: the last
# "-digits" before the CPU column ends the task.
TRACE_LINE = re.compile(r"^\s*(?P<task>.*)-(?P<pid>\d+)\s+(?:\(\s*[\d-]+\)\s+)?\[(?P<cpu>\d+)\]\s+"
                        r"(?:\S+\s+)?(?P<time>\d+\.\d+):\s+(?P<event>\w+)(?P<rest>.*)$")
# block_rq_issue / block_rq_complete: "MAJOR,MINOR RWBS [BYTES] (CMD)
# SECTOR + COUNT [IOPRIO] [COMM|ERROR]"; 6.12 adds the I/O priority.
BLOCK_REQUEST = re.compile(r"^:\s+(?P<major>\d+),(?P<minor>\d+) (?P<rwbs>\S+) (?:\d+ )?\((?P<cmd>[^)]*)\) "
                           r"(?P<sector>\d+) \+ (?P<count>\d+)(?: \S+,\d+,\d+)? \[(?P<last>[^\]]*)\]$")
SYSCALL_EXIT = re.compile(r"^ -> 0x(?P<value>[0-9a-f]+)$")
SYSCALL_ENTER = re.compile(r"^\((?P<args>.*)\)$")
ENTRIES = re.compile(r"^# entries-in-buffer/entries-written: (\d+)/(\d+)")


# A run mark as the board writes it to its sector (replay.py).
MARK = re.compile(rb"@@mark run (\d+) (\S+) (start|end)\n")


class MappingError(Exception):
    """The trace does not map onto the log exactly."""


# A flush point or a note at a position of the log's sector stream: after
# its first `position` sectors. kind: "fsync", "remount-ro", "flush", ...;
# source: the task and pid of a call, or the request of a flush.
Point = collections.namedtuple("Point", "position kind source")
# An epoch: the positions [start, end) of the log's sector stream, the
# sectors written there, and the points that close it (empty for the one in
# progress at the end of the log).
Epoch = collections.namedtuple("Epoch", "start end sectors closed_by")
# A boot's mapping: its epochs, its flush points and notes (Point), and the
# log's sector stream the positions count in.
Mapping = collections.namedtuple("Mapping", "epochs points notes sectors")


def parse_trace(lines, device=CARD_DEVICE, lab_tasks=LAB_TASKS):
    """The events of a trace file's lines that matter to the card, in order:
    ("write", sector, count) for each write the card finished,
    ("point", kind, source) for each flush point, ("note", kind, source)
    for each rename. MappingError when the trace lost events or shows
    something the mapping cannot place."""
    events = []
    pending_mount = {}  # pid -> the flags of its mount(2) in progress
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        where = f"trace line {number}"
        if ("LOST" in line and "EVENTS" in line) or line.startswith("##### CPU"):
            raise MappingError(f"{where}: the trace buffer lost events: {line.strip()}")
        if line.startswith("#"):
            entries = ENTRIES.match(line)
            if entries and entries[1] != entries[2]:
                raise MappingError(f"{where}: the trace buffer lost events "
                                   f"({entries[1]} kept of {entries[2]} written)")
            continue
        if not line.strip():
            continue
        match = TRACE_LINE.match(line)
        if not match:
            raise MappingError(f"{where}: not a trace line: {line.strip()}")
        task, pid, event, rest = match["task"].strip(), int(match["pid"]), match["event"], match["rest"]
        source = f"{task}-{pid}"
        if event == FLUSH_PROBE and rest.startswith(": (blkdev_issue_flush"):
            if task not in lab_tasks:
                events.append(("point", "flush-call", source))
            continue
        if event in ("block_rq_complete", "block_rq_issue"):
            request = BLOCK_REQUEST.match(rest)
            if not request:
                raise MappingError(f"{where}: a block request the mapping cannot read: {line.strip()}")
            if (int(request["major"]), int(request["minor"])) != tuple(device):
                continue
            if event == "block_rq_issue":
                # The order the card receives the writes in: the order the
                # kernel issues them (their completions, handled on several
                # CPUs, may be traced in another order).
                rwbs = request["rwbs"].lstrip("F")
                if rwbs.startswith("W") and int(request["count"]):
                    events.append(("issue", int(request["sector"]), int(request["count"])))
                continue
            events.extend(block_events(request, where, line))
        elif event.startswith("sys_"):
            call = event[4:]
            exit_ = SYSCALL_EXIT.match(rest)
            if not exit_:
                enter = SYSCALL_ENTER.match(rest)
                if enter and call == "mount":
                    pending_mount[pid] = syscall_argument(enter["args"], "flags")
                continue
            ok = int(exit_["value"], 16) == 0
            flags = pending_mount.pop(pid, None) if call == "mount" else None
            if not ok or task in lab_tasks:
                continue
            if call in SYNC_CALLS:
                events.append(("point", call, source))
            elif call in UMOUNT_CALLS:
                events.append(("point", "umount", source))
            elif call == "mount":
                if flags is None:
                    raise MappingError(f"{where}: the return of a mount without its call: {line.strip()}")
                if flags & MS_REMOUNT and flags & MS_RDONLY:
                    events.append(("point", "remount-ro", source))
            elif call in RENAME_CALLS:
                events.append(("note", "rename", source))
    return events


def syscall_argument(args, name):
    """The value of argument NAME in a syscall's enter event ("fd: 3,
    flags: 21": hexadecimal without 0x); None without it."""
    for item in args.split(", "):
        key, _, value = item.partition(": ")
        if key == name:
            return int(value, 16)
    return None


def block_events(request, where, line):
    """The events of one finished block request of the card."""
    rwbs, sector, count = request["rwbs"], int(request["sector"]), int(request["count"])
    error = request["last"]
    if error not in ("0", ""):
        raise MappingError(f"{where}: the card failed a request (error {error}): {line.strip()}")
    # rwbs: [F: preflush] operation (W, R, D, F for a flush, N) [F: FUA]
    # then S, M, A... (blk_fill_rwbs).
    preflush = rwbs.startswith("F") and len(rwbs) > 1 and rwbs[1] in "WRDNF"
    operation = rwbs[1] if preflush else rwbs[0]
    after = rwbs[2:] if preflush else rwbs[1:]
    fua = after.startswith("F")
    source = f"request {rwbs} {sector} + {count}"
    if operation == "F":
        return [("point", "flush", source)]
    if operation == "R" or (operation == "N" and count == 0):
        return []
    if operation != "W":
        raise MappingError(f"{where}: a request the lab does not expect ({rwbs}): {line.strip()}")
    events = []
    if preflush:
        events.append(("point", "flush", source + " (preflush)"))
    if count:
        events.append(("write", sector, count))
    if fua:
        events.append(("point", "flush", source + " (FUA)"))
    return events


def log_sectors(requests):
    """The log's write requests (replay.log_requests) as one stream of
    sector numbers."""
    return [sector + i for sector, count, _ in requests for i in range(count)]


class Finished:
    """The writes as the trace shows them: their order (that of the issues;
    of the completions for a write whose issue the trace lacks) and how much
    of that stream had finished at each point. A completion is matched with
    the oldest unfinished issue of the same sectors."""

    def __init__(self):
        self.stream = []     # the sector stream, in the card's order
        self.requests = []   # [end of the request in the stream, finished]
        self.waiting = collections.defaultdict(collections.deque)  # (sector, count) -> issued, unfinished
        self.durable = 0     # requests finished, from the first, without a gap

    def issue(self, sector, count):
        self.stream.extend(range(sector, sector + count))
        self.requests.append([len(self.stream), False])
        self.waiting[(sector, count)].append(len(self.requests) - 1)

    def finish(self, sector, count):
        # A write the trace shows finished but not issued (a trace without
        # the issues) takes its place in the stream when it finished.
        if not self.waiting[(sector, count)]:
            self.issue(sector, count)
        self.requests[self.waiting[(sector, count)].popleft()][1] = True
        while self.durable < len(self.requests) and self.requests[self.durable][1]:
            self.durable += 1

    def position(self):
        """Where a flush now falls: after the longest run of finished writes
        from the start. A write finished after an earlier one that has not
        counts as not yet flushed, which can only make epochs longer."""
        return self.requests[self.durable - 1][0] if self.durable else 0


def map_trace(events, sectors):
    """The epochs of the log's sector stream SECTORS, cut where the trace's
    EVENTS (parse_trace) put the flush points. MappingError unless the
    trace's writes are exactly the log's, in order."""
    points, notes = [], []
    # With the kernel's own flush calls in the trace, they (and the block
    # layer's flush requests) are the flush points, and the calls' returns
    # only notes: a call that returned flushed only if the kernel flushed.
    probed = any(event[:2] == ("point", "flush-call") for event in events)
    writes = Finished()
    for event in events:
        if event[0] == "issue":
            writes.issue(event[1], event[2])
        elif event[0] == "write":
            writes.finish(event[1], event[2])
        elif event[0] == "point" and (not probed or event[1] in ("flush-call", "flush")):
            points.append(Point(writes.position(), event[1], event[2]))
        else:
            notes.append(Point(writes.position(), event[1], event[2]))
    if writes.durable < len(writes.requests):
        raise MappingError(f"{len(writes.requests) - writes.durable} issued write(s) never finished")
    check_same(writes.stream, sectors)
    epochs, start = [], 0
    for position, group in itertools.groupby(points, key=lambda point: point.position):
        group = list(group)
        if position > start:
            epochs.append(Epoch(start, position, sectors[start:position], group))
            start = position
        elif epochs:
            epochs[-1].closed_by.extend(group)  # no write since the last point: it closes the same epoch
        # Points before any write flush nothing: they stay in the list of points only.
    if start < len(sectors) or not epochs:
        epochs.append(Epoch(start, len(sectors), sectors[start:], []))
    return Mapping(epochs, points, notes, sectors)


def check_same(traced, logged):
    """MappingError naming how the trace's sector stream differs from the
    log's, and where the two first part."""
    if traced == logged:
        return
    first = next((i for i, (a, b) in enumerate(zip(traced, logged)) if a != b), min(len(traced), len(logged)))

    def at(stream):
        return f"sector {stream[first]}" if first < len(stream) else "nothing"

    where = f"; first difference at position {first}: {at(logged)} in the log, {at(traced)} in the trace"
    have, want = collections.Counter(traced), collections.Counter(logged)
    for sector in dict.fromkeys(logged):
        if have[sector] < want[sector]:
            if have[sector] == 0:
                raise MappingError(f"the log's write of sector {sector} is not in the trace{where}")
            raise MappingError(f"sector {sector} is written {want[sector]} times in the log, "
                               f"{have[sector]} in the trace{where}")
    for sector in dict.fromkeys(traced):
        if have[sector] > want[sector]:
            if want[sector] == 0:
                raise MappingError(f"the trace writes sector {sector}, which the log never received{where}")
            raise MappingError(f"sector {sector} is written {have[sector]} times in the trace, "
                               f"{want[sector]} in the log{where}")
    raise MappingError(f"the trace's writes are the log's in another order{where}")


def runs_of(mapping, requests):
    """The boot partition's writes of each stretch of the log between the
    board's run marks (replay.py), cut by the epochs: a list of (run, kind,
    sizes), run and kind None for the writes outside every run, sizes the
    number of the partition's sectors each epoch wrote there (those with
    any), in order."""
    pieces = [sector_data[i * replay.SECTOR:(i + 1) * replay.SECTOR]
              for _, count, sector_data in requests for i in range(count)]
    epoch_at = [index for index, epoch in enumerate(mapping.epochs) for _ in range(epoch.start, epoch.end)]
    stretches = []
    current = (None, None)
    counts = collections.Counter()

    def close():
        if counts:
            stretches.append((*current, [counts[index] for index in sorted(counts)]))

    for position, sector in enumerate(mapping.sectors):
        piece = pieces[position]
        if sector < replay.PART_START:
            match = MARK.match(piece)
            if match:
                close()
                counts = collections.Counter()
                start = match[3] == b"start"
                current = (int(match[1]), match[2].decode()) if start else (None, None)
            continue
        counts[epoch_at[position]] += 1
    close()
    return stretches


def epochs_of(trace_lines, requests, device=CARD_DEVICE, lab_tasks=LAB_TASKS):
    """The Mapping of a boot: its trace's lines onto its log's write
    requests (replay.log_requests)."""
    return map_trace(parse_trace(trace_lines, device, lab_tasks), log_sectors(requests))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trace", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--device", default="179,0", help="the card's MAJOR,MINOR (default 179,0)")
    args = parser.parse_args()
    device = tuple(int(part) for part in args.device.split(","))
    with open(args.trace, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    try:
        mapping = epochs_of(lines, replay.log_requests(args.log), device)
    except MappingError as e:
        print(f"mapping failed: {e}", file=sys.stderr)
        return 1
    for epoch in mapping.epochs:
        closed = ", ".join(f"{p.kind} ({p.source})" for p in epoch.closed_by) or "in progress"
        print(f"{epoch.start}-{epoch.end}\t{len(epoch.sectors)} sectors\t{closed}")
    print(summary(mapping, replay.log_requests(args.log)))
    return 0


def partition_sectors(epoch):
    """How many of an epoch's sectors are the boot partition's (the rest
    are the lab's marks)."""
    return sum(1 for sector in epoch.sectors if sector >= replay.PART_START)


def summary(mapping, requests):
    """What a boot's mapping shows, in lines: its totals, then the writes of
    each run cut by the epochs."""
    largest = max(len(epoch.sectors) for epoch in mapping.epochs)
    largest_partition = max(partition_sectors(epoch) for epoch in mapping.epochs)

    def kinds(points):
        return ", ".join(f"{kind} {n}" for kind, n in collections.Counter(p.kind for p in points).items()) or "none"

    lines = [f"sectors {len(mapping.sectors)}, flush points {len(mapping.points)} ({kinds(mapping.points)}), "
             f"epochs {len(mapping.epochs)}, largest {largest} sectors ({largest_partition} of the partition); "
             f"notes: {kinds(mapping.notes)}"]
    for run, kind, sizes in runs_of(mapping, requests):
        name = f"run {run} {kind}" if run is not None else "outside the runs"
        lines.append(f"{name}: {sum(sizes)} sectors of the partition in {len(sizes)} epoch(s): "
                     f"{' '.join(map(str, sizes))}")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
