#!/usr/bin/env python3
"""fleetlab.py: the fleet lab's logic that is not shell: which cells a run
covers, what a controller's output may not hold, and the recaps of a proof.

A cell is one controller (Ansible core 2.14: Debian 12's ansible; 2.19:
Debian 13's ansible-core; 2.22: Debian unstable's, with Python 3.14; the
last two in their tools roots, tests/toolroot) driving one board (pi3, pi2,
pi0) that runs one
Debian release (bookworm: Debian 12, kernel 6.1; trixie: Debian 13, kernel
6.12). The proof (tests/fleet/proof/proof.py, run with pytest) proves one
controller over boards of one release; the scripts choose its runs with
this module (CI's proof of a day: day_proofs, which scripts/lab picks
calls), and the proof reads its playbook runs' results with it:

  fleetlab.py matrix             every cell, one "CONTROLLER RELEASE BOARD" a line
  fleetlab.py proofs [BOARDS]    the whole matrix as proofs, one a line:
                                 "CONTROLLER RELEASE BOARD[,BOARD...]", only
                                 the boards of the comma-separated BOARDS
  fleetlab.py warnings LOG...    the lines of a controller's output that
                                 warn; exit status 1 when there are any
  fleetlab.py recaps WORK...     each playbook run's counts per board of the
                                 proofs whose work directories are given
                                 (read from the runs' NAME.json)

Needs Python 3 only.
"""

import datetime
import json
import pathlib
import re
import sys

CONTROLLERS = ("2.14", "2.19", "2.22")
# The Debian release of the tools root each controller but this machine's
# own runs in (tests/toolroot/run.sh RELEASE).
CONTROLLER_ROOTS = {"2.19": "trixie", "2.22": "sid"}
RELEASES = ("bookworm", "trixie")
BOARDS = ("pi3", "pi2", "pi0")

# Boards that cannot run a release here: the Debian mirror these machines
# reach answers 404 for Debian 13's armel kernel (linux-image-6.12.*-rpi) and
# libc6, so no Debian 13 root can be built for the Zero.
UNAVAILABLE = {("trixie", "pi0")}



# The lab's JSON callback (lab_json), which writes each run's results.
CALLBACKS = pathlib.Path(__file__).resolve().parent / "callback_plugins"


def ansible_cfg(work, forks, callbacks, defaults=False):
    """The labs' ansible.cfg over their boards: no host key checks, the
    CALLBACKS beside the default output, pipelining, and Ansible's local
    files, control sockets and collections in WORK. With defaults, only what
    reaches the boards and records the results (no host key checks, forks,
    the callbacks, the collections): Ansible's own settings for the rest,
    pipelining off among them."""
    if defaults:
        return ("[defaults]\n"
                "host_key_checking = False\n"
                f"forks = {forks}\n"
                f"collections_path = {work}/collections\n"
                f"callback_plugins = {CALLBACKS}\n"
                f"callbacks_enabled = {', '.join(callbacks)}\n")
    return ("[defaults]\n"
            "host_key_checking = False\n"
            "retry_files_enabled = False\n"
            "nocolor = True\n"
            "timeout = 60\n"
            f"forks = {forks}\n"
            f"local_tmp = {work}/ansible-local\n"
            f"collections_path = {work}/collections\n"
            f"callback_plugins = {CALLBACKS}\n"
            f"callbacks_enabled = {', '.join(callbacks)}\n"
            "\n"
            "[ssh_connection]\n"
            "pipelining = True\n"
            f"control_path_dir = {work}/ansible-cp\n")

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
    cells of the matrix in matrix() order, one on every len(CONTROLLERS)th
    day, so that any CYCLE_DAYS consecutive days run every cell once."""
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


# --- playbook results --------------------------------------------------------
# Every playbook run of the proof writes NAME.json through the lab's callback
# (callback_plugins/lab_json.py): each task's result per host and the
# per-host counts Ansible shows in its recap.

COUNT_FIELDS = ("ok", "changed", "failed", "unreachable")


def read_results(path):
    """The JSON a playbook run left in path."""
    return json.loads(pathlib.Path(path).read_text())


def host_counts(results):
    """Each host's counts of a playbook run: {host: {field: count}}, the
    fields named as in the recap (Ansible's "failures" is "failed")."""
    return {
        host: {("failed" if field == "failures" else field): count for field, count in counts.items()}
        for host, counts in results.get("stats", {}).items()
    }


def count_mismatches(counts, expected):
    """The expected counts that a host's counts (or None, no counts at all)
    do not meet: expected maps a field to a number or to ">0". Returns
    ["FIELD=FOUND, expected WANTED", ...]."""
    counts = counts or {}
    wrong = []
    for field, wanted in expected.items():
        found = counts.get(field)
        if wanted == ">0":
            good = found is not None and found > 0
        else:
            good = found == wanted
        if not good:
            shown = "none" if found is None else found
            relation = "" if wanted == ">0" else "="
            wrong.append(f"{field}={shown}, expected {field}{relation}{wanted}")
    return wrong


def show_counts(counts):
    """A host's counts as the recap shows them, or "no recap"."""
    if counts is None:
        return "no recap"
    return " ".join(f"{field}={counts.get(field, 0)}" for field in COUNT_FIELDS)


def task_results(results, name):
    """The results per host of the tasks called name (a role's task is
    named "ROLE : NAME"; a later task of that name wins, unless it was
    skipped): {host: result}."""
    found = {}
    for play in results.get("plays", []):
        for task in play.get("tasks", []):
            full = task["task"]["name"]
            if full == name or full.endswith(" : " + name):
                for host, result in task["hosts"].items():
                    if host not in found or result.get("status") != "skipped":
                        found[host] = result
    return found


def failed_results(results, host):
    """The results of the tasks that failed on host: [(task name, result)]."""
    return [
        (task["task"]["name"], task["hosts"][host])
        for play in results.get("plays", [])
        for task in play.get("tasks", [])
        if task["hosts"].get(host, {}).get("status") == "failed"
    ]


# The role's task whose result holds the change to config.txt a check or
# diff run shows.
DIFF_TASK = "Run bootclock"


def shown_diff(results, host, task=DIFF_TASK):
    """The texts of the diff the task showed for host: (before, after), or
    None when it showed none. A module's diff is one mapping or a list of
    them (the copy action's); the one with both texts counts."""
    result = task_results(results, task).get(host)
    if result is None or result.get("status") != "changed":
        return None
    diff = result.get("diff")
    for entry in diff if isinstance(diff, list) else [diff]:
        if isinstance(entry, dict) and isinstance(entry.get("before"), str) and isinstance(entry.get("after"), str):
            return entry["before"], entry["after"]
    return None


class Checks:
    """The checks of one proof step: each prints an "ok:" or "FAIL:" line;
    the failed ones, with what was found, make the step's verdict."""

    def __init__(self, say=print):
        self.say = say
        self.passed = []
        self.failed = []

    def check(self, what, good, detail=""):
        """Record one check; detail says what was found when it failed."""
        if good:
            self.passed.append(what)
            self.say(f"ok: {what}")
        else:
            self.failed.append(f"{what}{': ' + detail if detail else ''}")
            self.say(f"FAIL: {what}")
            for line in detail.splitlines():
                self.say(f"    {line}")
        return bool(good)

    def equal(self, what, expected, found):
        return self.check(what, expected == found, f"expected {expected!r}, found {found!r}")

    def verdict(self):
        """None when every check passed, else the message listing the
        failed checks."""
        if not self.failed:
            return None
        lines = [f"{len(self.failed)} of {len(self.failed) + len(self.passed)} check(s) failed:"]
        lines += [f"FAIL: {failure}" for failure in self.failed]
        return "\n".join(lines)


def read_cell(work):
    """What a proof's work directory says about its cell: the "cell" file
    the proof writes (KEY VALUE lines: controller, release, boards, status)."""
    cell = {}
    path = pathlib.Path(work) / "cell"
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        cell[key] = value
    return cell


def recap_table(work):
    """Lines showing each playbook run's counts per board of the proof in
    work, the runs in the order they ran (their NAME.json files' times)."""
    work = pathlib.Path(work)
    cell = read_cell(work)
    boards = cell.get("boards", "").split(",")
    status = cell.get("status", "?")
    verdict = {"0": "pass", "1": "FAIL", "77": "skipped"}.get(status, f"status {status}")
    lines = []
    # A run's results are an object with its stats; other JSON files of
    # the work directory (the report's rows, a list) are no run's.
    found = [(path.stem, read_results(path))
             for path in sorted(work.glob("*.json"), key=lambda p: p.stat().st_mtime)]
    runs = [(name, host_counts(results)) for name, results in found
            if isinstance(results, dict) and "stats" in results]
    for board in boards:
        lines.append(f"cell {cell.get('controller')} x {cell.get('release')} x {board}: {verdict}")
        for name, counts in runs:
            lines.append(f"    {name:<20} {show_counts(counts.get(board))}")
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
