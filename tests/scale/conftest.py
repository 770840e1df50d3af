"""The scale lab's tests: a run whose every test skipped (no root, no
namespaces, no overlayfs, no root build tools) ends with exit status 77,
which CTest reports as skipped."""

_outcomes = {"passed": 0, "failed": 0, "skipped": 0}


def pytest_runtest_logreport(report):
    if report.when == "call" or report.outcome != "passed":
        _outcomes[report.outcome] = _outcomes.get(report.outcome, 0) + 1


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _outcomes["skipped"] and not _outcomes["passed"] and not _outcomes["failed"]:
        session.exitstatus = 77


def pytest_addoption(parser):
    parser.addoption("--scale-boards", type=int, default=20,
                     help="boards of the run with sick boards (test_failures.py)")
