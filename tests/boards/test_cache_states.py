"""cache_states.py's own logic, without QEMU, root or the file system tools:
which subsets of an epoch's writes are tried, which runs a write belongs to,
how a text is judged (config.txt, and tryboot.txt here and in replay.py),
and that each state is the epochs before it plus the subset in the log's
order, with the card put back after each."""

import random
import types

import pytest

import cache_states
import replay

P = replay.PART_START


def mark(text):
    return text.encode() + b"\n" + b"\0" * (replay.SECTOR - len(text) - 1)


@pytest.mark.parametrize("count, cap, samples, expected", [
    (0, 12, 4096, 1),
    (3, 12, 4096, 8),
    (12, 12, 4096, 4096),
    (13, 12, 100, 100),
    (40, 12, 300, 300),
])
def test_every_subset_up_to_the_cap_else_a_seeded_sample(count, cap, samples, expected):
    found = cache_states.subsets(count, cap, samples, random.Random(7))
    assert len(found) == len(set(found)) == expected
    assert 0 in found and (1 << count) - 1 in found
    assert all(0 <= mask < 1 << count for mask in found)
    assert found == cache_states.subsets(count, cap, samples, random.Random(7))


def test_the_runs_a_write_belongs_to_follow_the_marks():
    pieces = [(P, b"a"), (2048, mark("@@mark run 1 extreme start")), (P + 1, b"b"),
              (2048, mark("@@mark run 1 extreme end")), (P + 2, b"c"), (2048, mark("@@mark run 2 undo start")),
              (P + 3, b"d")]
    assert [c for (sector, _), c in zip(pieces, cache_states.run_context(pieces)) if sector >= P] == [
        (0, 0, None), (0, 1, 1), (1, 1, None), (1, 2, 2)]


TEXTS = {0: b"zero", 1: b"one", 2: b"two"}


@pytest.mark.parametrize("text, allowed, expected", [
    (b"one", range(1, 3), ("text.1", True)),
    (b"two", range(1, 3), ("text.2", True)),
    (b"zero", range(1, 3), ("older", False)),
    (b"on", range(1, 3), ("torn", False)),
    (b"", range(0, 1), ("empty", False)),
    ("missing", range(0, 3), ("missing", False)),
    (None, range(0, 3), ("unreadable", False)),
])
def test_a_state_is_good_only_with_a_complete_text_of_the_epochs_runs(text, allowed, expected):
    assert cache_states.judge(text, allowed, TEXTS) == expected


# tryboot.txt before run 1 and after runs 1 to 3: none, written, replaced,
# removed.
TRYBOOTS = {0: "missing", 1: b"trial", 2: b"second", 3: "missing"}


@pytest.mark.parametrize("text, allowed, expected", [
    ("missing", range(0, 2), ("absent", True)),
    (b"trial", range(0, 2), ("tryboot.1", True)),
    (b"second", range(1, 3), ("tryboot.2", True)),
    ("missing", range(1, 3), ("missing", False)),
    (b"trial", range(2, 4), ("older", False)),
    (b"tri", range(0, 2), ("torn", False)),
    (b"", range(0, 2), ("created-empty", True)),
    (b"", range(1, 3), ("empty", False)),
    (b"", range(3, 4), ("empty", False)),
    (None, range(2, 4), ("unreadable", False)),
])
def test_tryboot_is_good_absent_or_whole_as_one_of_the_epochs_runs_left_it(text, allowed, expected):
    assert cache_states.judge_tryboot(text, allowed, TRYBOOTS) == expected


@pytest.mark.parametrize("text, before, after, expected", [
    ("missing", 0, 1, ("absent", True)),
    (b"trial", 0, 1, ("after", True)),
    (b"trial", 1, 2, ("before", True)),
    (b"second", 1, 2, ("after", True)),
    ("missing", 2, 3, ("absent", True)),
    ("missing", 1, 2, ("missing", False)),
    (b"trial", 2, 3, ("older", False)),
    (b"secon", 1, 2, ("torn", False)),
    (None, 2, 3, ("unreadable", False)),
    # The new name's entry before the file's clusters: only where the run
    # creates it, never where an old text was to be kept or replaced.
    (b"", 0, 1, ("created-empty", True)),
    (b"", 1, 2, ("empty", False)),
    (b"", 2, 3, ("empty", False)),
])
def test_a_prefix_holds_tryboot_absent_or_whole_before_or_after_the_run(text, before, after, expected):
    assert replay.describe_tryboot(text, before, after, TRYBOOTS) == expected


class FakeCard:
    """The partition as a dict of sectors; its path is itself."""

    def __init__(self, sectors):
        self.sectors = dict(sectors)
        self.path = self

    def read(self, sector):
        return self.sectors[sector]

    def write(self, sector, data):
        self.sectors[sector] = data


class FakeChecker:
    """Records each state's sectors; config.txt's text is sector P,
    tryboot.txt's sector P + 2 unless that is empty (no tryboot.txt)."""

    def __init__(self):
        self.states = []

    def check(self, card, key):
        self.states.append(dict(card.sectors))
        text = card.sectors[P].rstrip(b"\0")
        tryboot = card.sectors.get(P + 2, b"").rstrip(b"\0") or "missing"
        return {"text": text, "repaired": text, "tryboot": tryboot, "repaired_tryboot": tryboot,
                "class": "clean"}


def sector(text):
    return text.ljust(replay.SECTOR, b"\0")


def test_each_state_is_a_subset_in_the_logs_order_and_the_card_is_put_back():
    base = {P: sector(b"zero"), P + 1: sector(b"x")}
    card, checker = FakeCard(base), FakeChecker()
    # Two writes of config.txt's sector and one of another, all in run 1.
    writes = [(1, P, sector(b"one")), (2, P + 1, sector(b"y")), (3, P, sector(b"tw"))]
    context = [None, (0, 1, 1), (0, 1, 1), (0, 1, 1)]
    rows = cache_states.epoch_states(0, writes, card, checker, "prefix", context, {0: b"zero", 1: b"one"},
                                     {1: "extreme"}, 12, 4096, random.Random(0))
    whole = [row for row in rows if row["torn"] == "-"]
    assert len(whole) == 8
    # Of two writes of one sector the later one in the subset holds.
    seen = {(state[P].rstrip(b"\0"), state[P + 1].rstrip(b"\0")) for state in checker.states[:8]}
    assert seen == {(a, b) for a in (b"zero", b"one", b"tw") for b in (b"x", b"y")}
    # A state with the second write of config.txt's sector holds a text no
    # run wrote: bad.
    assert {row["state"]: row["bad"] for row in whole}["001"] == "BAD"
    assert {row["state"]: row["bad"] for row in whole}["100"] == "ok"
    # Torn: the first half old, the second half new, the writes before whole.
    torn = checker.states[8:]
    assert len(torn) == 3
    assert torn[2][P] == sector(b"one")[:256] + sector(b"tw")[256:] and torn[2][P + 1] == sector(b"y")
    # The card is as it was after every state.
    assert card.sectors == base


def test_explore_cuts_in_each_epoch_on_top_of_the_epochs_before_it():
    pieces = [(P, sector(b"one")), (2048, mark("@@mark run 1 extreme start")), (P + 1, sector(b"y")),
              (P, sector(b"two"))]
    mapping = types.SimpleNamespace(epochs=[types.SimpleNamespace(start=0, end=1),
                                            types.SimpleNamespace(start=1, end=4)])
    card, checker = FakeCard({P: sector(b"zero"), P + 1: sector(b"x")}), FakeChecker()
    rows = cache_states.explore(card, checker, pieces, mapping, TEXTS, {1: "extreme"})
    assert [row["epoch"] for row in rows if row["torn"] == "-"] == [0, 0] + [1] * 4
    # The second epoch's states all start from the first epoch's write.
    second = checker.states[3:7]
    assert {state[P] for state in second} == {sector(b"one"), sector(b"two")}
    assert {state[P + 1] for state in second} == {sector(b"x"), sector(b"y")}
    # The card ends as the whole log leaves it.
    assert card.sectors == {P: sector(b"two"), P + 1: sector(b"y")}


def test_a_planner_run_is_bad_where_tryboot_is_neither_absent_nor_whole():
    # Run 1 writes tryboot.txt, run 2 removes it; config.txt stays "zero".
    base = {P: sector(b"zero"), P + 2: sector(b"")}
    card, checker = FakeCard(base), FakeChecker()
    writes = [(1, P + 2, sector(b"tri")), (2, P + 2, sector(b"trial"))]
    context = [None, (0, 1, 1), (0, 1, 1)]
    rows = cache_states.epoch_states(0, writes, card, checker, "prefix", context, {0: b"zero", 1: b"zero"},
                                     {1: "tryboot-write"}, 12, 4096, random.Random(0),
                                     {0: "missing", 1: b"trial"})
    verdicts = {row["state"]: (row["tryboot"], row["bad"]) for row in rows if row["torn"] == "-"}
    assert verdicts == {"00": ("absent", "ok"), "10": ("torn", "BAD"), "01": ("tryboot.1", "ok"),
                        "11": ("tryboot.1", "ok")}
    assert card.sectors == base
