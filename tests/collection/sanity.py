#!/usr/bin/env python3
"""sanity.py [--controllers 2.14,2.19,2.22] [--work DIR]: ansible-test sanity
and units over the collection bootclock.rpi with each controller, offline.

The controllers are Debian's ansible-core: 2.14, this Debian 12 machine's;
2.19, Debian 13's; 2.22, Debian unstable's with Python 3.14 (the last two in
their tools roots, tests/toolroot/run.sh trixie and sid). The collection is staged as it is built
(cmake/StageCollection.cmake, which the build's collection_stage runs),
into WORK/staged, and copied, for each controller, into
WORK/CONTROLLER/ansible_collections/bootclock/rpi, a git repository of its
own, where ansible-test runs (--local, the controller's python3, a HOME in
WORK/CONTROLLER, so its cached environments are made anew each run):

  - every sanity test the controller's ansible-test lists, one run each
    (--test NAME --junit), the requirements of its environment from Debian
    (ansible_test_debian.py);
  - the unit tests (units --requirements-mode skip: Debian's pytest and
    its plugins).

Prints, per controller, each sanity test's result: passed, failed (with its
findings), not applicable (the collection has nothing it checks) or could
not run (with the reason, and what checks the same instead); then the unit
tests' counts. A test that could not run never counts as passed; one that
could not run for a reason not listed in CANNOT_RUN fails the run, as does
a failed test and a collection without unit tests. Each run's output is in
WORK/CONTROLLER/sanity-TEST.log and units.log. Exit status: 0 when nothing
failed, 1 otherwise, 2 for a usage error. Needs root for the roots (chroot);
the roots are built first when they are not cached.
"""

import argparse
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
WRAPPER = HERE / "ansible_test_debian.py"
CANNOT_RUN_STATUS = 77

# The controllers: the Debian release of the tools root each runs in
# (tests/toolroot), None for this machine's own.
CONTROLLERS = {"2.14": None, "2.19": "trixie", "2.22": "sid"}
TOOLROOT = REPO / "tests" / "toolroot"

# The tests that cannot run with a controller here, and what checks the same
# instead. validate-modules of 2.19 and later imports antsibull-docs-parser
# (for the markup of the documentation), which Debian does not package.
CANNOT_RUN = {
    ("2.19", "validate-modules"): "validate-modules of 2.14 (the same options, documentation and return "
                                  "schemas, without the markup checks); ansible-doc of every controller",
    ("2.22", "validate-modules"): "validate-modules of 2.14 (the same options, documentation and return "
                                  "schemas, without the markup checks); ansible-doc of every controller",
}

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Controller:
    """One controller's ansible-test over its copy of the collection."""

    def __init__(self, version, work):
        self.version = version
        self.work = work / version
        self.collection = self.work / "ansible_collections" / "bootclock" / "rpi"
        self.home = self.work / "home"
        self.python = None
        self.release = CONTROLLERS[version]
        # The root's directory, asked of its builder once (run.sh would ask
        # it for every command, which takes seconds).
        self.env = dict(os.environ)
        if self.release:
            root = subprocess.run([str(TOOLROOT / "build-root.sh"), self.release], capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL)
            if root.returncode != 0:
                sys.exit(f"cannot build the {self.release} tools root:\n{root.stderr}")
            self.env[f"{self.release.upper()}_ROOT_DIR"] = root.stdout.strip()

    def command(self, *argv):
        """A command line run with this controller, with a clean environment
        (as the roots give one)."""
        env = ["env", "-i", f"PATH={PATH}", f"HOME={self.home}", "LANG=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1"]
        prefix = [str(TOOLROOT / "run.sh"), self.release] if self.release else []
        return [*prefix, *env, *argv]

    def run(self, *argv, log=None):
        """Run a command with this controller in its copy of the collection;
        its output goes to log when given: a CompletedProcess."""
        command = self.command(*argv)
        if log is None:
            return subprocess.run(command, cwd=self.collection, capture_output=True, text=True, errors="replace",
                                  stdin=subprocess.DEVNULL, env=self.env)
        with open(log, "w") as out:
            return subprocess.run(command, cwd=self.collection, stdout=out, stderr=subprocess.STDOUT, text=True,
                                  stdin=subprocess.DEVNULL, env=self.env)

    def ansible_test(self, *argv, log=None):
        return self.run("/usr/bin/python3", str(WRAPPER), *argv, log=log)

    def prepare(self, staged):
        """A fresh copy of the staged collection, a git repository; checks
        that the controller is the Ansible core it is named for. Returns
        what it found wrong, or None."""
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.copytree(staged, self.collection, symlinks=True)
        self.home.mkdir(parents=True)
        git = ["git", "-c", "user.name=sanity", "-c", "user.email=sanity@localhost", "-c", "init.defaultBranch=main"]
        for argv in (["init", "-q"], ["add", "-A"], ["commit", "-q", "--no-verify", "-m", "staged"]):
            subprocess.run([*git, *argv], cwd=self.collection, check=True, capture_output=True)
        version = self.run("ansible", "--version")
        first = (version.stdout.splitlines() or [""])[0]
        if f"[core {self.version}." not in first:
            return f"not Ansible core {self.version}: {first or version.stderr.strip()}"
        python = self.run("/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])")
        self.python = python.stdout.strip()
        return None


def junit_cases(path):
    """The test cases of a JUnit file: [(name, outcome, text)], outcome one
    of passed, failed, skipped."""
    cases = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        outcome, text = "passed", ""
        for child in case:
            if child.tag in ("failure", "error"):
                outcome, text = "failed", (child.get("message", "") + "\n" + (child.text or "")).strip()
            elif child.tag == "skipped":
                outcome, text = "skipped", (child.text or child.get("message", "")).strip()
        cases.append((case.get("name"), outcome, text))
    return cases


def cannot_run_reason(log_text):
    """The reason ansible_test_debian.py gave for a test it could not run."""
    for line in log_text.splitlines():
        if "ansible-test-debian: cannot run:" in line:
            return line.split("cannot run: ", 1)[1]
    return None


def sanity_result(status, log_text, junit_files):
    """A sanity test's result from its exit status, its output and its
    JUnit files: (outcome, detail), outcome one of passed, failed,
    not applicable, could not run."""
    if status == CANNOT_RUN_STATUS and cannot_run_reason(log_text):
        return "could not run", cannot_run_reason(log_text)
    cases = [case for path in junit_files for case in junit_cases(path)]
    failed = [text for _, outcome, text in cases if outcome == "failed"]
    if failed:
        return "failed", "\n".join(failed)
    if status != 0 or not cases:
        tail = "\n".join(log_text.strip().splitlines()[-15:])
        return "failed", f"ansible-test exited with status {status}, no result:\n{tail}"
    skipped = [text for _, outcome, text in cases if outcome == "skipped"]
    if skipped and len(skipped) == len(cases):
        if all(text == "No tests applicable." for text in skipped):
            return "not applicable", ""
        return "could not run", "; ".join(skipped)
    return "passed", ""


def run_sanity(controller):
    """Each sanity test of the controller: [(test, outcome, detail)]."""
    listed = controller.ansible_test("sanity", "--list-tests", "--local", "--python", controller.python)
    if listed.returncode != 0:
        return [("--list-tests", "failed", listed.stdout + listed.stderr)]
    results = []
    junit = controller.collection / "tests" / "output" / "junit"
    for test in listed.stdout.split():
        shutil.rmtree(junit, ignore_errors=True)
        log = controller.work / f"sanity-{test}.log"
        run = controller.ansible_test("sanity", "--local", "--python", controller.python, "--junit", "--color", "no",
                                      "--test", test, log=log)
        files = sorted(junit.glob("*.xml")) if junit.is_dir() else []
        outcome, detail = sanity_result(run.returncode, log.read_text(errors="replace"), files)
        results.append((test, outcome, detail))
    return results


def run_units(controller):
    """The unit tests: (outcome, detail), the detail their counts."""
    if not (controller.collection / "tests" / "unit").is_dir():
        return "failed", "the collection has no unit tests (tests/unit)"
    junit = controller.collection / "tests" / "output" / "junit"
    shutil.rmtree(junit, ignore_errors=True)
    log = controller.work / "units.log"
    run = controller.ansible_test("units", "--local", "--python", controller.python, "--requirements-mode", "skip",
                                  "--color", "no", log=log)
    text = log.read_text(errors="replace")
    summary = [line.strip("= ") for line in text.splitlines()
               if line.startswith("=") and (" passed" in line or " failed" in line or " error" in line)]
    detail = summary[-1] if summary else "no pytest summary"
    if run.returncode != 0:
        tail = "\n".join(text.strip().splitlines()[-20:])
        return "failed", f"ansible-test units exited with status {run.returncode}: {detail}\n{tail}"
    if not summary or " passed" not in detail:
        return "failed", f"no unit test ran: {detail}"
    return "passed", detail


def check_controller(version, work, staged):
    """Sanity and units with one controller: (lines to print, failed)."""
    controller = Controller(version, work)
    wrong = controller.prepare(staged)
    if wrong:
        return [f"controller {version}: {wrong}"], True
    lines = [f"=== Ansible core {version} (Python {controller.python}): ansible-test sanity and units"]
    failed = False
    counts = {}
    for test, outcome, detail in run_sanity(controller):
        counts[outcome] = counts.get(outcome, 0) + 1
        if outcome == "could not run":
            instead = CANNOT_RUN.get((version, test))
            if instead:
                detail = f"{detail}; checked instead by {instead}"
            else:
                failed = True
                outcome = "could not run (unexpected)"
        elif outcome == "failed":
            failed = True
        lines.append(f"sanity {test}: {outcome}")
        lines += [f"    {line}" for line in detail.splitlines()]
    outcome, detail = run_units(controller)
    failed |= outcome != "passed"
    lines.append(f"units: {outcome}")
    lines += [f"    {line}" for line in detail.splitlines()]
    order = ("passed", "failed", "not applicable", "could not run")
    lines.append(f"Ansible core {version}: sanity " + ", ".join(f"{counts.get(o, 0)} {o}" for o in order)
                 + f"; units {outcome}")
    return lines, failed


def stage(work):
    """A fresh copy of the collection as it is built, in WORK/staged
    (cmake/StageCollection.cmake, which the build's collection_stage runs)."""
    version = None
    for line in (REPO / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(bootclock VERSION "):
            version = line.split()[2].rstrip(")")
    staged = work / "staged" / "ansible_collections" / "bootclock" / "rpi"
    run = subprocess.run(["cmake", f"-DSOURCE_DIR={REPO}", f"-DSTAGE_DIR={staged}", f"-DBOOTCLOCK_VERSION={version}",
                          "-P", str(REPO / "cmake" / "StageCollection.cmake")], capture_output=True, text=True)
    if run.returncode != 0 or version is None:
        sys.exit(f"cannot stage the collection (cmake/StageCollection.cmake):\n{run.stdout}{run.stderr}")
    return staged


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--controllers", default=",".join(CONTROLLERS))
    parser.add_argument("--work", default=str(REPO / "build" / "sanity"))
    args = parser.parse_args(argv)
    versions = args.controllers.split(",")
    unknown = [v for v in versions if v not in CONTROLLERS]
    if unknown:
        parser.error(f"unknown controller(s) {', '.join(unknown)} (known: {', '.join(CONTROLLERS)})")
    work = pathlib.Path(args.work).resolve()
    staged = stage(work)
    with concurrent.futures.ThreadPoolExecutor(len(versions)) as pool:
        runs = [pool.submit(check_controller, version, work, staged) for version in versions]
        results = [run.result() for run in runs]
    failed = False
    for lines, controller_failed in results:
        print("\n".join(lines), flush=True)
        print()
        failed |= controller_failed
    print("sanity and units: " + ("FAILED" if failed else "passed") + f" on {', '.join(versions)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
