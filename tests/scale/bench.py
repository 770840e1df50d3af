#!/usr/bin/env python3
"""bench.py: what the example playbook costs over many simulated boards,
against Ansible's own floor, one table per run.

For each number of boards and each forks setting it starts the boards
(simboards.py), installs the collection and times, in this order:

  floor      a play of one ansible.builtin.raw "true" task over the same
             boards with the same forks: what any playbook costs at least
  first      the example playbook: the package installed, the block written
  unchanged  the same again: nothing to do on any board (the reboot the
             first run's changes wait for stood in for: the module's record of
             it removed, simboards.forget_pending_reboots)
  check      --check --diff of a change to the extreme profile
  absent     bootclock_profile=absent: the block removed, then the package

and prints, per run: the wall time, the controller's CPU time per board
(ansible-playbook, its workers and every ssh process of theirs, the
connections' masters included), and for the unchanged run the tasks that ran
and were skipped per board, the SSH logins and sessions per board (counted
from the boards' sshd logs) and the ratio of its wall time to the floor's.
Every run's recap is checked: a run whose counts are not what the run must
give (changed=0 everywhere when unchanged, no failure) is marked in the
table and makes the command exit 1.

  python3 tests/scale/bench.py [--boards 20 50 200] [--forks 10 50] \\
      [--work build/scale-bench] [--packages build/packages] \\
      [--collection build/packages/bootclock-rpi-VERSION.tar.gz] [--json FILE]

Needs what simboards.py needs (root, namespaces, overlayfs) and the
packages; exits 77 without them.
"""

import argparse
import ctypes
import json
import os
import pathlib
import platform
import resource
import signal
import subprocess
import sys
import time

SCALE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(SCALE))
import simboards  # noqa: E402

REPO = simboards.REPO
RUNS = ("floor", "first", "unchanged", "check", "absent")
FLOOR_PLAY = """---
- name: Ansible's own floor
  hosts: raspberries
  gather_facts: false
  tasks:
    - name: Run true
      ansible.builtin.raw: "true"
"""
# What each run's recap must show on every board: (changed at least, changed
# at most). None: no bound. raw always reports changed.
EXPECTED_CHANGED = {"floor": (1, 1), "first": (1, None), "unchanged": (0, 0), "check": (1, None),
                    "absent": (1, None)}
PR_SET_CHILD_SUBREAPER = 36


def run_args(name):
    """The example playbook's further arguments for a run."""
    return {"first": [], "unchanged": [], "check": ["--check", "--diff", "-e", "bootclock_profile=extreme"],
            "absent": ["-e", "bootclock_profile=absent"]}[name]


# --- measuring one command -------------------------------------------------------
def measured(argv, out):
    """Run argv as a child subreaper, so that every process it leaves behind
    (ssh's connection masters, which detach themselves) becomes this
    process's child: once argv has ended they are stopped and reaped, and
    the CPU time of all of them is in this process's children's usage.
    Writes {"status", "cpu"} to out."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    status = subprocess.run(argv, stdin=subprocess.DEVNULL).returncode
    me = str(os.getpid())
    while True:
        children = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
                except OSError:
                    continue
                if stat.rsplit(")", 1)[1].split()[1] == me:
                    children.append(int(entry))
        if not children:
            break
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for _ in children:
            try:
                os.wait()
            except ChildProcessError:
                break
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    pathlib.Path(out).write_text(json.dumps({"status": status, "cpu": usage.ru_utime + usage.ru_stime}) + "\n")
    return 0


# --- the boards' sshd logs ---------------------------------------------------------
def ssh_marks(boards):
    """Each board's sshd log size now: where a run's lines start."""
    return {b["name"]: (pathlib.Path(b["dir"]) / "sshd.log").stat().st_size for b in boards}


def ssh_counts(boards, marks):
    """Logins and sessions per board since the marks: {name: (logins, sessions)}."""
    counts = {}
    for board in boards:
        with (pathlib.Path(board["dir"]) / "sshd.log").open("rb") as log:
            log.seek(marks[board["name"]])
            text = log.read().decode("utf-8", "replace")
        counts[board["name"]] = (text.count("Accepted publickey"), text.count("Starting session"))
    return counts


# --- the results ---------------------------------------------------------------------
def tasks_per_host(results):
    """{host: (tasks that ran, tasks skipped)} from the JSON callback's results."""
    counts = {}
    for play in results["plays"]:
        for task in play["tasks"]:
            for host, result in task["hosts"].items():
                ran, skipped = counts.get(host, (0, 0))
                if result["status"] == "skipped":
                    skipped += 1
                else:
                    ran += 1
                counts[host] = (ran, skipped)
    return counts


def recap_problems(name, results, hosts):
    """What is wrong with a run's recap: a list of findings."""
    if results is None:
        return ["no results"]
    low, high = EXPECTED_CHANGED[name]
    problems = []
    for host in hosts:
        stats = results["stats"].get(host)
        if stats is None:
            problems.append(f"{host}: no recap")
            continue
        if stats["failures"] or stats["unreachable"]:
            problems.append(f"{host}: failed={stats['failures']} unreachable={stats['unreachable']}")
        if stats["changed"] < low or (high is not None and stats["changed"] > high):
            problems.append(f"{host}: changed={stats['changed']}")
    return problems


def one_cell(lab, count, forks, packages, collection, first_port, say, runs=RUNS, config="lab"):
    """The runs over count boards at forks, with the lab's ansible.cfg or
    Ansible's defaults (config): a list of rows (dicts)."""
    boards = lab.up(count, first_port=first_port, packages=packages, say=say)
    rows = []
    try:
        lab.prepare_ansible(collection, forks=forks, defaults=config == "defaults")
        floor = lab.work / "floor.yml"
        floor.write_text(FLOOR_PLAY)
        hosts = [b["name"] for b in boards]
        for name in runs:
            if name == "unchanged":
                # The first run's changes wait for a reboot, which these
                # boards cannot make; without its record a board has nothing
                # to do.
                lab.forget_pending_reboots()
            marks = ssh_marks(boards)
            out = lab.work / f"{name}.measure"
            results_file = lab.work / f"{name}.json"
            results_file.unlink(missing_ok=True)
            argv = ["ansible-playbook", "-i", str(lab.inventory), str(floor if name == "floor" else simboards.PLAYBOOK)]
            if name != "floor":
                argv += ["-e", simboards.ALL_AT_ONCE, *run_args(name)]
            started = time.monotonic()
            with (lab.work / f"{name}.log").open("w") as log:
                subprocess.run([sys.executable, __file__, "measure", str(out), "--", *argv], stdout=log,
                               stderr=subprocess.STDOUT, cwd=lab.work, env=lab.ansible_env(results_file),
                               stdin=subprocess.DEVNULL, check=True)
            wall = time.monotonic() - started
            measure = json.loads(out.read_text())
            results = json.loads(results_file.read_text()) if results_file.is_file() else None
            problems = recap_problems(name, results, hosts)
            if measure["status"] != 0:
                problems.insert(0, f"exit status {measure['status']}")
            row = {"boards": count, "forks": forks, "config": config, "run": name, "wall": wall, "cpu_per_board": measure["cpu"] / count,
                   "problems": problems}
            if results is not None:
                tasks = tasks_per_host(results)
                row["tasks"] = sorted({tasks.get(h, (0, 0)) for h in hosts})
            ssh = ssh_counts(boards, marks)
            row["ssh"] = sorted(set(ssh.values()))
            rows.append(row)
            if say:
                say(f"{count} boards, forks {forks}, {name}: {wall:.1f} s"
                    + (f"; {'; '.join(problems[:5])}" if problems else ""))
    finally:
        left = lab.down(say=say)
        if left:
            raise simboards.LabError("left after down: " + "; ".join(left))
    floor_wall = next(r["wall"] for r in rows if r["run"] == "floor")
    for row in rows:
        row["ratio"] = row["wall"] / floor_wall
    return rows


def machine():
    """The machine's size, for the table's heading."""
    cpus = os.cpu_count()
    model = ""
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    memory = 0
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            memory = int(line.split()[1]) // 1024 // 1024
    ansible = subprocess.run(["ansible", "--version"], capture_output=True, text=True).stdout.split("\n", 1)[0]
    return f"{cpus} CPUs ({model}), {memory} GiB, kernel {platform.release()}, {ansible.strip()}"


def spread(values):
    """A set of per-board figures as text: one value, or low to high."""
    if not values:
        return "-"
    return values[0] if len(values) == 1 else f"{values[0]} to {values[-1]}"


def table(rows):
    """The rows as a Markdown table."""
    lines = ["| boards | forks | ansible.cfg | run | wall s | ×floor | controller CPU s/board | tasks run (skipped) per board "
             "| SSH logins (sessions) per board | recap |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        tasks = spread([f"{ran} ({skipped})" for ran, skipped in row.get("tasks", [])])
        ssh = spread([f"{logins} ({sessions})" for logins, sessions in row["ssh"]])
        recap = "ok" if not row["problems"] else "; ".join(row["problems"][:3]) + (
            f" (+{len(row['problems']) - 3})" if len(row["problems"]) > 3 else "")
        lines.append(f"| {row['boards']} | {row['forks']} | {row.get('config', 'lab')} | {row['run']} | {row['wall']:.1f} | {row['ratio']:.2f} "
                     f"| {row['cpu_per_board']:.2f} | {tasks} | {ssh} | {recap} |")
    return "\n".join(lines)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["measure"]:
        return measured(argv[3:], argv[1])
    parser = argparse.ArgumentParser(description="The example playbook's cost over simulated boards.")
    parser.add_argument("--boards", type=int, nargs="+", default=[20, 50, 200])
    parser.add_argument("--forks", type=int, nargs="+", default=[10, 50])
    parser.add_argument("--work", default=str(REPO / "build" / "scale-bench"))
    parser.add_argument("--packages", default=str(REPO / "build" / "packages"))
    parser.add_argument("--collection")
    parser.add_argument("--first-port", type=int, default=25000)
    parser.add_argument("--json", help="also write the rows to this file")
    parser.add_argument("--runs", nargs="+", choices=RUNS[1:], default=list(RUNS[1:]),
                        help="the runs after the floor, in their order (a later one may need an earlier one)")
    parser.add_argument("--ansible-config", nargs="+", choices=("lab", "defaults"), default=["lab"],
                        help="lab: the lab's ansible.cfg (pipelining); defaults: Ansible's own settings "
                             "(no pipelining), with only what reaches the boards and records the results")
    args = parser.parse_args(argv)
    reason = simboards.cannot_run()
    if reason:
        print(f"bench: cannot run here: {reason}", file=sys.stderr)
        return 77
    packages = pathlib.Path(args.packages).resolve()
    collection = pathlib.Path(args.collection).resolve() if args.collection else None
    if collection is None:
        found = sorted(packages.glob("bootclock-rpi-*.tar.gz"))
        if not found:
            print(f"bench: no collection in {packages} (cmake --workflow --preset package-collection)",
                  file=sys.stderr)
            return 1
        collection = found[-1]
    if not list(packages.glob("bootclock_*_amd64.deb")):
        print(f"bench: no amd64 package in {packages} (cmake --workflow --preset package-amd64)", file=sys.stderr)
        return 1
    lab = simboards.Lab(args.work)
    described = machine()
    print(f"machine: {described}", flush=True)
    rows = []
    try:
        for config in args.ansible_config:
            for count in args.boards:
                for forks in args.forks:
                    rows += one_cell(lab, count, forks, packages, collection, args.first_port,
                                     say=lambda text: print(text, flush=True), runs=("floor", *args.runs),
                                     config=config)
    except simboards.LabError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    finally:
        if rows:
            print()
            print(table(rows))
            if args.json:
                pathlib.Path(args.json).write_text(json.dumps({"machine": described, "rows": rows}, indent=1) + "\n")
    return 1 if any(row["problems"] for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
