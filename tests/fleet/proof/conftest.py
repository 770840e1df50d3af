"""The fleet lab's options and its one lab per session, for the proof
(proof.py) and the power cuts (cuts.py, which alone reads --cuts and
--seed).

The proof's exit status: pytest's (0 every step passed, 1 a step failed), or
77 when the lab cannot run on this machine (not root, a tool missing): every
step is then skipped with the reason.
"""

import pathlib

import pytest

import proof_lab

STATUS_CANNOT_RUN = 77


def pytest_addoption(parser):
    group = parser.getgroup("fleet proof")
    group.addoption("--controller", choices=proof_lab.fleetlab.CONTROLLERS, default="2.14",
                    help="Ansible core 2.14 (this Debian 12 machine's ansible), 2.19 (Debian 13's "
                         "ansible-core) or 2.22 (Debian unstable's), the last two through "
                         "tests/toolroot/run.sh; default 2.14")
    group.addoption("--release", choices=("bookworm", "trixie"), default="bookworm",
                    help="the boards' Debian release; default bookworm")
    group.addoption("--boards", default="pi3,pi2,pi0",
                    help="the boards, comma-separated (pi3, pi2, pi0); default pi3,pi2,pi0")
    group.addoption("--packages", default=str(proof_lab.REPO / "build" / "packages"),
                    help="the directory of bootclock_VERSION_ARCH.deb (and the collection); "
                         "default build/packages")
    group.addoption("--collection", default="",
                    help="the collection's tarball; default the newest bootclock-rpi-*.tar.gz in --packages")
    group.addoption("--work", default=str(proof_lab.REPO / "build" / "fleet"),
                    help="the proof's work directory; default build/fleet")
    group.addoption("--port", type=int, default=22230,
                    help="the first loopback port tried for the boards' SSH; two proofs at once take "
                         "ports apart; default 22230")
    group = parser.getgroup("power cuts (cuts.py)")
    group.addoption("--cuts", type=int, default=40,
                    help="how many power cuts, spread over the phases of a run and the boards; default 40")
    group.addoption("--seed", type=int, default=None,
                    help="the seed of the cuts' schedule (their phases, boards and delays); default one drawn "
                         "and printed")
    group.addoption("--lane", default="1/1",
                    help="I/N: run lane I of N labs side by side (each with its own --work and --port): of "
                         "each board's cuts in the schedule, every N-th from the I-th; default 1/1, all")


def _lab_of(config):
    option = config.option
    boards = [board for board in option.boards.split(",") if board]
    if not boards:
        raise pytest.UsageError("--boards names no board")
    return proof_lab.Lab(option.controller, option.release, boards, option.packages, option.collection,
                         pathlib.Path(option.work), option.port)


@pytest.fixture(scope="session")
def lab(request):
    """The proof's lab: its work directory made afresh; every board's plug
    pulled at the end of the session. Skips every step, saying why, when the
    lab cannot run here."""
    config = request.config
    found = _lab_of(config)
    reason = found.cannot_run()
    if reason:
        config._fleet_status = STATUS_CANNOT_RUN
        pytest.skip(reason)
    found.prepare_work()
    config._fleet_lab = found
    yield found
    found.pull_plugs()


def pytest_sessionfinish(session, exitstatus):
    config = session.config
    if getattr(config, "_fleet_status", None) == STATUS_CANNOT_RUN:
        session.exitstatus = STATUS_CANNOT_RUN
        return
    found = getattr(config, "_fleet_lab", None)
    if found is not None:
        found.finish(0 if exitstatus == 0 else 1)


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    found = getattr(config, "_fleet_lab", None)
    if found is None or not found.times.exists():
        return
    terminalreporter.section("times (seconds; boots: from power-on to the first SSH answer)")
    rows = [line.split("\t") for line in found.times.read_text().splitlines()]
    width = max(len(row[0]) for row in rows)
    for row in rows:
        terminalreporter.write_line(f"{row[0]:<{width}}  {row[1]:<6} {row[2]:>7}")
    terminalreporter.write_line(f"the runs' output, results and cards: {found.work}")
    cuts = found.work / "cuts.md"
    if cuts.is_file():
        terminalreporter.section("power cuts")
        for line in cuts.read_text().splitlines():
            terminalreporter.write_line(line)
