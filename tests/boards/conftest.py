"""The board lab's pytest options and its set-up.

The lab's tests (test_scenarios.py, test_explore.py, test_power_cuts.py)
run only when given a board and a package:

    pytest tests/boards/test_scenarios.py --board pi3 --package PACKAGE.deb [--release trixie] ...

Without them they skip; a run of them that skips every test (no root, no
QEMU) ends with exit status 77, which CTest reports as skipped. The
protocol's own tests (test_lab.py) need none of this.
"""

import os
import signal
import tempfile
import time

import pytest

import lab


def pytest_addoption(parser):
    group = parser.getgroup("board lab")
    group.addoption("--board", help="the emulated board: pi3, pi2, pi0 or pi4 (boards.sh)")
    group.addoption("--package", help="the bootclock .deb the board runs")
    group.addoption("--release", default=None, help="bookworm (kernel 6.1) or trixie (kernel 6.12)")
    group.addoption("--card", default="rpios-upgraded", help="the card of the lab (cards.sh)")
    group.addoption("--work", default=None, help="the work directory (default: a new one under /tmp)")
    group.addoption("--pairs", type=int, default=0, help="scenarios: pairs of runs at once")
    group.addoption("--next-boots", default="kinds", choices=("kinds", "temporary", "all", "none"),
                    help="explorer: the states the next boots start from")
    group.addoption("--kinds", type=int, default=None, help="explorer: next boots from N kinds of state at most")
    group.addoption("--epochs", action="store_true",
                    help="explorer: trace the logged boot's kernel and map the trace onto the log (epochs.py)")
    group.addoption("--cache-samples", type=int, default=4096,
                    help="explorer with --epochs: the subsets tried of an epoch of more than 12 writes")
    group.addoption("--seed", default=None, help="explorer, power cuts: the seed (default: the time)")
    group.addoption("--cuts", type=int, default=20, help="power cuts: how many")
    group.addoption("--first-cut", type=int, default=1, help="power cuts: the number of the first")
    group.addoption("--max-delay", type=int, default=3000, help="power cuts: the longest delay, in ms")


class LabRun:
    """What a lab test of one board and card has: options, board_type (BoardType),
    board (lab.Board), work directory, seed."""

    def __init__(self, config, prefix):
        option = config.getoption
        try:
            self.board_type = lab.BoardType.select(option("board"), option("release"))
        except ValueError as e:
            pytest.exit(str(e), returncode=2)
        self.card = option("card")
        if self.card not in lab.card_names():
            pytest.exit(f"unknown card: {self.card} ({' '.join(lab.card_names())})", returncode=2)
        reason = lab.requirement(self.board_type)
        if reason:
            pytest.skip(reason)
        package = option("package")
        if not os.path.isfile(package):
            pytest.exit(f"no package {package}: build it first (scripts/ci-boards.sh does)", returncode=1)
        self.deb = os.path.realpath(package)
        work = option("work") or tempfile.mkdtemp(prefix=f"bootclock-{prefix}{self.board_type.tag}.", dir="/tmp")
        os.makedirs(work, exist_ok=True)
        self.work = os.path.realpath(work)
        self.seed = option("seed") or str(int(time.time()))
        self.option = option
        self.board = None
        # Why the run cannot go on (a boot that never started): later steps
        # fail with it.
        self.stopped = None
        # Every failed check of the run's tests.
        self.failures = []
        # The run's last lines, printed after its tests (its figures).
        self.summary = []

    def start(self):
        self.board = lab.Board(self.board_type, lab.prepare(self.board_type), self.deb, self.work)
        return self.board

    def checks(self):
        return lab.Checks(self.failures)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def go_on(self):
        if self.stopped:
            pytest.fail(f"not run: {self.stopped}", pytrace=False)

    def close(self):
        if self.board is not None:
            self.board.kill()


def lab_run(request, prefix):
    if not request.config.getoption("board") or not request.config.getoption("package"):
        pytest.skip("a test of the board lab: give it --board and --package (tests/boards/CMakeLists.txt does)")
    if request.config.getoption("capture") == "no":
        print(flush=True)
    # A run ended from outside (CTest's timeout, a kill) still pulls the
    # plug on its board: the signal stops pytest as an interrupt would, and
    # the finalizers run.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    run = LabRun(request.config, prefix)
    request.addfinalizer(run.close)
    _runs.append(run)
    return run


_runs = []


@pytest.fixture(autouse=True)
def _fresh_line(request):
    # With -s the lines a test prints follow its name on pytest's line:
    # each test's own lines begin on a line of their own.
    if request.config.getoption("capture") == "no" and request.config.getoption("board"):
        print(flush=True)


def pytest_terminal_summary(terminalreporter):
    for run in _runs:
        for line in run.summary:
            terminalreporter.write_line(line)


_outcomes = {"passed": 0, "failed": 0, "skipped": 0}


def pytest_runtest_logreport(report):
    if report.when == "call" or report.outcome != "passed":
        _outcomes[report.outcome] = _outcomes.get(report.outcome, 0) + 1


def pytest_sessionfinish(session, exitstatus):
    # A lab run whose every test skipped (no root, no QEMU) is a skipped
    # test for CTest.
    if (session.config.getoption("board") and exitstatus == 0 and _outcomes["skipped"]
            and not _outcomes["passed"] and not _outcomes["failed"]):
        session.exitstatus = 77
