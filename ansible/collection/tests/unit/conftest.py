# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""The unit tests' board: a temporary directory standing in for the paths
the modules use, and stand-ins for the programs they run.

ansible-test units runs these tests inside ansible_collections/bootclock/rpi.
Plain pytest runs them in the source tree too (python3 -m pytest
ansible/collection/tests/unit): the collection is then made importable as
ansible_collections.bootclock.rpi through a link in a temporary directory.

The stand-ins are small Python scripts. The planner prints the JSON object
bootclock-plan prints, for the text of the file it reads: what a run writes
is the board's "planned" text, the state comes from the state lines. The
stand-in bootclock writes the board's "written" text to config.txt and
leaves the boot partition read-only, as bootclock does. mount, dpkg,
dpkg-query and (where a test puts it there) vcgencmd come first on PATH. Each run of one of them is logged, its
arguments one line, in the board's log.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import contextlib
import json
import os
import sys
import tempfile

import pytest

COLLECTION = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def importable():
    """Makes ansible_collections.bootclock.rpi importable through Ansible's
    collection loader where ansible-test has not set it up: from the tree
    the collection is in, or from a link to it in a temporary directory."""
    from ansible.utils.collection_loader import AnsibleCollectionConfig

    if AnsibleCollectionConfig.collection_finder is not None:
        return
    parts = COLLECTION.split(os.sep)
    if parts[-3:] == ["ansible_collections", "bootclock", "rpi"]:
        root = os.sep.join(parts[:-3])
    else:
        root = tempfile.mkdtemp(prefix="bootclock-unit.")
        os.makedirs(os.path.join(root, "ansible_collections", "bootclock"))
        os.symlink(COLLECTION, os.path.join(root, "ansible_collections", "bootclock", "rpi"))
    os.environ["ANSIBLE_COLLECTIONS_PATH"] = root
    try:
        from ansible.plugins.loader import init_plugin_loader
    except ImportError:
        pass  # ansible-core 2.14: the loader set itself up when it was imported
    else:
        init_plugin_loader()


importable()

from ansible.module_utils import basic  # noqa: E402
from ansible_collections.bootclock.rpi.plugins.module_utils import bootclock as board_utils  # noqa: E402
from ansible_collections.bootclock.rpi.tests.unit.fake_board import BOOT_ID, mountinfo  # noqa: E402

# The planner: prints the plan for the file it reads (--config, else the
# board's config.txt). What a run writes is the board's planned text, where
# it plans the board's config.txt (the module's first look, the trial's
# write and commit); a copy (check mode's planned text) or a comparison
# (--against) it only reads. --current plans the text as it is, --write
# NAME writes the planned text beside the file read, --remove NAME removes
# that file.
PLANNER = r'''#!{python}
import json, os, sys, time
sys.path.insert(0, {here!r})
from fake_board import log, behaviour, state_of, firmware_lines
log("planner", sys.argv[1:])
how = behaviour()
plan = how.get("plan", {{}})
if plan.get("sleep"):
    time.sleep(plan["sleep"])
if plan.get("rc"):
    sys.stderr.write(plan.get("stderr", ""))
    sys.exit(plan["rc"])
if "stdout" in plan:
    sys.stdout.write(plan["stdout"])
    sys.exit(0)
args = sys.argv[1:]
def value(option):
    return args[args.index(option) + 1] if option in args else None
path = value("--config") or how["config"]
if "--remove" in args:
    target = os.path.join(os.path.dirname(path), value("--remove"))
    if not os.path.lexists(target):
        print(json.dumps({{"removed": None}}))
        sys.exit(0)
    if os.path.islink(target) or not os.path.isfile(target):
        sys.stderr.write("bootclock-plan: %s: not a regular file\n" % target)
        sys.exit(1)
    os.unlink(target)
    print(json.dumps({{"removed": target}}))
    sys.exit(0)
options = ("--config", "--against", "--write", "--current")
switches = [word for word in args if word.startswith("--") and word not in options]
with open(path, encoding="utf-8", newline="") as config:
    before = config.read()
against = None
if "--against" in args:
    other_path = value("--against")
    with open(other_path, encoding="utf-8", newline="") as other:
        other_text = other.read()
    against = {{"path": other_path, "same": other_text == before,
               "settings": firmware_lines(other_text) != firmware_lines(before)}}
after = before
changes = settings = False
if path == how["config"] and against is None and "--current" not in args and plan.get("after") is not None:
    after = plan["after"]
    changes = plan.get("changes", after != before)
    settings = plan.get("settings", False)
written = None
if "--write" in args:
    if plan.get("write_rc"):
        sys.stderr.write("bootclock-plan: cannot write\n")
        sys.exit(plan["write_rc"])
    written = os.path.join(os.path.dirname(path), value("--write"))
    with open(written, "w", encoding="utf-8", newline="") as out:
        out.write(after)
json.dump({{"path": path, "before": before, "state": state_of(before), "switches": switches,
           "writes": after != before, "after": after, "changes": changes, "settings": settings,
           "draw": plan.get("draw"), "written": written, "against": against}}, sys.stdout, indent=2)
'''

# bootclock: its trace, the board's written text to config.txt, the boot
# partition read-only after it.
BOOTCLOCK = r'''#!{python}
import sys, time
sys.path.insert(0, {here!r})
from fake_board import log, behaviour, set_mount
log("bootclock", sys.argv[1:])
how = behaviour()
run = how.get("run", {{}})
sys.stdout.write(run.get("trace", "DEBUG: Script started\n"))
sys.stdout.flush()
sys.stderr.write(run.get("stderr", ""))
sys.stderr.flush()
if run.get("sleep"):
    time.sleep(run["sleep"])
if run.get("written") is not None:
    with open(how["config"], "w", encoding="utf-8", newline="") as config:
        config.write(run["written"])
set_mount(run.get("leaves", "ro"))
sys.exit(run.get("rc", 0))
'''

# mount -o remount,rw DIR: the board's mount table says rw.
MOUNT = r'''#!{python}
import sys
sys.path.insert(0, {here!r})
from fake_board import log, behaviour, set_mount
log("mount", sys.argv[1:])
how = behaviour().get("mount", {{}})
if how.get("rc"):
    sys.stderr.write("mount: " + how.get("stderr", "") + "\n")
    sys.exit(how["rc"])
set_mount(sys.argv[2].split(",")[1])
'''

# dpkg-query: the board's installed version, or none.
DPKG_QUERY = r'''#!{python}
import sys
sys.path.insert(0, {here!r})
from fake_board import log, behaviour
log("dpkg-query", sys.argv[1:])
version = behaviour().get("version")
if not version:
    sys.stderr.write("dpkg-query: no packages found matching bootclock\n")
    sys.exit(1)
sys.stdout.write("installed " + version)
'''

# dpkg --print-architecture, and --compare-versions A OP B over dotted
# numbers.
DPKG = r'''#!{python}
import sys
sys.path.insert(0, {here!r})
from fake_board import log, behaviour
log("dpkg", sys.argv[1:])
if sys.argv[1:] == ["--print-architecture"]:
    sys.stdout.write(behaviour().get("arch", "arm64") + "\n")
    sys.exit(0)
if sys.argv[1:2] == ["--compare-versions"] and len(sys.argv) == 5:
    a, op, b = sys.argv[2:]
    key = lambda v: [int(part) for part in v.split(".")]
    holds = {{"lt": key(a) < key(b), "gt": key(a) > key(b), "eq": key(a) == key(b)}}[op]
    sys.exit(0 if holds else 1)
sys.exit(2)
'''

# vcgencmd: the board's answers, from its behaviour "vcgencmd": config
# (name: value; FAIL fails that one), clock, volts, throttled; rc fails it.
VCGENCMD = r'''#!{python}
import sys
sys.path.insert(0, {here!r})
from fake_board import log, behaviour
log("vcgencmd", sys.argv[1:])
how = behaviour().get("vcgencmd", {{}})
if how.get("rc"):
    sys.stderr.write("VCHI initialization failed\n")
    sys.exit(how["rc"])
words = sys.argv[1:]
if words[0] == "get_config":
    found = how.get("config", {{}}).get(words[1])
    if found == "FAIL":
        sys.exit(1)
    print("%s=%s" % (words[1], found) if found is not None else "error=2 error_msg=\"Invalid arguments\"")
elif words == ["measure_clock", "arm"]:
    print("frequency(48)=%s" % how.get("clock", "600000000"))
elif words == ["measure_volts", "core"]:
    print("volt=%sV" % how.get("volts", "0.8000"))
elif words == ["get_throttled"]:
    print("throttled=%s" % how.get("throttled", "0x0"))
else:
    sys.exit(2)
'''

HERE = os.path.dirname(os.path.abspath(__file__))


# --- the tests' side ------------------------------------------------------------
class Board(object):
    """A board in a temporary directory: config.txt in its boot directory
    (a mount point of the mount table, read-write), the boot id, the record's
    directory's parent, the stand-ins. behave() sets what they do."""

    def __init__(self, root):
        self.root = root
        self.boot = os.path.join(root, "boot firmware")
        self.config = os.path.join(self.boot, "config.txt")
        self.record = os.path.join(root, "lib", "bootclock", "reboot-pending")
        self.trial = os.path.join(root, "lib", "bootclock", "trial")
        self.capable = os.path.join(root, "lib", "bootclock", "trial-capable")
        self.flag = os.path.join(root, "tryboot-flag")
        self.tryboot = os.path.join(self.boot, "tryboot.txt")
        self.bin = os.path.join(root, "bin")
        for directory in (self.boot, os.path.join(root, "lib"), self.bin):
            os.makedirs(directory)
        self.planner = self.script("bootclock-plan", PLANNER)
        self.bootclock = self.script("bootclock", BOOTCLOCK)
        self.script(os.path.join("bin", "mount"), MOUNT)
        self.script(os.path.join("bin", "dpkg-query"), DPKG_QUERY)
        self.script(os.path.join("bin", "dpkg"), DPKG)
        with open(os.path.join(root, "boot_id"), "w") as boot_id:
            boot_id.write(BOOT_ID + "\n")
        self.how = {"config": self.config, "boot": self.boot, "version": "1.4.0"}
        self.behave()
        self.mount("rw")

    def script(self, name, template):
        path = os.path.join(self.root, name)
        with open(path, "w", encoding="utf-8") as script:
            script.write(template.format(python=sys.executable, here=HERE))
        os.chmod(path, 0o755)
        return path

    def with_vcgencmd(self, **answers):
        """Puts vcgencmd on the board's PATH, answering so."""
        self.script(os.path.join("bin", "vcgencmd"), VCGENCMD)
        self.behave(vcgencmd=answers)

    def set_flag(self, value):
        """The firmware's trial flag: None (not reported), 0 or 1."""
        if value is None:
            if os.path.exists(self.flag):
                os.unlink(self.flag)
            return
        with open(self.flag, "wb") as flag:
            flag.write(value.to_bytes(4, "big"))

    def behave(self, **how):
        self.how.update(how)
        with open(os.path.join(self.root, "behaviour.json"), "w", encoding="utf-8") as out:
            json.dump(self.how, out)

    def mount(self, state):
        with open(os.path.join(self.root, "mountinfo"), "w", encoding="utf-8") as mounts:
            mounts.write(mountinfo(self.boot, state))

    def mount_state(self):
        return board_utils.mount_state(self.boot)

    def write_config(self, text):
        with open(self.config, "w", encoding="utf-8", newline="") as config:
            config.write(text)

    def read_config(self):
        with open(self.config, encoding="utf-8", newline="") as config:
            return config.read()

    def log(self):
        """The runs of the stand-ins, each its name and arguments."""
        try:
            with open(os.path.join(self.root, "log"), encoding="utf-8") as runs:
                return runs.read().splitlines()
        except IOError:
            return []

    def ran(self):
        """The names of the stand-ins that ran, in order."""
        return [line.split(" ")[0] for line in self.log()]

    def args(self, **more):
        args = {"planner": self.planner, "bootclock": self.bootclock}
        args.update(more)
        return args


@pytest.fixture
def board(tmp_path, monkeypatch):
    made = Board(str(tmp_path))
    monkeypatch.setenv("BOOTCLOCK_UNIT_BOARD", str(tmp_path))
    monkeypatch.setenv("PATH", made.bin + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setattr(board_utils, "PENDING_RECORD", made.record)
    monkeypatch.setattr(board_utils, "TRIAL_RECORD", made.trial)
    monkeypatch.setattr(board_utils, "CAPABLE_RECORD", made.capable)
    monkeypatch.setattr(board_utils, "TRYBOOT_FLAG", made.flag)
    monkeypatch.setattr(board_utils, "BOOT_ID", os.path.join(str(tmp_path), "boot_id"))
    monkeypatch.setattr(board_utils, "MOUNTINFO", os.path.join(str(tmp_path), "mountinfo"))
    return made


# --- running a module as Ansible does -------------------------------------------
class Exit(Exception):
    def __init__(self, result):
        super(Exit, self).__init__(result)
        self.result = result


def exit_json(self, **result):
    result.setdefault("changed", False)
    raise Exit(result)


def fail_json(self, msg, **result):
    result.update(failed=True, msg=msg)
    raise Exit(result)


@contextlib.contextmanager
def module_args(monkeypatch, args):
    """A context in which AnsibleModule takes the arguments, as Ansible passes
    them."""
    try:
        from ansible.module_utils.testing import patch_module_args
    except ImportError:  # before ansible-core 2.19
        with monkeypatch.context() as patched:
            patched.setattr(basic, "_ANSIBLE_ARGS", json.dumps({"ANSIBLE_MODULE_ARGS": args}).encode())
            yield
    else:
        with patch_module_args(args):
            yield


@pytest.fixture
def ansible_module(monkeypatch):
    """An AnsibleModule without options, for the shared code's commands."""
    with module_args(monkeypatch, {}):
        return basic.AnsibleModule(argument_spec={})


@pytest.fixture
def run_module(monkeypatch):
    """run_module(module, args, check_mode=False): the result of the module's
    main() with the arguments, as Ansible passes them."""
    monkeypatch.setattr(basic.AnsibleModule, "exit_json", exit_json)
    monkeypatch.setattr(basic.AnsibleModule, "fail_json", fail_json)

    def run(module, args, check_mode=False):
        args = dict(args, _ansible_check_mode=check_mode, _ansible_diff=True)
        try:
            with module_args(monkeypatch, args):
                module.main()
        except Exit as done:
            return done.result
        raise AssertionError("the module ended without exit_json or fail_json")

    return run
