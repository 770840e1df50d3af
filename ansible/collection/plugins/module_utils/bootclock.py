# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""What the modules bootclock, bootclock_trial and bootclock_info share:
running commands (run_command) with a time limit, the planner bootclock-plan
and its JSON, bootclock's run and the trace of a failed one, the mount state
of the boot directory, the board's records (a pending reboot, a trial boot,
what a probe found), the trial flag, the firmware's readback and the facts.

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
# The record of a trial boot prepared (tryboot.txt written) and not yet
# committed or abandoned, root's only; and what the latest probe found.
TRIAL_RECORD = "/var/lib/bootclock/trial"
CAPABLE_RECORD = "/var/lib/bootclock/trial-capable"
# Where the firmware says that this boot is a trial: a 32-bit integer, most
# significant byte first, 1 during a trial.
TRYBOOT_FLAG = "/proc/device-tree/chosen/bootloader/tryboot"
# The file the firmware reads in place of config.txt in a trial boot, in the
# same directory.
TRYBOOT_NAME = "tryboot.txt"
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


def check_record_directory(directory, what="the record of a pending reboot"):
    """A directory of the records' that exists must be as the module made
    it: a directory (no link) of root's (or of this user's), which no one
    else can write to. Returns whether it exists."""
    try:
        found = os.lstat(directory)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return False
        raise BootclockError("cannot examine %s: %s" % (directory, reason(error)))
    if not stat.S_ISDIR(found.st_mode):
        raise BootclockError("%s is not a directory: it is left alone and %s cannot be kept" % (directory, what))
    if not trusted(found.st_uid) or found.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise BootclockError("%s belongs to uid %d with mode %o: only a directory of root's that no one else "
                             "can write to holds %s; it is left alone"
                             % (directory, found.st_uid, stat.S_IMODE(found.st_mode), what))
    return True


def read_json_record(path, what):
    """A record's JSON object; None where there is none. A record that is no
    regular file, or is another user's, is never read (nor waited on): that
    fails. A record that holds no JSON object is returned as {}."""
    if not check_record_directory(os.path.dirname(path), what):
        return None
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return None
        raise BootclockError("cannot open %s %s: %s" % (what, path, reason(error)))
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


def read_record():
    """The record of a pending reboot (read_json_record)."""
    return read_json_record(PENDING_RECORD, "the record of a pending reboot")


def pending_reboot(boot_id):
    """(pending, stale): whether the record says the current boot waits for a
    reboot, and whether a record from another boot (or one that says nothing)
    is there to be removed."""
    record = read_record()
    if record is None:
        return False, False
    pending = record.get("boot_id") == boot_id
    return pending, not pending


def write_json_record(path, record, mode, what):
    """Writes a record whole or not at all: a temporary file in its
    directory (made root's, 0755, where missing), synced, renamed over it,
    the directory synced."""
    directory = os.path.dirname(path)
    if not check_record_directory(directory, what):
        try:
            os.mkdir(directory, 0o755)
            os.chmod(directory, 0o755)
        except OSError as error:
            raise BootclockError("cannot make the directory %s for %s: %s" % (directory, what, reason(error)))
    data = json.dumps(record, sort_keys=True).encode("utf-8") + b"\n"
    try:
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    except OSError as error:
        raise BootclockError("cannot write %s in %s: %s" % (what, directory, reason(error)))
    try:
        try:
            os.fchmod(descriptor, mode)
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
        raise BootclockError("cannot write %s %s: %s" % (what, path, reason(error)))
    sync_directory(directory)


def write_record(boot_id, written):
    """Records that the firmware's settings changed in this boot."""
    write_json_record(PENDING_RECORD, {"boot_id": boot_id, "written": written}, 0o644,
                      "the record of a pending reboot")


def remove_json_record(path, what):
    """Removes a record (its directory stays); a missing one is no error."""
    try:
        os.unlink(path)
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise BootclockError("cannot remove %s %s: %s" % (what, path, reason(error)))
        return
    sync_directory(os.path.dirname(path))


def remove_record():
    """Removes the record of a pending reboot (one from an earlier boot)."""
    remove_json_record(PENDING_RECORD, "the record of an earlier boot")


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
def package_version(module, timeout):
    """The installed bootclock package's version; "" where none is installed
    (or dpkg-query is missing)."""
    dpkg_query = module.get_bin_path("dpkg-query")
    if not dpkg_query:
        return ""
    rc, out, dummy = run(module, [dpkg_query, "--showformat=${db:Status-Status} ${Version}", "--show", "bootclock"],
                         timeout)
    status, dummy, version = out.strip().partition(" ")
    return version if rc == 0 and status == "installed" else ""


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


def facts(state, reboot_pending, version, config, trial):
    """The facts ansible_facts.bootclock."""
    return {"profile": state["profile"], "singlecore": state["singlecore"], "lotto": state["lotto"],
            "timestamp": state.get("timestamp"), "reboot_pending": reboot_pending, "version": version,
            "config": config, "trial": trial}


# --- bootclock's run and the boot partition's mount ------------------------------
def run_bootclock(module, argv, boot, timeout):
    """Runs bootclock and puts back a read-write mount of the boot
    partition that the run left read-only: (rc, stdout, stderr, remounted).
    Fails with bootclock's exit status, its trace and the lines of it that
    say why."""
    mounted = mount_state(boot)
    failures = []
    rc, out, err = None, "", ""
    try:
        rc, out, err = run(module, argv, timeout)
    except BootclockError as error:
        failures.append(error.msg)
        out, err = error.result.get("stdout", ""), error.result.get("stderr", "")
    if rc:
        causes = cause_lines(err + out)
        failures.append("%s failed with exit status %d%s" % (command_line(argv), rc, ": " + causes if causes else ""))
    remounted = False
    if mounted == "rw" and mount_state(boot) == "ro":
        failure = remount(module, boot, "rw", timeout, "read-write as it was before the run")
        if failure:
            failures.append(failure)
        else:
            remounted = True
    if failures:
        ran = dict(stdout=out, stderr=err)
        if rc is not None:
            ran["rc"] = rc
        raise BootclockError("; ".join(failures), **ran)
    return rc, out, err, remounted


def remount(module, boot, mode, timeout, why):
    """Remounts the boot partition rw or ro; a failure's message ("cannot
    remount BOOT " + why + ": ..."), or None."""
    what = "cannot remount %s %s" % (boot, why)
    mount = module.get_bin_path("mount")
    if not mount:
        return "%s: no mount command" % what
    try:
        rc, out, err = run(module, [mount, "-o", "remount," + mode, boot], timeout)
    except BootclockError as error:
        return "%s: %s" % (what, error.msg)
    if rc != 0:
        return "%s: mount exited with status %d: %s" % (what, rc, (err + out).strip())
    return None


def with_boot_writable(module, boot, timeout, action):
    """action()'s result, run with the boot directory writable: a read-only
    mount is remounted read-write before it and read-only again after it,
    whether it failed or not. The planner never remounts."""
    if mount_state(boot) != "ro":
        return action()
    failure = remount(module, boot, "rw", timeout, "read-write for the write")
    if failure:
        raise BootclockError(failure)
    try:
        done = action()
    except BootclockError as error:
        failure = remount(module, boot, "ro", timeout, "read-only as it was")
        if failure:
            error.msg = "%s; %s" % (error.msg, failure)
        raise
    failure = remount(module, boot, "ro", timeout, "read-only as it was")
    if failure:
        raise BootclockError(failure)
    return done


# --- the trial boot -----------------------------------------------------------------
def tryboot_path(config):
    """tryboot.txt beside config.txt."""
    return os.path.join(os.path.dirname(config), TRYBOOT_NAME)


def trial_flag():
    """Whether this boot is a trial: the firmware's tryboot flag, true where
    nonzero; None where the firmware did not report it."""
    try:
        with open(TRYBOOT_FLAG, "rb") as flag:
            data = flag.read(64)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            return None
        raise BootclockError("cannot read the trial flag %s: %s" % (TRYBOOT_FLAG, reason(error)))
    if not data:
        return None
    return int.from_bytes(data, "big") != 0


def read_trial():
    """The record of a prepared trial boot, or None."""
    return read_json_record(TRIAL_RECORD, "the record of a trial boot")


def trial_capable():
    """What the latest probe found: true, false, or None (never probed)."""
    record = read_json_record(CAPABLE_RECORD, "the record of the trial probe")
    if record is None or not isinstance(record.get("capable"), bool):
        return None
    return record["capable"]


def record_capable(capable, boot_id):
    write_json_record(CAPABLE_RECORD, {"capable": capable, "boot_id": boot_id}, 0o644,
                      "the record of the trial probe")


def trial_facts(config, record=None, flag=None, capable=None):
    """The facts ansible_facts.bootclock.trial; the values already read may
    be given."""
    tryboot = tryboot_path(config)
    return {"flag": flag, "capable": capable, "prepared": record is not None and os.path.lexists(tryboot)}


def read_trial_facts(config):
    """The trial facts as the board has them now."""
    return trial_facts(config, read_trial(), trial_flag(), trial_capable())


def prepare_trial(module, planner, config, words, record, timeout):
    """Writes tryboot.txt with the planner (words: the switches of the text,
    or --current for a copy of config.txt) after the record of the trial,
    so that a tryboot.txt of the module's always has a record beside it."""
    write_json_record(TRIAL_RECORD, record, 0o600, "the record of a trial boot")
    argv = words + ["--write", TRYBOOT_NAME]
    found = with_boot_writable(module, os.path.dirname(config), timeout,
                               lambda: plan(module, planner, argv, timeout, config=config))
    if found.get("written") != tryboot_path(config):
        raise BootclockError("%s %s wrote %s, not %s" % (planner, command_line(argv), found.get("written"),
                                                         tryboot_path(config)))
    return found


def remove_trial(module, planner, config, timeout):
    """Removes tryboot.txt (with the planner, crash-safely), then the record
    of the trial; whether either was there."""
    tryboot = tryboot_path(config)
    there = os.path.lexists(tryboot)
    if there:
        argv = [planner, "--config", config, "--remove", TRYBOOT_NAME]

        def removal():
            rc, out, err = run(module, argv, timeout)
            if rc != 0:
                raise BootclockError("%s failed with exit status %d: %s"
                                     % (command_line(argv), rc, err.strip() or out.strip() or "no message"), rc=rc)
        with_boot_writable(module, os.path.dirname(config), timeout, removal)
    recorded = read_trial() is not None
    remove_json_record(TRIAL_RECORD, "the record of a trial boot")
    return there or recorded


# --- the firmware's readback ----------------------------------------------------------
# get_throttled's bits: the condition now; the same 16 bits up, at some time
# since boot.
THROTTLED_BITS = ((0x1, "under-voltage"), (0x2, "arm frequency capped"), (0x4, "throttled"),
                  (0x8, "soft temperature limit"))
SINCE_BOOT = 16
NO_VCGENCMD = "not verified: no vcgencmd on the board"


def vcgencmd_answer(module, vcgencmd, words, key, timeout):
    """What vcgencmd answers after "KEY=" ("arm_freq=500": "500"; a key
    ending in "(" takes any text up to the "="); None where it answers
    nothing of that form ("error=2 ..." for a setting it cannot report).
    Raises where it fails."""
    argv = [vcgencmd] + words
    rc, out, err = run(module, argv, timeout)
    if rc != 0:
        raise BootclockError("%s failed with exit status %d: %s"
                             % (command_line(argv), rc, err.strip() or out.strip() or "no message"))
    found, equals, value = out.strip().partition("=")
    if not equals or "\n" in value or not (found == key or key.endswith("(") and found.startswith(key)):
        return None
    return value.strip()


def number(text):
    """A setting's value as a number where it is one (500, -3, 0x1)."""
    for base in (0, 10):
        try:
            return int(text, base)
        except (TypeError, ValueError):
            pass
    return None


def applied(requested, reported):
    """Whether the firmware reports the value as written: True, False, or
    None where it reports none."""
    if reported is None:
        return None
    if number(requested) is not None and number(reported) is not None:
        return number(requested) == number(reported)
    return requested.strip() == reported.strip()


def throttled_names(value, shift):
    return [name for bit, name in THROTTLED_BITS if value & (bit << shift)]


def readback(module, lines, timeout):
    """What the firmware says it applied, for the lines of the block it read
    ({"name", "value"} each), the ARM clock, the core voltage and
    get_throttled; "not verified" without vcgencmd, or where it fails."""
    vcgencmd = module.get_bin_path("vcgencmd")
    if not vcgencmd:
        return {"verified": False, "reason": NO_VCGENCMD}
    try:
        found = []
        for line in lines:
            # A setting the firmware cannot report: no value (some make
            # vcgencmd fail, others answer "error=...").
            try:
                reported = vcgencmd_answer(module, vcgencmd, ["get_config", line["name"]], line["name"], timeout)
            except BootclockError:
                reported = None
            found.append({"name": line["name"], "requested": line["value"], "reported": reported,
                          "applied": applied(line["value"], reported)})
        clock = vcgencmd_answer(module, vcgencmd, ["measure_clock", "arm"], "frequency(", timeout)
        volts = vcgencmd_answer(module, vcgencmd, ["measure_volts", "core"], "volt", timeout)
        throttled = vcgencmd_answer(module, vcgencmd, ["get_throttled"], "throttled", timeout)
    except BootclockError as error:
        return {"verified": False, "reason": "not verified: " + error.msg}
    bits = number(throttled)
    if bits is None:
        return {"verified": False, "reason": "not verified: vcgencmd get_throttled answered %r" % throttled}
    try:
        core_volts = float(volts.rstrip("V")) if volts else None
    except ValueError:
        core_volts = None
    return {"verified": True, "lines": found, "arm_clock_hz": number(clock), "core_volts": core_volts,
            "throttled": throttled, "throttled_now": throttled_names(bits, 0),
            "throttled_since_boot": throttled_names(bits, SINCE_BOOT)}


def not_applied(found):
    """The warnings of a readback: one per line the firmware did not report
    as written."""
    warnings = []
    for line in found.get("lines", []) if found.get("verified") else []:
        if line["applied"] is False:
            warnings.append("the firmware did not apply %s as written: requested %s, it reports %s"
                            % (line["name"], line["requested"], line["reported"]))
        elif line["applied"] is None:
            warnings.append("the firmware did not report %s: requested %s, it reports no value"
                            % (line["name"], line["requested"]))
    return warnings
