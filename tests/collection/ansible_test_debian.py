"""ansible_test_debian.py ARG...: ansible-test ARG..., with the
requirements of its sanity tests taken from Debian's packages instead of
the Python package index, which these machines cannot reach.

ansible-test runs each sanity test that needs more than the standard library
in a virtual environment of its own, made once and cached (under
~/.ansible/test/venv); it fills it with pip from the pinned requirement files
it ships (_data/requirements/sanity.NAME.txt), after downloading pip's
bootstrap script. Here that one step, run_pip of its sanity command, is
replaced: the distributions a requirement file names come from the Python
of this Debian (its dist-packages), in Debian's versions
(provide_requirements says how). Nothing else of ansible-test changes. A
distribution Debian does not have ends the run with exit status 77 and one
line on stderr:

    ansible-test-debian: cannot run: Debian has no NAME (sanity.TEST.txt)

Run with the controller's own /usr/bin/python3 (the one its ansible-test
runs with). Unit tests take no virtual environment (ansible-test units
--requirements-mode skip runs them with this Python and Debian's pytest).
"""

import pathlib
import re
import sys

# The exit status of a run that cannot get a requirement.
CANNOT_RUN = 77

PREFIX = "ansible-test-debian"


def canonical(name):
    """A distribution's name as pip compares them."""
    return re.sub(r"[-_.]+", "-", name).lower()


def requirement_names(text):
    """The distributions a requirement file's text names, in its order: each
    line's name, before its version, URL, extras or markers."""
    names = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line or line.startswith("-"):
            continue
        match = re.match(r"[A-Za-z0-9][A-Za-z0-9._-]*", line)
        if match:
            names.append(match.group(0))
    return names


def site_directories():
    """The directories of this Python's Debian packages (dist-packages)."""
    return [pathlib.Path(entry) for entry in sys.path if entry.endswith("dist-packages") and pathlib.Path(entry).is_dir()]


def find_distribution(name, sites):
    """The metadata directory (NAME-VERSION.dist-info or .egg-info) of the
    distribution name in one of the sites, or None."""
    wanted = canonical(name)
    for site in sites:
        for entry in sorted(site.iterdir()):
            if entry.suffix not in (".dist-info", ".egg-info"):
                continue
            if canonical(entry.name[: -len(entry.suffix)].split("-", 1)[0]) == wanted:
                return entry
    return None


def top_level_names(info):
    """The importable names a distribution installs: its top_level.txt, or
    the first parts of the paths of its RECORD, or its own name."""
    top_level = info / "top_level.txt"
    if top_level.is_file():
        return [line.strip() for line in top_level.read_text().splitlines() if line.strip()]
    record = info / "RECORD"
    if record.is_file():
        names = []
        for line in record.read_text().splitlines():
            first = line.split(",", 1)[0].split("/", 1)[0]
            if first and not first.startswith("..") and not first.endswith((".dist-info", ".egg-info")):
                name = first.split(".", 1)[0] if not first.endswith(".pth") else ""
                if name and name not in names and name != "__pycache__":
                    names.append(name)
        return names
    return [canonical(info.name[: -len(info.suffix)].split("-", 1)[0]).replace("-", "_")]


def distribution_paths(info):
    """What a distribution has in its site directory: its metadata and
    each of its top-level packages and modules."""
    site = info.parent
    paths = [info]
    for name in top_level_names(info):
        paths += [path for path in (site / name, site / f"{name}.py") if path.exists()]
        paths += sorted(site.glob(f"{name}.*.so")) + sorted(site.glob(f"{name}.so"))
    return paths


def wanted_distributions(installs):
    """The distributions ansible-test's pip installs name (PipInstall:
    requirements as (path, text), and packages): [(name, where named)]."""
    wanted = []
    for install in installs:
        for path, text in install.requirements:
            wanted += [(name, pathlib.Path(path).name) for name in requirement_names(text)]
        wanted += [(name, "packages") for name in requirement_names("\n".join(install.packages))]
    return wanted


def provide_requirements(venv, installs, sites):
    """Give the virtual environment venv the distributions ansible-test's
    pip installs name, from Debian. The import test's environments
    (sanity.import*) are its point: an import that only works with more
    than the test asked for must fail there, so they get exactly those
    distributions, linked. The others see Debian's packages (the
    environment's include-system-site-packages), so each tool finds the
    modules its Debian version needs. Raises SystemExit with CANNOT_RUN when
    Debian lacks one."""
    found = []
    for name, source in wanted_distributions(installs):
        info = find_distribution(name, sites)
        if info is None:
            print(f"{PREFIX}: cannot run: Debian has no {name} ({source})", file=sys.stderr, flush=True)
            raise SystemExit(CANNOT_RUN)
        found.append(info)
    if venv.parent.parent.name.startswith("sanity.import"):
        (target,) = venv.glob("lib/python*/site-packages")
        for info in found:
            for path in distribution_paths(info):
                link = target / path.name
                if not link.exists():
                    link.symlink_to(path)
    elif found:
        config = venv / "pyvenv.cfg"
        text = config.read_text()
        config.write_text(re.sub(r"(?m)^include-system-site-packages = false$",
                                 "include-system-site-packages = true", text))


def main(argv):
    from ansible_test._internal.commands import sanity
    from ansible_test._internal.python_requirements import PipInstall

    sites = site_directories()

    def run_pip_from_debian(args, python, commands, connection):
        # The bootstrap of pip and the uninstall of pip's own tools that
        # ansible-test asks for have nothing to do here.
        venv = pathlib.Path(python.path).parent.parent
        print(f"{PREFIX}: requirements from Debian into {venv}", file=sys.stderr, flush=True)
        provide_requirements(venv, [command for command in commands if isinstance(command, PipInstall)], sites)

    sanity.run_pip = run_pip_from_debian

    from ansible_test._util.target.cli.ansible_test_cli_stub import main as ansible_test

    sys.argv = ["ansible-test", *argv]
    return ansible_test()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
