"""The example playbook over a fleet of simulated boards of which some are
sick (simboards.SICKNESSES): five that do not answer, two whose boot
partition will not remount read-write, one whose boot partition is full, one
whose config.txt is not UTF-8. Each sick board must fail with a message
naming its cause while all the others complete; the recap must add up; no
config.txt may be lost or half-written; the report (ansible/report.yml)
then shows each board as it is, one aligned line each and as JSON; and once
the sick boards are mended a rerun changes them only, and a run after it
nothing.

The number of boards is --scale-boards (20; scripts/scale-long.sh runs 50).
Needs root, namespaces, overlayfs, loop devices, ansible-playbook and the
packages (build/packages: the amd64 package and the collection).
"""

import json
import pathlib
import re
import shutil
import sys

import pytest

SCALE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(SCALE), str(SCALE.parent / "model"), str(SCALE.parent / "fleet")]
import bootclock_model  # noqa: E402
import fleetlab  # noqa: E402
import simboards  # noqa: E402

REPO = simboards.REPO
SICK = {"unreachable": 5, "remount": 2, "full": 1, "non-utf8": 1}
FIRST_PORT = 24700
RECAP_LINE = re.compile(r"^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$")


def cannot_run():
    reason = simboards.cannot_run()
    if reason:
        return reason
    if not pathlib.Path("/dev/loop-control").exists():
        return "no loop devices (/dev/loop-control) for the write-protected boot partitions"
    if shutil.which("ansible-playbook") is None:
        return "ansible-playbook is not installed"
    if shutil.which("mkfs.ext2") is None:
        return "mkfs.ext2 (e2fsprogs) is not installed"
    return None


REASON = cannot_run()
pytestmark = pytest.mark.skipif(REASON is not None, reason=f"sick simulated boards: {REASON}")


def recap(log):
    """The PLAY RECAP of a playbook's output: {host: {field: count}}."""
    counts = {}
    lines = log.splitlines()
    if "PLAY RECAP" not in log:
        return counts
    start = next(i for i, line in enumerate(lines) if line.startswith("PLAY RECAP"))
    for line in lines[start + 1:]:
        match = RECAP_LINE.match(line.strip())
        if match:
            counts[match.group(1)] = {k: int(v) for k, v in (w.split("=") for w in match.group(2).split())}
    return counts


def failure_messages(results, host):
    """The messages of a host's failed or unreachable results."""
    found = []
    for play in results["plays"]:
        for task in play["tasks"]:
            result = task["hosts"].get(host)
            if result and result["status"] in ("failed", "unreachable"):
                found.append(f"{task['task']['name']}: {result.get('msg', '')} {result.get('stdout', '')}")
    return found


@pytest.fixture(scope="module")
def fleet(request, tmp_path_factory):
    packages_dir = REPO / "build" / "packages"
    debs = sorted(packages_dir.glob("bootclock_*_amd64.deb"))
    collections = sorted(packages_dir.glob("bootclock-rpi-*.tar.gz"))
    assert debs and collections, f"no amd64 package or collection in {packages_dir} (cmake --workflow --preset " \
                                 "package-amd64, package-collection)"
    count = request.config.getoption("--scale-boards")
    work = tmp_path_factory.mktemp("sick")
    packages = work / "packages"
    packages.mkdir()
    shutil.copy(debs[-1], packages)
    lab = simboards.Lab(work / "work")
    sick = simboards.sick_boards(count, SICK)
    boards = lab.up(count, first_port=FIRST_PORT, packages=packages, sick=sick)
    try:
        lab.prepare_ansible(collections[-1], forks=10)
        yield lab, [b["name"] for b in boards], sick
    finally:
        assert lab.down() == []


def configs(lab, names):
    """Each running board's config.txt, as bytes."""
    return {name: lab.path(name, "/boot/firmware/config.txt").read_bytes() for name in names}


REPORT = REPO / "ansible" / "report.yml"
REPORT_COLUMNS = ["board", "profile", "single core", "lotto", "block written", "package", "reboot pending"]


def report(lab, name):
    """The report playbook over the boards: (its JSON rows by board, its
    table's lines as printed)."""
    out = lab.work / f"{name}-report.json"
    status, results = lab.playbook(name, "-e", f"bootclock_report_file={out}", playbook=REPORT)
    log = (lab.work / f"{name}.log").read_text()
    assert results, f"no results: see {lab.work}/{name}.log"
    assert fleetlab.warnings(log) == []
    printed = fleetlab.task_results(results, "Print the report")
    assert len(printed) == 1, printed
    lines = next(iter(printed.values()))["msg"]
    rows = {row["board"]: row for row in json.loads(out.read_text())}
    return rows, lines


def check_table(lines, rows):
    """A header, one line per board in the inventory's order, the columns
    aligned: each cell of a line starts where its header does."""
    header, body = lines[0], lines[1:-1]
    starts = [header.index(column) for column in REPORT_COLUMNS]
    assert starts == sorted(starts)
    assert [line.split()[0] for line in body] == list(rows)
    for line, row in zip(body, rows.values()):
        if not row["answered"]:
            assert line.split(None, 1)[1] == row["error"].strip(), line
            continue
        for start in starts[1:]:
            assert line[start - 2:start] == "  " and line[start] != " ", (line, header)
    assert lines[-1].startswith(f"({sum(row['answered'] for row in rows.values())} of {len(rows)} boards answered")


def masked(data):
    return bootclock_model.mask(data.decode("utf-8"))


def test_sick_boards_fail_naming_their_cause_the_others_complete_and_a_rerun_converges(fleet):
    lab, names, sick = fleet
    healthy = [name for name in names if name not in sick]
    running = [name for name in names if sick.get(name) != "unreachable"]
    before = configs(lab, running)

    status, results = lab.playbook("sick")
    log = (lab.work / "sick.log").read_text()
    assert results, f"no results: see {lab.work}/sick.log"
    assert status != 0, "a run with failed and unreachable boards must not exit 0"
    counts = fleetlab.host_counts(results)

    # The recap: a line for every board, the same counts as the results,
    # each board in exactly one of: completed, failed, unreachable.
    shown = recap(log)
    assert sorted(shown) == sorted(names)
    for name in names:
        assert shown[name]["ok"] == counts[name]["ok"] and shown[name]["changed"] == counts[name]["changed"]
        assert shown[name]["failed"] == counts[name]["failed"], name
        assert shown[name]["unreachable"] == counts[name]["unreachable"], name
    completed = [n for n in names if counts[n]["failed"] == 0 and counts[n]["unreachable"] == 0]
    failed = [n for n in names if counts[n]["failed"] == 1 and counts[n]["unreachable"] == 0]
    unreachable = [n for n in names if counts[n]["unreachable"] == 1 and counts[n]["failed"] == 0]
    assert sorted(completed + failed + unreachable) == sorted(names)
    assert sorted(completed) == sorted(healthy)
    assert sorted(unreachable) == sorted(n for n, kind in sick.items() if kind == "unreachable")
    assert sorted(failed) == sorted(n for n, kind in sick.items() if kind != "unreachable")
    for name in completed:
        assert counts[name]["changed"] > 0, name

    # Each sick board's failure names its cause.
    for name, kind in sick.items():
        messages = failure_messages(results, name)
        assert len(messages) == 1, f"{name}: {messages}"
        assert simboards.SICKNESSES[kind] in messages[0], f"{name} ({kind}): {messages[0]}"

    # No config.txt lost or half-written: a sick board's is as it was, every
    # healthy board's is the same complete text (but for its timestamps).
    after = configs(lab, running)
    for name in running:
        if name in sick:
            assert after[name] == before[name], name
    reference = masked(after[healthy[0]])
    assert "#UC8776832" in reference
    for name in healthy:
        assert masked(after[name]) == reference, name

    # The report: what each board holds, as the board says; the boards that
    # failed or did not answer say so.
    rows, lines = report(lab, "report-sick")
    assert sorted(rows) == sorted(names)
    check_table(lines, rows)
    for name in names:
        row = rows[name]
        if sick.get(name) == "unreachable":
            assert (row["answered"], row["error"], row["profile"]) == (False, "did not answer", None), row
        elif sick.get(name) == "non-utf8":
            assert row["answered"] is False and "UTF-8" in row["error"] and row["profile"] is None, row
        elif name in sick:
            assert (row["profile"], row["timestamp"], row["reboot_pending"]) == ("none", None, False), row
        else:
            assert row["answered"] and row["profile"] == "standard" and row["singlecore"] is False, row
            assert row["lotto"] is False and row["version"] and row["reboot_pending"] is True, row
            stamp = re.search(r"#UC8776832\n#(\d{14})\n", after[name].decode()).group(1)
            assert row["timestamp"] == stamp, row

    # Mended, the sick boards change on the rerun and the others do not.
    for name in sick:
        lab.mend(name)
    for run, changed_on in (("mended", set(sick)), ("again", set())):
        status, results = lab.playbook(run)
        assert status == 0 and results, f"{run}: exit status {status}, see {lab.work}/{run}.log"
        assert fleetlab.warnings((lab.work / f"{run}.log").read_text()) == []
        counts = fleetlab.host_counts(results)
        assert sorted(counts) == sorted(names)
        for name in names:
            assert counts[name]["failed"] == 0 and counts[name]["unreachable"] == 0, name
            assert (counts[name]["changed"] > 0) == (name in changed_on), f"{run}: {name} changed={counts[name]['changed']}"
    after = configs(lab, names)
    for name in names:
        assert masked(after[name]) == reference, name
