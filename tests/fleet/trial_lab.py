"""trial_lab.py: what the fleet proof's trial steps (tests/fleet/proof/trial.py)
read from a run of the role and from the lab's firmware, and compare: the
readback the role reports against the answers the lab's vcgencmd gave at
that boot, the warnings of the lines the firmware did not apply as written,
and what the board's boots during a run were (trial, fallback, hang).

A boot's record is what fleet_board.py keeps as firmware.N in the board's
directory (firmware.PowerOn.record() and how the boot ended, "end").

Needs Python 3 only.
"""

import re

import firmware

# The lines a run of the role without single-core writes into a block, per
# profile, as the firmware reads them: [(name, value)] (bootclock's profiles;
# tests/model/bootclock_model.py holds them against the real binary).
PROFILE_LINES = {
    "standard": [("arm_freq", "500"), ("gpu_freq", "175"), ("core_freq", "175"), ("sdram_freq", "275"),
                 ("over_voltage", "-3")],
    "extreme": [("arm_freq", "400"), ("gpu_freq", "150"), ("core_freq", "150"), ("sdram_freq", "250"),
                ("over_voltage", "-4")],
}


def answer(record, asked):
    """The value in the lab's vcgencmd answer to ASKED at the boot of the
    record ("arm_freq=600" gives "600", "volt=1.2750V" gives "1.2750V")."""
    return record["vcgencmd"][asked].partition("=")[2]


def unapplied(record):
    """The settings the file read at the boot of the record set which the
    firmware did not apply as written, as vcgencmd's get_config reports
    them: [(name, requested, reported)]."""
    found = []
    for name, value in record.get("requested", {}).items():
        reported = answer(record, f"get_config {name}")
        if reported != value:
            found.append((name, value, reported))
    return found


# get_throttled's bits (vcgencmd in the firmware's documentation): now, and
# the same since boot (from 0x10000).
THROTTLED_NOW = 0xF
THROTTLED_SINCE_BOOT = 0xF0000


def expected_readback(record, lines):
    """The readback the role should report for a boot of the lab's firmware
    (its record) whose file held LINES: the fields the role's readback
    holds, from the lab's vcgencmd answers."""
    throttled = int(answer(record, "get_throttled"), 16)
    return {
        "verified": True,
        "lines": [{"name": name, "requested": value, "reported": answer(record, f"get_config {name}"),
                   "applied": answer(record, f"get_config {name}") == value} for name, value in lines],
        "arm_clock_hz": int(answer(record, "measure_clock arm")),
        "core_volts": float(answer(record, "measure_volts core").rstrip("V")),
        "throttled": throttled,
        "throttled_now": bool(throttled & THROTTLED_NOW),
        "throttled_since_boot": bool(throttled & THROTTLED_SINCE_BOOT),
    }


def readback_mismatches(found, expected):
    """Where the readback the role reported (FOUND, a mapping or None)
    differs from the one the lab's firmware gives (expected_readback):
    ["what: found ..., expected ..."], empty when they agree. Values are
    compared as the words they print (a requested 500 and "500" agree);
    the throttled bits as numbers, whatever their notation; the voltage to
    a tenth of a millivolt."""
    if not isinstance(found, dict):
        return [f"no readback (found {found!r})"]
    wrong = []
    if found.get("verified") is not True:
        wrong.append(f"verified: found {found.get('verified')!r} ({found.get('reason', 'no reason')!r}), "
                     "expected true")
        return wrong
    lines = found.get("lines")
    if not isinstance(lines, list):
        return wrong + [f"lines: found {lines!r}, expected a list"]
    names = [line.get("name") for line in lines if isinstance(line, dict)]
    wanted = [line["name"] for line in expected["lines"]]
    if names != wanted:
        wrong.append(f"the lines' names: found {names}, expected {wanted}")
    by_name = {line.get("name"): line for line in lines if isinstance(line, dict)}
    for want in expected["lines"]:
        line = by_name.get(want["name"])
        if line is None:
            continue
        for field in ("requested", "reported"):
            if str(line.get(field)) != want[field]:
                wrong.append(f"{want['name']} {field}: found {line.get(field)!r}, expected {want[field]!r}")
        if line.get("applied") is not want["applied"]:
            wrong.append(f"{want['name']} applied: found {line.get('applied')!r}, expected {want['applied']!r}")
    if found.get("arm_clock_hz") != expected["arm_clock_hz"]:
        wrong.append(f"arm_clock_hz: found {found.get('arm_clock_hz')!r}, expected {expected['arm_clock_hz']}")
    volts = found.get("core_volts")
    if not isinstance(volts, (int, float)) or abs(volts - expected["core_volts"]) > 0.0001:
        wrong.append(f"core_volts: found {volts!r}, expected {expected['core_volts']}")
    throttled = found.get("throttled")
    try:
        bits = int(str(throttled), 0)
    except ValueError:
        bits = None
    if bits != expected["throttled"]:
        wrong.append(f"throttled: found {throttled!r}, expected {expected['throttled']:#x}")
    for field in ("throttled_now", "throttled_since_boot"):
        # Lists of the bits' names: empty when none is set.
        shown = found.get(field)
        if not isinstance(shown, list) or bool(shown) != expected[field]:
            wrong.append(f"{field}: found {shown!r}, expected {'some' if expected[field] else 'no'} names")
    return wrong


def readbacks(results, host):
    """Every readback the run's results hold for HOST, in the order of the
    tasks: a task's own "readback", or the facts' or the info module's
    bootclock.readback."""
    found = []
    for play in results.get("plays", []):
        for task in play.get("tasks", []):
            result = task["hosts"].get(host)
            if not isinstance(result, dict):
                continue
            for where in (result, result.get("bootclock"), result.get("ansible_facts", {}).get("bootclock")):
                if isinstance(where, dict) and isinstance(where.get("readback"), dict):
                    found.append(where["readback"])
                    break
    return found


def failure_messages(results, host):
    """The messages of the tasks that failed on HOST: [(task name, msg)]."""
    return [
        (task["task"]["name"], str(task["hosts"][host].get("msg", "")))
        for play in results.get("plays", [])
        for task in play.get("tasks", [])
        if task["hosts"].get(host, {}).get("status") == "failed"
    ]


# --- the controller's warnings ------------------------------------------------
# Ansible's default callback prints a warning as "[WARNING]: TEXT", wrapped
# at the width of its terminal into lines that follow it without a prefix;
# the warning ends at an empty line or at the next line of the output's own
# (a banner, a host's result, another warning).
WARNING_START = re.compile(r"^\[(DEPRECATION WARNING|WARNING)\]:? ?")
OUTPUT_LINE = re.compile(r"^(\[|TASK |PLAY|RUNNING HANDLER|ok:|changed:|skipping:|fatal:|failed:|included:|"
                         r"FAILED - |META:|NOTIFIED|\S+\s+: ok=)")


def warning_texts(output):
    """Each warning of a controller's output as one text, its wrapped lines
    joined with blanks: [(line number, text)]."""
    found = []
    current = None
    for number, line in enumerate(output.splitlines(), 1):
        start = WARNING_START.match(line)
        if start:
            current = [number, line[start.end():].strip()]
            found.append(current)
        elif current is not None and line.strip() and not line.startswith(" ") and not OUTPUT_LINE.match(line):
            current[1] += " " + line.strip()
        else:
            current = None
    return [(number, text) for number, text in found]


def names_line(text, name, requested, reported):
    """Whether a warning's text names the line and both its values (as
    words of their own: 500 is not in 1500)."""
    words = set(re.findall(r"[A-Za-z_]+|[+-]?[0-9]+(?:\.[0-9]+)?|0x[0-9a-fA-F]+", text))
    return name in words and requested in words and reported in words


def sort_warnings(warnings, lines):
    """The controller's WARNINGS [(line number, text)] against the LINES
    [(name, requested, reported)] the firmware did not apply as written:
    (the warnings naming none of them, the lines no warning names)."""
    unexplained = [(number, text) for number, text in warnings
                   if not any(names_line(text, *line) for line in lines)]
    unnamed = [line for line in lines if not any(names_line(text, *line) for _, text in warnings)]
    return unexplained, unnamed


# --- the boots of a run -------------------------------------------------------


def describe(record):
    """A boot's record in a few words: the file read, flag, hang, end."""
    if record is None:
        return "no record"
    how = "hung" if record.get("hangs") else "booted"
    flag = "in a trial" if record.get("tryboot") else "no trial"
    return f"{how} {record.get('file')} ({flag}), ended: {record.get('end', 'running')}"


def trial_boots(records):
    """The records of the boots that read tryboot.txt under the flag."""
    return [record for record in records if record and record.get("tryboot") and record.get("file") == "tryboot.txt"]


def applied_from(text, model):
    """What the lab's firmware applies from TEXT on the model (the values of
    a boot record's "applied")."""
    return firmware.applied_settings(text, model).values
