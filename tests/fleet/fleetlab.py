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
  fleetlab.py day [YYYY-MM-DD]   the proof CI runs on that date (default:
                                 today, UTC): one line,
                                 "CONTROLLER RELEASE BOARD"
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


# The rotation repeats after this many days, having run every cell once.
CYCLE_DAYS = len(matrix())


def day_number(date):
    """Days since 1970-01-01 of a datetime.date."""
    return (date - datetime.date(1970, 1, 1)).days


def day_proofs(date):
    """The proof CI runs on date: a list of one (controller, release,
    [board]). The controllers take turns day by day; each goes through its
    cells of the matrix in matrix() order, one every other day, so that any
    CYCLE_DAYS consecutive days run every cell once."""
    n = day_number(date)
    controller = CONTROLLERS[n % len(CONTROLLERS)]
    cells = [(r, b) for (c, r, b) in matrix() if c == controller]
    release, board = cells[(n // len(CONTROLLERS)) % len(cells)]
    return [(controller, release, [board])]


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
