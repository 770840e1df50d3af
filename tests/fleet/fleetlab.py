#!/usr/bin/env python3
"""fleetlab.py: the fleet lab's logic that is not shell: which cells a run
covers, what a controller's output may not hold, and the recaps of a proof.

A cell is one controller (Ansible core 2.14: Debian 12's ansible; 2.19:
Debian 13's ansible-core) driving one board (pi3, pi2, pi0) that runs one
Debian release (bookworm: Debian 12, kernel 6.1; trixie: Debian 13, kernel
6.12). tests/fleet/prove.sh proves one controller over boards of one
release; the scripts choose its runs with this module:

  fleetlab.py matrix             every cell, one "CONTROLLER RELEASE BOARD" a line
  fleetlab.py proofs [BOARDS]    the whole matrix as proofs, one a line:
                                 "CONTROLLER RELEASE BOARD[,BOARD...]", only
                                 the boards of the comma-separated BOARDS
  fleetlab.py day [YYYY-MM-DD]   the cells CI runs on that date (default:
                                 today, UTC), one proof a line:
                                 "CONTROLLER RELEASE BOARD[,BOARD...]"
  fleetlab.py warnings LOG...    the lines of a controller's output that
                                 warn; exit status 1 when there are any
  fleetlab.py recaps WORK...     each step's recap per board of the proofs
                                 whose work directories are given

Needs Python 3 only.
"""

import datetime
import pathlib
import re
import sys

CONTROLLERS = ("2.14", "2.19")
RELEASES = ("bookworm", "trixie")
BOARDS = ("pi3", "pi2", "pi0")

# The boards that take longest (the Pi 2 and the Zero) take turns with each
# other; the Pi 3 runs every day, so every day's two proofs together take
# about as long.
FAST_BOARD = "pi3"
SLOW_BOARDS = ("pi0", "pi2")

# The rotation repeats after this many days, having run every cell.
CYCLE_DAYS = 8

# Boards that cannot run a release here: the Debian mirror these machines
# reach answers 404 for Debian 13's armel kernel (linux-image-6.12.*-rpi) and
# libc6, so no Debian 13 root can be built for the Zero.
UNAVAILABLE = {("trixie", "pi0")}


def matrix():
    """Every cell that can run here: (controller, release, board)."""
    return [
        (c, r, b)
        for c in CONTROLLERS
        for r in RELEASES
        for b in BOARDS
        if (r, b) not in UNAVAILABLE
    ]


def proofs(boards=BOARDS):
    """The whole matrix as proofs, one per controller and release, over the
    given boards: a list of (controller, release, [board])."""
    result = []
    for c in CONTROLLERS:
        for r in RELEASES:
            cells = [b for (cc, rr, b) in matrix() if (cc, rr) == (c, r) and b in boards]
            if cells:
                result.append((c, r, cells))
    return result


def day_number(date):
    """Days since 1970-01-01 of a datetime.date."""
    return (date - datetime.date(1970, 1, 1)).days


def day_proofs(date):
    """The two proofs CI runs on date: a list of (controller, release,
    [board]). Both controllers and both releases run every day: on one day
    2.14 drives bookworm boards and 2.19 trixie ones, on the next 2.14
    trixie and 2.19 bookworm. One proof takes the Pi 3, the other a slow
    board; which proof takes the Pi 3 changes every two days, and which slow
    board every four, so that eight days run all twelve cells."""
    n = day_number(date)
    if n % 2 == 0:
        pairs = [("2.14", "bookworm"), ("2.19", "trixie")]
    else:
        pairs = [("2.14", "trixie"), ("2.19", "bookworm")]
    slow = SLOW_BOARDS[(n // 4) % 2]
    boards = [FAST_BOARD, slow] if (n // 2) % 2 == 0 else [slow, FAST_BOARD]
    # A slow board that cannot run its pair's release gives way to the other.
    boards = [
        next(s for s in SLOW_BOARDS if (r, s) not in UNAVAILABLE)
        if b != FAST_BOARD and (r, b) in UNAVAILABLE
        else b
        for (_, r), b in zip(pairs, boards)
    ]
    return [(c, r, [b]) for (c, r), b in zip(pairs, boards)]


# A controller's output that warns: Ansible's own prefixes, at the start of a
# line (the default callback and the display both put them there).
WARNING_RE = re.compile(r"^\[(DEPRECATION WARNING|WARNING)\]")


def warnings(text):
    """The lines of a controller's output that are warnings or deprecation
    warnings, with their line numbers: [(number, line)]."""
    return [
        (number, line)
        for number, line in enumerate(text.splitlines(), 1)
        if WARNING_RE.match(line)
    ]


# A recap line: "pi3                        : ok=12   changed=3    unreachable=0 ..."
RECAP_RE = re.compile(r"^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$")
RECAP_FIELDS = ("ok", "changed", "failed", "unreachable")


def parse_recap(text):
    """The PLAY RECAP lines of a playbook run: {host: {field: count}}."""
    hosts = {}
    for line in text.splitlines():
        match = RECAP_RE.match(line.strip())
        if match:
            counts = dict(pair.split("=") for pair in match.group(2).split())
            hosts[match.group(1)] = {k: int(v) for k, v in counts.items()}
    return hosts


def read_cell(work):
    """What a proof's work directory says about its cell: the "cell" file
    prove.sh writes (KEY VALUE lines: controller, release, boards, status)."""
    cell = {}
    path = pathlib.Path(work) / "cell"
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        cell[key] = value
    return cell


def recap_table(work):
    """Lines showing each step's recap per board of the proof in work, the
    steps in the order they ran (the .recap files' times)."""
    work = pathlib.Path(work)
    cell = read_cell(work)
    boards = cell.get("boards", "").split(",")
    status = cell.get("status", "?")
    verdict = {"0": "pass", "1": "FAIL", "77": "skipped"}.get(status, f"status {status}")
    lines = []
    recaps = sorted(work.glob("*.recap"), key=lambda p: p.stat().st_mtime)
    for board in boards:
        lines.append(f"cell {cell.get('controller')} x {cell.get('release')} x {board}: {verdict}")
        for path in recaps:
            counts = parse_recap(path.read_text()).get(board)
            shown = (
                " ".join(f"{f}={counts.get(f, 0)}" for f in RECAP_FIELDS)
                if counts is not None
                else "no recap"
            )
            lines.append(f"    {path.stem:<20} {shown}")
    return lines


def main(argv):
    if len(argv) >= 1 and argv[0] == "matrix" and len(argv) == 1:
        for cell in matrix():
            print(" ".join(cell))
        return 0
    if len(argv) in (1, 2) and argv[0] == "proofs":
        boards = argv[1].split(",") if len(argv) == 2 else BOARDS
        for controller, release, cells in proofs(boards):
            print(controller, release, ",".join(cells))
        return 0
    if len(argv) in (1, 2) and argv[0] == "day":
        date = (
            datetime.date.fromisoformat(argv[1])
            if len(argv) == 2
            else datetime.datetime.now(datetime.timezone.utc).date()
        )
        for controller, release, boards in day_proofs(date):
            print(controller, release, ",".join(boards))
        return 0
    if len(argv) >= 2 and argv[0] == "warnings":
        found = False
        for log in argv[1:]:
            for number, line in warnings(pathlib.Path(log).read_text(errors="replace")):
                print(f"{log}:{number}: {line}")
                found = True
        return 1 if found else 0
    if len(argv) >= 2 and argv[0] == "recaps":
        for work in argv[1:]:
            for line in recap_table(work):
                print(line)
        return 0
    print(__doc__.split("\n\n")[2], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
