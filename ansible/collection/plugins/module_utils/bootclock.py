# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""What the modules bootclock and bootclock_info share: running commands
(run_command) with a time limit, the planner bootclock-plan and its JSON, the trace of a
failed run, the mount state of the boot directory, the board's record of a
pending reboot and the facts.

The board's paths are the constants below; the unit tests point them at
temporary files.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import json
import os
import stat
import tempfile
import time

# The record of a reboot that the firmware's settings wait for, written by a
# run that changed them; its directory is made by the module (root's, 0755).
PENDING_RECORD = "/var/lib/bootclock/reboot-pending"
# The current boot's id, which the record holds.
BOOT_ID = "/proc/sys/kernel/random/boot_id"
# The mounts, for the mount state of the boot directory.
MOUNTINFO = "/proc/self/mountinfo"
# Seconds a command is given to end after SIGTERM at its time limit, before
# SIGKILL.
KILL_GRACE = 5
# timeout's exit statuses: the command timed out and ended after SIGTERM; or
# it was killed, with timeout itself (its SIGKILL goes to its whole process
# group); or it could not be run.
TIMED_OUT = (124, 128 + 9, -9)
NOT_RUN = (125, 126, 127)
# The most a record may hold: it is a few dozen bytes.
RECORD_LIMIT = 4096

# The lines of a bootclock trace that say why a run failed: its diagnostics,
# what a remount said, its debug lines of errors.
CAUSE_PREFIXES = ("bootclock: ", "mount: ", "DEBUG: Error")

# The planner's JSON: the keys the modules use and their types.
PLAN_KEYS = (("path", str), ("before", str), ("state", dict), ("switches", list), ("writes", bool),
             ("after", str), ("changes", bool), ("settings", bool))
STATE_KEYS = (("profile", str), ("singlecore", bool), ("lotto", bool))
PROFILES = ("standard", "extreme", "none")


class BootclockError(Exception):
    """A failure of the module's, with its message and the further fields of
    the failed result (rc, stdout, ...)."""

    def __init__(self, msg, **result):
        super(BootclockError, self).__init__(msg)
        self.msg = msg
        self.result = result


# --- commands ----------------------------------------------------------------
def command_line(argv):
    """A command as the messages show it."""
    return " ".join(argv)


def run(module, argv, timeout):
    """Runs argv (a list: no shell) with run_command, under coreutils'
    timeout: (rc, stdout, stderr). At the time limit the command and what it
    started are sent SIGTERM, KILL_GRACE seconds later SIGKILL, and the
    failure says so."""
    program = argv[0]
    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        why = "not an executable file" if os.path.exists(program) else "No such file or directory"
        raise BootclockError("cannot run %s: %s" % (program, why))
    limit = module.get_bin_path("timeout")
    if not limit:
        raise BootclockError("cannot run %s with a time limit: no timeout command (coreutils)" % program)
    started = time.monotonic()
    rc, out, err = module.run_command([limit, "--kill-after=%d" % KILL_GRACE, str(timeout)] + argv,
                                      expand_user_and_vars=False, errors="surrogate_then_replace")
    # A status of timeout's own, before the limit, is the command's.
    if rc in TIMED_OUT and time.monotonic() - started >= timeout:
        raise BootclockError("%s did not finish within %s seconds (timeout) and was killed"
                             % (command_line(argv), timeout), stdout=out, stderr=err)
    if rc in NOT_RUN and err.startswith("timeout: "):
        raise BootclockError("cannot run %s: %s" % (program, err.strip()))
    return rc, out, err


# --- the planner ---------------------------------------------------------------
def switches(profile, singlecore=False, lotto=False, force=False):
    """bootclock's switches for the options, in its own order (undo,
    extreme, lotto, force, singlecore). absent is an undo, which takes no
    other switch."""
    if profile == "absent":
        return ["--undo"]
    words = ["--extreme"] if profile == "extreme" else []
    if lotto:
        words.append("--lotto")
    if force:
        words.append("--force")
    if singlecore:
        words.append("--singlecore")
    return words


def plan(module, planner, words, timeout, config=None):
    """The planner's JSON object for the switches (config: the file to read,
    else the boot directory's config.txt); fails with the planner's own line
    where it refuses the file."""
    argv = [planner] + (["--config", config] if config else []) + words
    rc, out, err = run(module, argv, timeout)
    if rc != 0:
        why = err.strip() or out.strip() or "no message"
        raise BootclockError("%s failed with exit status %d: %s" % (command_line(argv), rc, why), rc=rc)
    return parse_plan(argv, out)


def parse_plan(argv, out):
    """The planner's JSON object, checked for the keys and types the modules
    rely on."""
    try:
        found = json.loads(out)
    except ValueError as error:
        raise BootclockError("%s printed no JSON object: %s" % (command_line(argv), error))
    if not isinstance(found, dict):
        raise BootclockError("%s printed no JSON object" % command_line(argv))
    problems = wrong_keys(found, PLAN_KEYS)
    state = found.get("state")
    if isinstance(state, dict):
        problems += ["state." + problem for problem in wrong_keys(state, STATE_KEYS)]
        if state.get("profile") not in PROFILES:
            problems.append("state.profile")
        if state.get("timestamp") is not None and not isinstance(state.get("timestamp"), str):
            problems.append("state.timestamp")
    if problems:
        raise BootclockError("%s printed a JSON object without the keys it should have, or of other types: %s"
                             % (command_line(argv), ", ".join(problems)))
    return found


def wrong_keys(found, keys):
    return [key for key, kind in keys if not isinstance(found.get(key), kind)]


def plan_over_text(module, planner, text, what, timeout, against=None):
    """The planner's JSON object over a text that is not on the board, from
    a copy in a temporary directory of this run's own: with against, the
    text is the one read (--config) and against the file compared with it
    (--against); otherwise the copy is read."""
    try:
        directory = tempfile.mkdtemp(prefix="bootclock-plan.")
    except OSError as error:
        raise BootclockError("cannot make a temporary directory for %s: %s" % (what, reason(error)))
    try:
        path = os.path.join(directory, "config.txt")
        try:
            with open(path, "w", encoding="utf-8", newline="") as copy:
                copy.write(text)
        except OSError as error:
            raise BootclockError("cannot write %s to %s: %s" % (what, path, reason(error)))
        if against is None:
            return plan(module, planner, [], timeout, config=path)
        found = plan(module, planner, ["--against", path], timeout, config=against)
        compared = found.get("against")
        if not isinstance(compared, dict) or not isinstance(compared.get("settings"), bool):
            raise BootclockError("%s --against printed no comparison (a planner older than the module?)" % planner)
        return found
    finally:
        remove_tree(directory)


def plan_state(module, planner, after, timeout):
    """The state of a text that is not on the board (check mode's planned
    text), as the planner reads it."""
    return plan_over_text(module, planner, after, "the planned text", timeout)["state"]


def plan_after_run(module, planner, config, before, timeout):
    """The planner's JSON object over config.txt after a run, compared with
    the text before it (--against): its "against" says whether the lines the
    firmware reads changed."""
    return plan_over_text(module, planner, before, "the text before the run", timeout, against=config)


def remove_tree(directory):
    """Removes a directory tempfile.mkdtemp made for this run, with the one
    file plan_state put in it."""
    for name in os.listdir(directory):
        os.unlink(os.path.join(directory, name))
    os.rmdir(directory)


# --- bootclock's run -----------------------------------------------------------
def cause_lines(trace):
    """What a bootclock trace says went wrong: its cause lines, the prefix
    "DEBUG: " dropped, joined by "; "."""
    causes = []
    for line in trace.split("\n"):
        if line.startswith(CAUSE_PREFIXES):
            causes.append(line[len("DEBUG: "):] if line.startswith("DEBUG: ") else line)
    return "; ".join(causes)


def mount_state(directory):
    """rw or ro: the state of the file system mounted at directory (the last
    mount there); "" when it is no mount point."""
    state = ""
    try:
        with open(MOUNTINFO, encoding="utf-8", errors="surrogateescape") as mounts:
            for line in mounts:
                fields = line.split(" ")
                if len(fields) > 5 and unescape(fields[4]) == directory:
                    options = fields[5].split(",")
                    state = "ro" if "ro" in options else "rw"
    except OSError as error:
        raise BootclockError("cannot read the mount table %s: %s" % (MOUNTINFO, reason(error)))
    return state


def unescape(field):
    """A path of the mount table: blanks, tabs, line feeds and backslashes are
    octal escapes there."""
    for code in ("\\040", "\\011", "\\012", "\\134"):
        field = field.replace(code, chr(int(code[1:], 8)))
    return field


def diff(path, before, after):
    """The diff of config.txt: the texts as they are, final line feeds kept."""
    return {"before_header": "%s (before)" % path, "after_header": "%s (after)" % path,
            "before": before, "after": after}


# --- the record of a pending reboot --------------------------------------------
def current_boot_id():
    try:
        with open(BOOT_ID, encoding="ascii") as boot_id:
            found = boot_id.read().strip()
    except (OSError, ValueError) as error:
        raise BootclockError("cannot read the boot id %s: %s" % (BOOT_ID, reason(error)))
    if not found:
        raise BootclockError("the boot id %s is empty" % BOOT_ID)
    return found


def reason(error):
    return getattr(error, "strerror", None) or str(error)


def trusted(uid):
    """Whether a file of this owner may be read: root's, or this user's."""
    return uid in (0, os.geteuid())


def check_record_directory(directory):
    """A directory of the record's that exists must be as the module made
    it: a directory (no link) of root's (or of this user's), which no one
    else can write to. Returns whether it exists."""
    try:
        found = os.lstat(directory)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return False
        raise BootclockError("cannot examine %s: %s" % (directory, reason(error)))
    if not stat.S_ISDIR(found.st_mode):
        raise BootclockError("%s is not a directory: it is left alone and no reboot can be recorded" % directory)
    if not trusted(found.st_uid) or found.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise BootclockError("%s belongs to uid %d with mode %o: only a directory of root's that no one else "
                             "can write to holds the record of a pending reboot; it is left alone"
                             % (directory, found.st_uid, stat.S_IMODE(found.st_mode)))
    return True


def read_record():
    """The record's JSON object; None where there is none. A record that is
    no regular file, or is another user's, is never read (nor waited on):
    that fails. A record that holds no JSON object is returned as {}."""
    path = PENDING_RECORD
    if not check_record_directory(os.path.dirname(path)):
        return None
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return None
        raise BootclockError("cannot open the record of a pending reboot %s: %s" % (path, reason(error)))
    try:
        found = os.fstat(descriptor)
        if not stat.S_ISREG(found.st_mode) or not trusted(found.st_uid):
            raise BootclockError("%s is not a regular file of root's: it is left alone" % path)
        data = os.read(descriptor, RECORD_LIMIT)
    finally:
        os.close(descriptor)
    try:
        record = json.loads(data.decode("utf-8"))
    except ValueError:
        return {}
    return record if isinstance(record, dict) else {}


def pending_reboot(boot_id):
    """(pending, stale): whether the record says the current boot waits for a
    reboot, and whether a record from another boot (or one that says nothing)
    is there to be removed."""
    record = read_record()
    if record is None:
        return False, False
    pending = record.get("boot_id") == boot_id
    return pending, not pending


def write_record(boot_id, written):
    """Records that the firmware's settings changed in this boot: the record
    written whole or not at all (a temporary file in its directory, synced,
    renamed over it, the directory synced)."""
    path = PENDING_RECORD
    directory = os.path.dirname(path)
    if not check_record_directory(directory):
        try:
            os.mkdir(directory, 0o755)
            os.chmod(directory, 0o755)
        except OSError as error:
            raise BootclockError("cannot make the directory %s for the record of a pending reboot: %s"
                                 % (directory, reason(error)))
    data = json.dumps({"boot_id": boot_id, "written": written}).encode("utf-8") + b"\n"
    try:
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=".reboot-pending.")
    except OSError as error:
        raise BootclockError("cannot write the record of a pending reboot in %s: %s" % (directory, reason(error)))
    try:
        try:
            os.fchmod(descriptor, 0o644)
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view):]
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.rename(temporary, path)
    except OSError as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise BootclockError("cannot write the record of a pending reboot %s: %s" % (path, reason(error)))
    sync_directory(directory)


def remove_record():
    """Removes the record (one from an earlier boot); its directory stays."""
    try:
        os.unlink(PENDING_RECORD)
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise BootclockError("cannot remove the record of an earlier boot %s: %s"
                                 % (PENDING_RECORD, reason(error)))
        return
    sync_directory(os.path.dirname(PENDING_RECORD))


def sync_directory(directory):
    try:
        descriptor = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise BootclockError("cannot open %s to sync it: %s" % (directory, reason(error)))
    try:
        os.fsync(descriptor)
    except OSError as error:
        raise BootclockError("cannot sync %s: %s" % (directory, reason(error)))
    finally:
        os.close(descriptor)


# --- the package and the facts -------------------------------------------------
def installed_package(module, timeout):
    """(version, architecture) of the installed bootclock package; ("", "")
    where none is installed (or dpkg-query is missing)."""
    dpkg_query = module.get_bin_path("dpkg-query")
    if not dpkg_query:
        return "", ""
    rc, out, dummy = run(module, [dpkg_query, "--showformat=${db:Status-Status} ${Version} ${Architecture}",
                                  "--show", "bootclock"], timeout)
    fields = out.split()
    if rc != 0 or len(fields) != 3 or fields[0] != "installed":
        return "", ""
    return fields[1], fields[2]


def board_arch(module, timeout):
    """The board's dpkg architecture (dpkg --print-architecture)."""
    dpkg = module.get_bin_path("dpkg")
    if not dpkg:
        raise BootclockError("cannot read the board's architecture: no dpkg")
    rc, out, err = run(module, [dpkg, "--print-architecture"], timeout)
    arch = out.strip()
    if rc != 0 or not arch:
        raise BootclockError("dpkg --print-architecture failed with exit status %d: %s"
                             % (rc, (err + out).strip() or "no architecture"))
    return arch


def compare_versions(module, version, candidate, timeout):
    """older, same or newer: the installed version against the candidate, by
    dpkg's rules (dpkg --compare-versions)."""
    if version == candidate:
        return "same"
    dpkg = module.get_bin_path("dpkg", required=True)
    for relation, answer in (("lt", "older"), ("gt", "newer")):
        rc, dummy, dummy = run(module, [dpkg, "--compare-versions", version, relation, candidate], timeout)
        if rc == 0:
            return answer
    return "same"


def package_need(module, versions, pinned, arch, version, timeout):
    """Whether the board needs the controller's package for its architecture
    before bootclock runs, and why: (needed, candidate, compare, warning).
    A version may come as a list of the versions the controller holds for
    the architecture: one is that version, several fail.
    Needed where none is installed, where the installed one is older, or
    where a pinned version differs; a newer one than the controller's is kept
    (with a warning) unless pinned."""
    candidate = versions.get(arch, "")
    if isinstance(candidate, list):
        if len(candidate) > 1:
            raise BootclockError("the controller holds several versions of the bootclock package for %s (%s): "
                                 "set bootclock_version to the one the boards are to have"
                                 % (arch, ", ".join(str(found) for found in candidate)))
        candidate = candidate[0] if candidate else ""
    candidate = str(candidate)
    if not version:
        return True, candidate, "none", None
    if not candidate:
        return False, "", "", None
    compare = compare_versions(module, version, candidate, timeout)
    if compare == "older" or (pinned and compare != "same"):
        return True, candidate, compare, None
    warning = None
    if compare == "newer":
        warning = ("bootclock %s on this board is newer than the package %s for %s: left as it is "
                   "(bootclock_version=%s installs that version)" % (version, candidate, arch, candidate))
    return False, candidate, compare, warning


def facts(state, reboot_pending, version, config):
    """The facts ansible_facts.bootclock."""
    return {"profile": state["profile"], "singlecore": state["singlecore"], "lotto": state["lotto"],
            "timestamp": state.get("timestamp"), "reboot_pending": reboot_pending, "version": version,
            "config": config}
