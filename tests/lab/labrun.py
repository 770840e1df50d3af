#!/usr/bin/env python3
"""labrun.py: the one way into the labs (scripts/lab runs it).

  lab --list [--day DAY]                 every named case, grouped, with its labels
  lab run [--day DAY] [--dry-run] NAME... | --label LABEL...
                                         run cases by name, or every case that
                                         has all the labels given
  lab run [--day DAY] [--dry-run] NAME -- ARG...
                                         run one case with ARGs after its last
                                         command's own (a later option of a
                                         pytest run wins over its own)
  lab picks [--day DAY] [WHAT...]        what CI picks on that day: the board
                                         and card on kernel 6.12 (boards-6.12),
                                         the fleet proof (fleet), the rollout
                                         (rollout) and the power cuts in role
                                         runs (cuts); one line each

DAY is a date (YYYY-MM-DD) or a day number (days since 1970-01-01, as
BOOTCLOCK_BOARDS_DAY takes it); the default is today (UTC). The cases that
CI picks by the date (label "day") run as that day's CI would run them.

A case is one command, or a few in a row, run from the top of the
repository; its labels say when it runs (quick; ci: by CI every day; day:
by CI on the days the date picks it; ci-step: one step of .ci/run; long:
never by CI) and what it runs on (a board, a kernel, a controller). The
board lab's cases are the CTest tests of its build (configured in
build/boards when it is not yet), each run through ctest with its preset.
Exit status of run: that of the case when one is run (77: the lab cannot
run here), else 0 when every case passed and 1 when one failed; 2 for a
usage error.
"""

import datetime
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass, field

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "fleet"))
import fleetlab  # noqa: E402

EPOCH = datetime.date(1970, 1, 1)
BOARDS_BUILD = REPO / "build" / "boards"
# The power cuts inside role runs that CI makes a day (CI_CUTS overrides it).
CI_CUTS = 2


@dataclass(frozen=True)
class Picks:
    """What CI runs on one day."""

    day: int
    date: datetime.date
    # The fleet proof: (controller, release, [board]).
    fleet: tuple
    # The rollout after it: (controller, release, [board]).
    rollout: tuple
    # The power cuts in role runs: (board, controller, seed, cuts).
    cuts: tuple
    # The board lab on kernel 6.12: (board tag, card), or None when the
    # board lab's tests were not given.
    boards_612: tuple = None


def parse_day(text):
    """The day number of DAY (a date YYYY-MM-DD or a day number); ValueError
    naming the text when it is neither."""
    if re.fullmatch(r"[0-9]+", text):
        return int(text)
    try:
        return (datetime.date.fromisoformat(text) - EPOCH).days
    except ValueError:
        raise ValueError(f"not a date (YYYY-MM-DD) nor a day number: {text!r}") from None


def today():
    return (datetime.datetime.now(datetime.timezone.utc).date() - EPOCH).days


def board_pick(day, pairs):
    """The board lab's pair on kernel 6.12 of day, among pairs, the (board
    tag, card) of the 6.12 scenarios in CTest's order: on even days one of
    the Pi 3's and the Pi 2's, on odd days one of the Pi 4's, each day of a
    kind the next of its kind. The Zero on 6.12 stays out: the mirror here
    lacks Debian 13's armel kernel and libc6."""
    others = [p for p in pairs if p[0] not in ("pi4", "pi0-6.12")]
    pi4 = [p for p in pairs if p[0] == "pi4"]
    if not others or not pi4:
        raise ValueError("no 6.12 tests of the board lab to pick from")
    kind = others if day % 2 == 0 else pi4
    return kind[day // 2 % len(kind)]


def ci_picks(day, board_pairs=None):
    """Everything CI picks by the date on day (days since 1970): the fleet
    proof (the controllers take turns, fleetlab.day_proofs), the rollout with
    that proof's controller over a Pi 3 and a Pi 2 on Debian 12, the power
    cuts in role runs (on the proof's board when it runs Debian 12, else on
    the Pi 2; the day's controller; seeded by the date) and, given the board
    lab's 6.12 pairs, its pair of the day."""
    date = EPOCH + datetime.timedelta(days=day)
    (controller, release, boards), = fleetlab.day_proofs(date)
    cuts_board = boards[0] if release == "bookworm" else "pi2"
    return Picks(
        day=day,
        date=date,
        fleet=(controller, release, list(boards)),
        rollout=(controller, "bookworm", ["pi3", "pi2"]),
        cuts=(cuts_board, controller, date.strftime("%Y%m%d"), CI_CUTS),
        boards_612=None if board_pairs is None else board_pick(day, board_pairs),
    )


def pick_lines(picks, what):
    """The lines of lab picks for the parts named in what."""
    lines = []
    for part in what:
        if part == "day":
            lines.append(f"day {picks.day} {picks.date.isoformat()}")
        elif part == "boards-6.12":
            if picks.boards_612 is not None:
                lines.append("boards-6.12 " + " ".join(picks.boards_612))
        elif part in ("fleet", "rollout"):
            controller, release, boards = getattr(picks, part)
            lines.append(f"{part} {controller} {release} {','.join(boards)}")
        elif part == "cuts":
            lines.append("cuts " + " ".join(str(v) for v in picks.cuts))
    return lines


PICK_PARTS = ("day", "boards-6.12", "fleet", "rollout", "cuts")


@dataclass
class Case:
    """A named case: its group, its labels and what runs it. steps is a list
    of argv lists, or a function of the day's Picks returning one (the cases
    CI picks by the date)."""

    name: str
    group: str
    labels: tuple
    steps: object
    env: dict = field(default_factory=dict)
    about: str = ""

    def commands(self, picks, extra=()):
        steps = self.steps(picks) if callable(self.steps) else self.steps
        return steps[:-1] + [steps[-1] + list(extra)]


# The groups in the order the list shows them, with what each holds.
GROUPS = {
    "suite": "the default suite and the README's commands",
    "proof": "sanitizers and fuzzing",
    "lint": "shellcheck, yamllint, ansible-lint",
    "collection": "ansible-test sanity and units of bootclock.rpi",
    "packages": "the Debian packages and the cross builds",
    "scale": "simulated boards over SSH (tests/scale)",
    "boards": "emulated boards under QEMU (tests/boards)",
    "fleet": "the Ansible role on emulated boards (tests/fleet)",
}


def static_cases():
    """The cases that are not CTest tests of the board lab."""
    cases = [
        Case("suite.test", "suite", ("quick", "ci", "ci-step"), [["scripts/test.sh"]],
             about="build, unit and end-to-end tests, fault matrix, model"),
        Case("suite.try", "suite", ("quick", "ci", "ci-step"), [["scripts/try.sh", "--extreme"]],
             about="the try command on a simulated board"),
        Case("suite.fresh-try", "suite", ("ci", "ci-step"),
             [["bash", "scripts/ci-fresh-machine.sh", "--try-only", "build/ci-test.log"]],
             about="the try command on a fresh Debian 12 root; suite.test's log checked"),
        Case("suite.fresh-machine", "suite", ("long",), [["bash", "scripts/ci-fresh-machine.sh"]],
             about="both README commands, each on a fresh Debian 12 root"),
        Case("proof.asan-fuzz", "proof", ("ci", "ci-step"), [["bash", "scripts/ci-proof.sh"]],
             about="the suite under ASan and UBSan, the fuzzers"),
        Case("lint.all", "lint", ("ci", "ci-step", "trixie"), [["bash", "scripts/lint.sh"]]),
        Case("collection.sanity", "collection", ("ci", "ci-step", "ansible-2.14", "ansible-2.19", "ansible-2.22"),
             [["bash", "scripts/ci-sanity.sh"]], about="every controller"),
    ]
    for controller in fleetlab.CONTROLLERS:
        cases.append(Case(f"collection.sanity-{controller}", "collection", (f"ansible-{controller}",),
                          [["bash", "scripts/ci-sanity.sh", "--controllers", controller]]))
    cases += [
        Case("packages.all", "packages", ("ci", "ci-step", "amd64", "arm64", "armhf", "armel"),
             [["bash", "scripts/ci-packages.sh"]], about="build, check, cross-test the packages"),
        Case("scale.ci", "scale", ("ci", "ci-step", "ansible-2.14"), [["bash", "scripts/ci-scale.sh"]],
             about="20 simulated boards, 9 sick, then mended"),
        Case("scale.long", "scale", ("long", "ansible-2.14"), [["bash", "scripts/scale-long.sh"]],
             about="scale.bench and scale.failures-50, the packages built first"),
        Case("scale.bench", "scale", ("long", "ansible-2.14"),
             [["/usr/bin/python3", "tests/scale/bench.py", "--work", "build/scale-long/work",
               "--json", "build/scale-long/bench.json"]],
             about="the example playbook over 20, 50 and 200 simulated boards, timed"),
        Case("scale.failures-50", "scale", ("long", "ansible-2.14"),
             [["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", "-v", "-rA",
               "tests/scale/test_failures.py", "--scale-boards", "50"]],
             env={"PYTHONDONTWRITEBYTECODE": "1"}, about="50 simulated boards with sick ones"),
        Case("boards.ci", "boards", ("ci-step", "day", "kernel-6.1", "kernel-6.12"),
             lambda p: [["bash", "scripts/ci-boards.sh"]],
             env={"BOOTCLOCK_BOARDS_DAY": "{day}"},
             about="kernel 6.1 (label boards), then the day's 6.12 pair"),
        Case("boards.long", "boards", ("long", "kernel-6.1", "kernel-6.12", "pi3", "pi2", "pi0", "pi4"),
             [["bash", "scripts/boards-long.sh"]], about="every board, card and part on both kernels"),
        Case("fleet.selftest", "fleet", ("quick", "ci"),
             [["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/fleet"]],
             env={"PYTHONDONTWRITEBYTECODE": "1"},
             about="the lab's own tests (the firmware port against build/default's view)"),
        Case("fleet.roots", "fleet", ("ci-step", "day"),
             lambda p: [["bash", "scripts/ci-fleet.sh", "--roots-only", "--date", p.date.isoformat()]],
             about="the day's roots only (CI builds them from its start)"),
        Case("fleet.ci", "fleet", ("ci-step", "day"),
             lambda p: [["bash", "scripts/ci-fleet.sh", "--date", p.date.isoformat()]],
             about="the lab's own tests, the day's proof, the rollout"),
        Case("fleet.cuts-ci", "fleet", ("ci-step", "day", "kernel-6.1"),
             lambda p: [["bash", "scripts/fleet-cuts.sh", "--ci", "--date", p.date.isoformat()]],
             about="a few power cuts inside role runs, seeded by the date"),
        Case("fleet.cuts", "fleet", ("long", "kernel-6.1", "pi3", "pi2", "pi0", "ansible-2.14"),
             [["bash", "scripts/fleet-cuts.sh"]], about="40 power cuts inside role runs"),
        Case("fleet.long", "fleet", ("long", "kernel-6.1", "kernel-6.12", "pi3", "pi2", "pi0")
             + tuple(f"ansible-{c}" for c in fleetlab.CONTROLLERS),
             [["bash", "scripts/fleet-long.sh"]], about="every proof of the matrix, one after another"),
    ]
    for controller, release, boards in fleetlab.proofs():
        kernel = KERNELS[release]
        work = f"build/fleet-long/{controller}-{release}"
        cases.append(Case(
            f"fleet.proof.{controller}.{release}", "fleet",
            ("long", f"ansible-{controller}", f"kernel-{kernel}") + tuple(boards),
            [["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", "-v", "-rA",
              "tests/fleet/proof/proof.py", "tests/fleet/proof/trial.py", "--controller", controller,
              "--release", release,
              "--boards", ",".join(boards), "--work", work, "--junitxml", f"{work}/junit.xml"]],
            env={"PYTHONDONTWRITEBYTECODE": "1"},
            about=f"the proof and the trial boots, boards running Debian {RELEASE_NUMBERS[release]}"))
    return cases


KERNELS = {"bookworm": "6.1", "trixie": "6.12"}
RELEASE_NUMBERS = {"bookworm": "12", "trixie": "13"}


def ctest_tests(listing):
    """The tests of ctest --show-only=json-v1's listing (its text): a list of
    (name, labels) in CTest's order."""
    tests = []
    for test in json.loads(listing)["tests"]:
        labels = []
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = list(prop["value"])
        tests.append((test["name"], labels))
    return tests


def board_cases(tests):
    """The board lab's CTest tests as cases: run through ctest with their
    preset; labelled with their kernel, their board and ci for the 6.1 part,
    day for the 6.12 part (CI runs one pair of it a day)."""
    cases = []
    for name, ctest_labels in tests:
        preset = "boards-6.12" if "boards-6.12" in ctest_labels else "boards"
        labels = ["ci"] if preset == "boards" else []
        if preset == "boards-6.12":
            labels.append("day")
        labels += [lab for lab in ctest_labels if lab.startswith("kernel-")]
        parts = name.split(".")
        if len(parts) >= 3:
            labels.append(parts[1].split("-")[0])
        else:
            labels.append("quick")
        regex = "^" + re.escape(name) + "$"
        cases.append(Case(name, "boards", tuple(labels),
                          [["scripts/boards-prepare.sh"], ["ctest", "--preset", preset, "-R", regex]]))
    return cases


def board_pairs(tests):
    """The 6.12 scenarios' (board tag, card) in CTest's order."""
    pairs = []
    for name, labels in tests:
        match = re.fullmatch(r"boards\.([^.]+(?:\.[0-9]+)?)\.scenarios\.(.+)", name)
        if match and "boards-6.12" in labels:
            pairs.append((match.group(1), match.group(2)))
    return pairs


def read_board_tests(run=subprocess.run):
    """The board lab's CTest tests, configuring build/boards first when it is
    not configured."""
    if not (BOARDS_BUILD / "CTestTestfile.cmake").exists():
        run(["cmake", "--preset", "boards"], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    listing = run(["ctest", "--test-dir", str(BOARDS_BUILD), "--show-only=json-v1"],
                  cwd=REPO, check=True, capture_output=True, text=True).stdout
    return ctest_tests(listing)


def all_cases(tests):
    return static_cases() + board_cases(tests)


def select(cases, names, labels):
    """The cases named (in the order given), or those carrying every label;
    ValueError naming what matched nothing."""
    by_name = {c.name: c for c in cases}
    if names:
        unknown = [n for n in names if n not in by_name]
        if unknown:
            raise ValueError(f"no such case: {' '.join(unknown)} (scripts/lab --list)")
        return [by_name[n] for n in names]
    chosen = [c for c in cases if all(lab in c.labels for lab in labels)]
    if not chosen:
        raise ValueError(f"no case has the labels {' '.join(labels)} (scripts/lab --list)")
    return chosen


def list_lines(cases, picks):
    """--list: the groups in order, one line a case: its name, its labels,
    what it is; the day's 6.12 pair marked."""
    width = max(len(c.name) for c in cases)
    lines = [f"CI's picks of {picks.date.isoformat()} (day {picks.day}; --day DAY for another):"]
    lines += [f"  {line}" for line in pick_lines(picks, PICK_PARTS[1:])]
    for group, about in GROUPS.items():
        members = [c for c in cases if c.group == group]
        if not members:
            continue
        lines.append(f"{group}: {about}")
        for case in members:
            labels = " ".join(case.labels)
            note = f"  # {case.about}" if case.about else ""
            if picks.boards_612 and case.name.startswith(
                    f"boards.{picks.boards_612[0]}.") and case.name.endswith(f".{picks.boards_612[1]}"):
                note += f"  # CI's pick of {picks.date.isoformat()}"
            controller, release, _ = picks.fleet
            if case.name == f"fleet.proof.{controller}.{release}":
                note += f"  # CI's pick of {picks.date.isoformat()}: on {','.join(picks.fleet[2])} alone"
            lines.append(f"  {case.name:<{width}}  {labels}{note}")
    return lines


def case_env(case, picks):
    return {k: v.format(day=picks.day) for k, v in case.env.items()}


def shown(case, picks, extra=()):
    """The commands of a case as a shell would run them."""
    env = " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(case_env(case, picks).items()))
    return [(env + " " if env else "") + shlex.join(argv) for argv in case.commands(picks, extra)]


def say_now(line):
    # Flushed, so that the lines come before the commands' own output when
    # both go to a pipe.
    print(line, flush=True)


def run_cases(cases, picks, dry_run, say=say_now, run=subprocess.run, extra=()):
    """Runs each case's commands in a row, a case stopping at its first
    failing command; says each case's result. The exit status: that of the
    case when there is one (77 for a lab that cannot run here), else 0 when
    every case passed and 1 when not."""
    failed = []
    status = 0
    for case in cases:
        say(f"=== lab: {case.name}")
        if dry_run:
            for line in shown(case, picks, extra):
                say(f"    {line}")
            continue
        env = dict(os.environ, **case_env(case, picks))
        status = 0
        for argv in case.commands(picks, extra):
            say(f"--- {shlex.join(argv)}")
            status = run(argv, cwd=REPO, env=env).returncode
            if status != 0:
                break
        say(f"=== lab: {case.name}: {'passed' if status == 0 else f'FAILED (exit status {status})'}")
        if status != 0:
            failed.append(case.name)
    if len(cases) == 1:
        return status
    if failed:
        say(f"=== lab: {len(failed)} of {len(cases)} failed: {' '.join(failed)}")
    return 1 if failed else 0


USAGE = "usage: lab --list [--day DAY] | lab run [--day DAY] [--dry-run] NAME... [-- ARG...] | " \
    "--label LABEL... | lab picks [--day DAY] [WHAT...]"


def parse(argv):
    """(command, day, dry_run, names, labels, extra); ValueError for a usage
    error."""
    extra = []
    if "--" in argv:
        argv, extra = argv[:argv.index("--")], argv[argv.index("--") + 1:]
    if not argv:
        raise ValueError(USAGE)
    commands = {"--list": "list", "run": "run", "picks": "picks"}
    if argv[0] not in commands:
        raise ValueError(USAGE)
    command, rest = commands[argv[0]], argv[1:]
    day, dry_run, names, labels = None, False, [], []
    i = 0
    while i < len(rest):
        arg = rest[i]
        if arg in ("--day", "--label") and i + 1 < len(rest):
            if arg == "--day":
                day = parse_day(rest[i + 1])
            else:
                labels.append(rest[i + 1])
            i += 2
            continue
        if arg == "--dry-run" and command == "run":
            dry_run = True
        elif arg.startswith("-"):
            raise ValueError(USAGE)
        else:
            names.append(arg)
        i += 1
    if command == "run" and bool(names) == bool(labels):
        raise ValueError("lab run: give case names or --label, not both nor neither")
    if extra and (command != "run" or len(names) != 1):
        raise ValueError("lab run: the ARGs after -- go to one case named alone")
    if command == "list" and (names or labels):
        raise ValueError(USAGE)
    if command == "picks" and (labels or any(n not in PICK_PARTS for n in names)):
        raise ValueError(f"lab picks: WHAT is among {' '.join(PICK_PARTS)}")
    return command, today() if day is None else day, dry_run, names, labels, extra


def main(argv):
    try:
        command, day, dry_run, names, labels, extra = parse(argv)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 2
    if command == "picks":
        what = names or PICK_PARTS
        tests = read_board_tests() if "boards-6.12" in what else None
        picks = ci_picks(day, None if tests is None else board_pairs(tests))
        print("\n".join(pick_lines(picks, what)))
        return 0
    # The board lab's cases come from its CTest build: only read when they
    # may be asked for, so that CI's steps run on a machine without cmake yet.
    static = static_cases()
    known = {case.name for case in static}
    tests = None
    if command == "list" or labels or any(name not in known for name in names):
        try:
            tests = read_board_tests()
        except (OSError, subprocess.CalledProcessError) as error:
            print(f"lab: cannot list the board lab's tests in {BOARDS_BUILD}: {error}", file=sys.stderr)
            return 1
    try:
        picks = ci_picks(day, None if tests is None else board_pairs(tests))
    except ValueError as error:
        print(f"lab: {error} in {BOARDS_BUILD}", file=sys.stderr)
        return 1
    cases = static + ([] if tests is None else board_cases(tests))
    if command == "list":
        print("\n".join(list_lines(cases, picks)))
        return 0
    try:
        chosen = select(cases, names, labels)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 2
    if dry_run:
        print("\n".join(pick_lines(picks, PICK_PARTS)))
    return run_cases(chosen, picks, dry_run, extra=extra)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
