"""The mapping of a guest's trace onto the log of the card's writes
(epochs.py), on small traces and logs made here: no board, no root."""

import itertools
import struct

import pytest

import epochs
import replay
from epochs import MappingError

_clock = itertools.count(1)


def line(task, event, text):
    """One line of a trace file, as tracefs prints it (6.1's columns)."""
    return f"{task:>16} [001] d..1. {100 + next(_clock) / 1000:12.6f}: {event}{text}"


def done(sector, count, rwbs="WS", device="179,0", error=0):
    """block_rq_complete of a request of the card (in interrupt context)."""
    return line("<idle>-0", "block_rq_complete", f": {device} {rwbs} () {sector} + {count} [{error}]")


def issued(sector, count, rwbs="WS", task="bootclock-95"):
    return line(task, "block_rq_issue", f": 179,0 {rwbs} {count * 512} () {sector} + {count} [bootclock]")


def returned(call, value=0, task="bootclock-95"):
    return line(task, f"sys_{call}", f" -> 0x{value & (2 ** 64 - 1):x}")


def called(call, args, task="bootclock-95"):
    return line(task, f"sys_{call}", f"({args})")


def mark(text, probed=False):
    """A run mark as the guest writes it: a page of the card's device,
    then dd's fsync (the lab's own, not a flush point), with the kernel's
    flush call when the trace has them."""
    return ([issued(2048, 8, task="dd-90"), done(2048, 8)] + ([flush_call(task="dd-90")] if probed else [])
            + [returned("fsync", task="dd-90")])


def log(*sectors):
    """Write requests of the log, one sector each (as QEMU's SD card logs
    them), from sector numbers or (sector, count) pairs."""
    requests = []
    for item in sectors:
        sector, count = item if isinstance(item, tuple) else (item, 1)
        requests.append((sector, count, bytes(512 * count)))
    return requests


def single(*ranges):
    """The one-sector requests of the sector ranges (first, count)."""
    return log(*[s for first, count in ranges for s in range(first, first + count)])


def shape(mapping):
    """Each epoch as (its sectors, the kinds of the points that closed it)."""
    return [(epoch.sectors, [point.kind for point in epoch.closed_by]) for epoch in mapping.epochs]


# A run as bootclock makes it on the card: the dirty bit of the read-write
# remount, the new text, its fsync, the rename, the directory's fsync, the
# FATs and the read-only remount's sync; between the run's marks.
RUN_TRACE = [
    *mark("run 1 extreme start"),
    called("mount", "dev_name: 0, dir_name: 0, type: 0, flags: 20, data: 0", task="mount-97"),
    done(8192, 1),
    returned("mount", task="mount-97"),
    done(11220, 3),
    returned("fsync"),
    returned("renameat"),
    done(10680, 1),
    returned("fsync"),
    done(8225, 1),
    done(9233, 1),
    called("mount", "dev_name: 0, dir_name: 0, type: 0, flags: 21, data: 0", task="mount-98"),
    done(8193, 1),
    done(8192, 1),
    returned("mount", task="mount-98"),
    *mark("run 1 extreme end"),
]
RUN_LOG = single((2048, 8), (8192, 1), (11220, 3), (10680, 1), (8225, 1), (9233, 1), (8193, 1), (8192, 1),
                 (2048, 8))


def test_a_run_maps_exactly_into_epochs():
    mapping = epochs.epochs_of(RUN_TRACE, RUN_LOG)
    mark_sectors = list(range(2048, 2056))
    assert shape(mapping) == [
        (mark_sectors + [8192, 11220, 11221, 11222], ["fsync"]),
        ([10680], ["fsync"]),
        ([8225, 9233, 8193, 8192], ["remount-ro"]),
        (mark_sectors, []),
    ]
    # The positions are those of the log's sector stream; the rename is a
    # note, the read-write remount and dd's fsyncs no point at all.
    assert [(p.position, p.kind, p.source) for p in mapping.points] == [
        (12, "fsync", "bootclock-95"), (13, "fsync", "bootclock-95"), (17, "remount-ro", "mount-98")]
    assert [(n.position, n.kind) for n in mapping.notes] == [(12, "rename")]
    assert mapping.epochs[1].start == 12 and mapping.epochs[1].end == 13


@pytest.mark.parametrize("trace, requests, message", [
    # A logged write the trace lacks.
    ([done(8192, 1), done(8194, 1)], log(8192, 8193, 8194),
     "sector 8193 is not in the trace; first difference at position 1: sector 8193 in the log, sector 8194 in"),
    # A write the trace shows twice, and one it shows that the log lacks.
    ([done(8192, 2), done(8193, 1)], log(8192, 8193),
     "sector 8193 is written 2 times in the trace, 1 in the log; first difference at position 2: nothing in the log"),
    ([done(8192, 1), done(8193, 1)], log(8192, 8193, 8193),
     "written 2 times in the log, 1 in the trace; first difference at position 2: sector 8193 in the log, nothing"),
    ([done(8192, 1), done(9000, 1)], log(8192), "the trace writes sector 9000, which the log never received"),
    # The same writes in another order.
    ([done(8193, 1), done(8192, 1)], log(8192, 8193),
     "another order; first difference at position 0: sector 8192 in the log, sector 8193 in the trace"),
])
def test_a_trace_that_is_not_the_log_is_an_error(trace, requests, message):
    with pytest.raises(MappingError, match=message):
        epochs.epochs_of(trace, requests)


@pytest.mark.parametrize("trace, requests", [
    # One request of the block layer, logged as the card took it: a sector
    # at a time.
    ([done(8192, 8), returned("fsync"), done(8200, 2)], single((8192, 10))),
    # The driver finished the request in pieces; QEMU logged it whole.
    ([done(8192, 3), done(8195, 5), returned("fsync"), done(8200, 1), done(8201, 1)], log((8192, 8), (8200, 2))),
])
def test_merged_or_split_requests_map_sector_by_sector(trace, requests):
    mapping = epochs.epochs_of(trace, requests)
    assert shape(mapping) == [(list(range(8192, 8200)), ["fsync"]), ([8200, 8201], [])]


def test_flush_points_from_calls_and_requests():
    trace = [
        done(8192, 1), returned("fdatasync"), returned("syncfs", task="sh-80"),  # two points, one epoch
        done(8193, 1), done(0, 0, rwbs="FF"),        # the block layer's flush request
        done(8194, 1, rwbs="FWS"),                   # a write with a preflush: the flush is before it
        done(8195, 1, rwbs="WFS"),                   # a write with FUA: the flush is after it
        done(8196, 1), returned("fsync", value=-22),  # a failed call flushes nothing
        returned("umount", task="umount-99"),
        done(8197, 1), returned("sync", task="sync-100"),
    ]
    mapping = epochs.epochs_of(trace, single((8192, 6)))
    assert shape(mapping) == [
        ([8192], ["fdatasync", "syncfs"]),
        ([8193], ["flush", "flush"]),
        ([8194, 8195], ["flush"]),
        ([8196], ["umount"]),
        ([8197], ["sync"]),
    ]


def test_points_before_any_write_make_no_epoch_and_no_writes_one_epoch():
    mapping = epochs.epochs_of([returned("fsync"), done(8192, 1)], log(8192))
    assert shape(mapping) == [([8192], [])]
    assert [p.position for p in mapping.points] == [0]
    assert shape(epochs.epochs_of([], [])) == [([], [])]


def test_what_is_not_the_cards_written_data_is_left_out():
    trace = [
        "# tracer: nop",
        "# entries-in-buffer/entries-written: 9/9   #P:4",
        "",
        done(8192, 8, rwbs="RA"),                                    # a read
        done(4096, 1, device="7,0"),                                 # another device
        issued(8192, 1),                                             # issues: the completions count
        line("kworker/0:1H-52", "block_rq_complete",                 # 6.12's columns, with the priority
             ": 179,0 WS () 8192 + 1 none,0,0 [0]"),
        line("kworker/u8:2-events_unbound-61", "block_rq_issue",     # a task name with a dash
             ": 179,0 W 512 () 8193 + 1 none,0,0 [kworker/u8:2]"),
        done(8193, 1),
        called("fsync", "fd: 3"),
        returned("fsync", task="dd-90"),                             # the lab's mark writer
    ]
    mapping = epochs.epochs_of(trace, log(8192, 8193))
    assert shape(mapping) == [([8192, 8193], [])]


@pytest.mark.parametrize("trace, message", [
    (["# entries-in-buffer/entries-written: 10/12   #P:4"], "lost events \\(10 kept of 12 written\\)"),
    (["CPU:1 [LOST 3 EVENTS]"], "lost events"),
    (["##### CPU 2 buffer started ####"], "lost events"),
    ([done(8192, 1, error=-5)], "the card failed a request \\(error -5\\)"),
    ([done(8192, 8, rwbs="DS")], "a request the lab does not expect \\(DS\\)"),
    ([line("bootclock-95", "block_rq_complete", ": 179,0 WS 8192 + 1")], "cannot read"),
    (["garbage"], "not a trace line"),
    ([returned("mount", task="mount-97")], "the return of a mount without its call"),
])
def test_a_trace_the_mapping_cannot_trust_is_an_error(trace, message):
    with pytest.raises(MappingError, match=message):
        epochs.epochs_of(trace, [])


def test_a_log_file_maps_with_qemus_flushes_left_out(tmp_path):
    """The dm-log-writes file as QEMU writes it: a flush entry after each
    write (the drive is write-through), which is not the guest's."""
    path = tmp_path / "writes.log"
    entries = [struct.pack("<QQQQ", 0, 0, 0, 0)]  # the superblock's place
    for sector, count in ((2048, 1), (8192, 2), (8194, 1)):
        entries.append(struct.pack("<QQQQ", sector, count, 0, 0).ljust(512, b"\0") + bytes(512 * count))
        entries.append(struct.pack("<QQQQ", 0, 0, replay.LOG_FLUSH, 0).ljust(512, b"\0"))
    path.write_bytes(b"".join(entry.ljust(512, b"\0") for entry in entries) + bytes(512))
    trace = [done(2048, 1), done(8192, 1), returned("fsync"), done(8193, 2)]
    mapping = epochs.epochs_of(trace, replay.log_requests(path))
    assert shape(mapping) == [([2048, 8192], ["fsync"]), ([8193, 8194], [])]


def test_the_writes_of_each_run_cut_by_the_epochs():
    def marked(text):
        return [(2048, 1, f"@@mark {text}\n".encode().ljust(512, b"\0"))] + single((2049, 7))

    requests = (single((8192, 1)) + marked("run 1 extreme start") + single((8192, 1), (11220, 3), (10680, 1))
                + marked("run 1 extreme end") + marked("run 2 standard start") + single((11300, 2))
                + marked("run 2 standard end") + single((8192, 1)))
    trace = ([done(8192, 1)] + mark("") + [done(8192, 1), done(11220, 3), returned("fsync"), done(10680, 1)]
             + mark("") + mark("") + [done(11300, 2), returned("fsync")] + mark("") + [done(8192, 1)])
    mapping = epochs.epochs_of(trace, requests)
    # The epoch the directory's write opens goes on past run 1's end into
    # run 2: the marks' flushes are the lab's, not a board's.
    assert epochs.runs_of(mapping, requests) == [
        (None, None, [1]), (1, "extreme", [4, 1]), (2, "standard", [2]), (None, None, [1])]
    text = epochs.summary(mapping, requests)
    assert "epochs 3, largest 19 sectors (5 of the partition)" in text
    assert "run 1 extreme: 5 sectors of the partition in 2 epoch(s): 4 1" in text


def flush_call(task="bootclock-95"):
    """The guest's kprobe on blkdev_issue_flush."""
    return line(task, "flush", ": (blkdev_issue_flush+0x0/0x9c)")


def test_with_the_kernels_flush_calls_only_they_cut():
    # vfat: fsync ends with a flush call; the read-only remount writes the
    # FS information sector and the dirty bit but calls for no flush, so
    # they stay in the epoch of the next run's first writes.
    trace = [
        done(11220, 3), flush_call(), returned("fsync"),
        called("mount", "flags: 21", task="mount-98"), done(8193, 1), done(8192, 1),
        returned("mount", task="mount-98"),
        *mark("run 2 standard start", probed=True),
        done(8192, 1), done(11224, 3), flush_call(), returned("fsync"),
        returned("umount", task="umount-99"), returned("sync", task="sync-100"),
    ]
    requests = single((11220, 3), (8193, 1), (8192, 1), (2048, 8), (8192, 1), (11224, 3))
    mapping = epochs.epochs_of(trace, requests)
    assert shape(mapping) == [
        ([11220, 11221, 11222], ["flush-call"]),
        ([8193, 8192] + list(range(2048, 2056)) + [8192, 11224, 11225, 11226], ["flush-call"]),
    ]
    assert [(n.position, n.kind) for n in mapping.notes] == [
        (3, "fsync"), (5, "remount-ro"), (17, "fsync"), (17, "umount"), (17, "sync")]


def test_the_cards_order_is_that_of_the_issues_and_a_flush_covers_only_a_finished_prefix():
    # Completions handled on two CPUs are traced out of order (seen on the
    # Pi 3 with the long-config card): the issues give the card's order.
    issues_then_late = [issued(8230, 2), issued(9175, 2), done(9175, 2), done(8230, 2), flush_call()]
    mapping = epochs.epochs_of(issues_then_late, log((8230, 2), (9175, 2)))
    assert shape(mapping) == [([8230, 8231, 9175, 9176], ["flush-call"])]
    # A flush while an earlier write is unfinished covers nothing after it,
    # even a later write that finished: the point stays before both.
    early_flush = [issued(8230, 2), issued(9175, 2), done(9175, 2), flush_call(), done(8230, 2), flush_call()]
    mapping = epochs.epochs_of(early_flush, log((8230, 2), (9175, 2)))
    assert [point.position for point in mapping.points] == [0, 4]
    assert shape(mapping) == [([8230, 8231, 9175, 9176], ["flush-call"])]
    # A write issued and never finished is an error of the trace.
    with pytest.raises(MappingError, match="never finished"):
        epochs.epochs_of([issued(8230, 2), issued(9175, 2), done(9175, 2)], log((8230, 2), (9175, 2)))
