#!/usr/bin/python3
"""bootclock_model.py: what a run of bootclock writes into config.txt, and
what fsck.fat's reports of a boot partition mean, in one place for the labs.

The text format (the settings blocks, the lotto record, the "[all]" line,
the timestamp line, how an update or an undo removes earlier blocks) is
bootclock's own; this module restates it once so that the labs can predict
a run's text, mask its timestamps and recognise its blocks. Its tests
(test_bootclock_model.py) hold it against the real binary.

Command line, for the labs' shell scripts (texts are read and written as
bytes; "after" refuses a text that is not UTF-8, as bootclock does):

  bootclock_model.py block standard|extreme [--core-lines] [--timestamp TS]
      the settings block a run appends (timestamp masked unless given)
  bootclock_model.py after FILE [SWITCH...] [--cores N] [--lucky]
                     [--core-draw] [--timestamp TS]
      the text bootclock with the switches (--extreme, --singlecore,
      --lotto, --force, --undo) leaves in a config.txt holding FILE, on a
      board with N cores (default 4); with --lotto the draw is lost unless
      --lucky, and the single-core draw won with --core-draw; the new
      timestamps masked unless given
  bootclock_model.py needs-all-line FILE
      exit status 0 when a block appended to FILE gets an "[all]" line
      before it, 1 when not
  bootclock_model.py mask FILE [--from TS --to TS]
      FILE with the timestamp line of each block shown masked ("#@TS@"),
      only those between FROM and TO (inclusive) when given
  bootclock_model.py state FILE
      what bootclock's lines in FILE say, as words on one line: "marker"
      and "mm_update" (the text holds them anywhere: what an undo must
      leave none of), "standard", "extreme", "lotto" (the state lines, as
      bootclock detects them), "cores" (core lines); "none" for none
  bootclock_model.py fsck-class REPORT...
      the class of each fsck.fat report (tests/boards/fsck-classes.txt), one
      a line

Needs Python 3 only.
"""

import argparse
import dataclasses
import datetime
import itertools
import os
import re
import sys

MARKER = "#UC8776832"
STATE_KEY = "mm_update="
# The five value lines of each profile and its state line.
PROFILES = {
    "standard": (("arm_freq=500", "gpu_freq=175", "core_freq=175", "sdram_freq=275",
                  "over_voltage=-3"), "mm_update=1"),
    "extreme": (("arm_freq=400", "gpu_freq=150", "core_freq=150", "sdram_freq=250",
                 "over_voltage=-4"), "mm_update=2"),
}
CORE_LINES = ("# Core configuration", "arm_control=0x1")
LOTTO_STATE = "mm_update=3"
ALL_HEADER = "[all]"
# What a masked timestamp reads (after the line's "#").
MASK = "@TS@"
TIMESTAMP_DIGITS = 14
TIMESTAMP = re.compile(r"[0-9]{14}")

# The switches of bootclock that decide what a run writes.
SWITCHES = ("--undo", "--extreme", "--lotto", "--force", "--singlecore")

# The lines an update or an undo removes when the text's first "[all]"
# section holds no block of bootclock's (its pattern path): those beginning
# with the prefix and at least that many decimal digits, in this order.
LINE_PATTERNS = (
    (MARKER, 0),
    ("#", TIMESTAMP_DIGITS),
    ("arm_freq=", 1),
    ("gpu_freq=", 1),
    ("core_freq=", 1),
    ("sdram_freq=", 1),
    ("over_voltage=", 0),
    ("arm_control=", 0),
    (STATE_KEY, 1),
    (CORE_LINES[0], 0),
)


# ---------------------------------------------------------------------------
# What a run writes.

def timestamp(moment=None):
    """A timestamp as bootclock writes it: local time, 14 digits."""
    moment = moment or datetime.datetime.now()
    return moment.strftime("%Y%m%d%H%M%S")


def settings_block(profile, stamp=MASK, cores=False):
    """The settings block of a profile ("standard" or "extreme"): a line
    feed, the marker line, "#" and the timestamp, the value lines, the core
    lines and an empty line when wanted, the state line."""
    values, state = PROFILES[profile]
    lines = [MARKER, "#" + stamp, *values]
    if cores:
        lines += [*CORE_LINES, ""]
    lines.append(state)
    return "\n" + "\n".join(lines) + "\n"


def lotto_record(stamp=MASK):
    """The record of a lost draw: the marker line, the timestamp line and
    the lotto state line, after a line feed."""
    return f"\n{MARKER}\n#{stamp}\n{LOTTO_STATE}\n"


def normalise_line_ends(text):
    """The text as bootclock reads it: every CR LF and lone CR turned into LF."""
    return text.replace("\r\n", "\n").replace("\r", "\n")


def section_filter(line):
    """The filter of a section header line ("[" first after blanks, a "]"
    after it; the text between, blanks stripped), None for another line."""
    stripped = line.lstrip(" \t")
    if not stripped.startswith("["):
        return None
    close = stripped.find("]", 1)
    return None if close < 0 else stripped[1:close].strip(" \t")


def last_section_filter(text):
    """The filter of the text's last section header, None without one."""
    for line in reversed(text.split("\n")):
        found = section_filter(line)
        if found is not None:
            return found
    return None


def needs_all_line(text):
    """Whether lines appended to the text stand under a conditional filter,
    so that bootclock puts an "[all]" line before the block it appends."""
    found = last_section_filter(text)
    return found is not None and found != "all"


def append_block(text, block):
    """The text with the block appended, after an "[all]" line (on a line of
    its own; the block's first line feed ends it) where needed."""
    if needs_all_line(text):
        if text and not text.endswith("\n"):
            text += "\n"
        text += ALL_HEADER
    return text + block


@dataclasses.dataclass(frozen=True)
class State:
    """What earlier runs left, as bootclock detects it: a state line
    anywhere in the text, as a plain substring."""
    standard: bool
    extreme: bool
    lotto: bool

    @property
    def modified(self):
        return self.standard or self.extreme or self.lotto


def detect_state(text):
    return State(standard="mm_update=1" in text, extreme="mm_update=2" in text,
                 lotto=LOTTO_STATE in text)


def digits_at(text, pos, limit=None):
    """How many decimal digits (any script, as bootclock counts them) stand
    at text[pos], at most limit."""
    count = 0
    while (limit is None or count < limit) and pos + count < len(text) and text[pos + count].isdecimal():
        count += 1
    return count


def remove_marked_stretches(section):
    """Every stretch from a marker to the first later "mm_update=" with its
    decimal digits removed, left to right; a marker with none after it
    stays, and so does everything after it."""
    out, copied, search = [], 0, 0
    while True:
        start = section.find(MARKER, search)
        if start < 0:
            break
        end = None
        key = section.find(STATE_KEY, start + len(MARKER))
        while key >= 0:
            count = digits_at(section, key + len(STATE_KEY))
            if count:
                end = key + len(STATE_KEY) + count
                break
            key = section.find(STATE_KEY, key + 1)
        if end is None:
            break
        out.append(section[copied:start])
        copied = search = end
    out.append(section[copied:])
    return "".join(out)


def pattern_line(line):
    """Whether the pattern path removes the line (without its line feed)."""
    for prefix, min_digits in LINE_PATTERNS:
        if line.startswith(prefix) and digits_at(line, len(prefix), min_digits) == min_digits:
            return True
    return False


def remove_settings(text):
    """The text without bootclock's blocks, as an update or an undo removes
    them: inside the first "[all]" section (up to and including the next
    "["), every stretch from a marker to a state line's digits, in every
    place that section's text occurs; when that changes nothing, every line
    of the line patterns (with its line feed; a last line without one
    stays), then no more than one empty line anywhere."""
    start = text.find(ALL_HEADER)
    if start >= 0:
        after = text.find("[", start + len(ALL_HEADER))
        section = text[start:] if after < 0 else text[start:after + 1]
        cleaned = remove_marked_stretches(section)
        if cleaned != section:
            return text.replace(section, cleaned)
    lines = text.split("\n")
    kept = [line for line in lines[:-1] if not pattern_line(line)] + lines[-1:]
    return re.sub(r"\n{3,}", "\n\n", "\n".join(kept))


def refresh_lotto(text, stamp=MASK):
    """Every lotto record (marker line, a line beginning with "#", the lotto
    state line) restamped; nothing else changes."""
    out, copied, search = [], 0, 0
    while True:
        marker = text.find(MARKER, search)
        if marker < 0:
            break
        line_start = marker + len(MARKER) + 1
        line_end = -1
        if line_start < len(text) and text[line_start - 1] == "\n" and text[line_start] == "#":
            line_end = text.find("\n", line_start)
        if line_end < 0 or not text.startswith(LOTTO_STATE, line_end + 1):
            search = marker + 1
            continue
        out.append(text[copied:line_start] + "#" + stamp)
        copied = line_end
        search = line_end + 1 + len(LOTTO_STATE)
    out.append(text[copied:])
    return "".join(out)


def after_run(before, switches=(), stamp=MASK, cores=4, lucky=False, core_draw=False):
    """The text bootclock with the switches leaves in a config.txt that held
    before (a str, line ends as in the file), on a board with that many
    cores. With --lotto (without --force) the draw is lost unless lucky;
    core_draw: the lotto's single-core draw was won. An undo that finds
    nothing to remove writes nothing: the text comes back as it was."""
    unknown = set(switches) - set(SWITCHES)
    if unknown:
        raise ValueError(f"not a switch that decides the text: {' '.join(sorted(unknown))}")
    undo, extreme, lotto, force, singlecore = (s in switches for s in SWITCHES)
    text = normalise_line_ends(before)
    state = detect_state(text)
    if undo:
        return remove_settings(text) if state.modified else before
    core_lines = (singlecore or (lotto and core_draw)) and cores > 1
    block = settings_block("extreme" if extreme else "standard", stamp, core_lines)
    if lotto and not force:
        if state.lotto:
            return refresh_lotto(text, stamp)
        if not lucky:
            return text + lotto_record(stamp)
    if state.modified:
        text = remove_settings(text)
    return append_block(text, block)


def possible_texts(before, switches=(), stamp=MASK, cores=4):
    """Every text the run can leave, whichever way its random draws go."""
    draws = itertools.product((False, True), repeat=2) if "--lotto" in switches else [(False, False)]
    return {after_run(before, switches, stamp, cores, lucky, core_draw) for lucky, core_draw in draws}


def mask(text, since=None, until=None):
    """The text with the timestamp line of each block (the line after a
    marker line: "#" and 14 digits) shown as "#@TS@"; with bounds only the
    timestamps between them (inclusive). Nothing else changes."""
    lines = text.split("\n")
    for i in range(1, len(lines)):
        line = lines[i]
        if lines[i - 1] == MARKER and line.startswith("#") and TIMESTAMP.fullmatch(line[1:]):
            if (since is None or line[1:] >= since) and (until is None or line[1:] <= until):
                lines[i] = "#" + MASK
    return "\n".join(lines)


def state_words(text):
    """What bootclock's lines in the text say, as words (state FILE)."""
    state = detect_state(text)
    lines = text.split("\n")
    words = [word for word, present in (
        ("marker", MARKER in text),
        ("mm_update", STATE_KEY[:-1] in text),
        ("standard", state.standard),
        ("extreme", state.extreme),
        ("lotto", state.lotto),
        ("cores", any(lines[i:i + 2] == list(CORE_LINES) for i in range(len(lines)))),
    ) if present]
    return words or ["none"]


# ---------------------------------------------------------------------------
# What fsck.fat says.

FSCK_CLASSES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boards",
                                 "fsck-classes.txt")


def load_fsck_classes(path=FSCK_CLASSES_FILE):
    """The classes of fsck-classes.txt in their order, each with its
    patterns; the first, "-", holds the lines that say nothing."""
    classes = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if line.startswith("#") or not line.strip():
                continue
            name, tab, pattern = line.rstrip("\n").partition("\t")
            if not tab:
                raise ValueError(f"{path}:{number}: no tab between the class and its pattern")
            if not classes or classes[-1][0] != name:
                classes.append((name, []))
            classes[-1][1].append(re.compile(pattern))
    if not classes or classes[0][0] != "-":
        raise ValueError(f"{path}: the first class must be \"-\", the lines that say nothing")
    return classes


FSCK_CLASSES = load_fsck_classes()
# Every class a report can get, from the most harmless to the worst.
FSCK_CLASS_NAMES = ["clean"] + [name for name, _ in FSCK_CLASSES[1:]] + ["damaged"]


def fsck_findings(report):
    """The lines of an fsck.fat report that say something about the disk."""
    quiet = FSCK_CLASSES[0][1]
    return [line for line in report.splitlines() if not any(p.search(line) for p in quiet)]


def fsck_class(report):
    """The class of an fsck.fat report: the first after whose lines, and
    those of the classes before it, nothing is left; "clean" when nothing
    was there, "damaged" when lines no class knows are left."""
    rest = fsck_findings(report)
    if not rest:
        return "clean"
    for name, patterns in FSCK_CLASSES[1:]:
        rest = [line for line in rest if not any(p.search(line) for p in patterns)]
        if not rest:
            return name
    return "damaged"


# ---------------------------------------------------------------------------
# Command line.

def read_config(path, strict=False):
    """A file's text; bytes that are not UTF-8 kept as they are, or, when
    strict (a text bootclock must take), an error."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8", "strict" if strict else "surrogateescape")
    except UnicodeDecodeError as e:
        raise SystemExit(f"{path}: not valid UTF-8 (invalid byte at offset {e.start}): "
                         "bootclock refuses it") from None


def write(text):
    sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape"))


def checked_stamp(value):
    if value is not None and not TIMESTAMP.fullmatch(value):
        raise argparse.ArgumentTypeError(f"not a timestamp of 14 digits: {value}")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bootclock_model.py", description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("block")
    command.add_argument("profile", choices=sorted(PROFILES))
    command.add_argument("--core-lines", action="store_true")
    command.add_argument("--timestamp", type=checked_stamp)
    command = commands.add_parser("after")
    command.add_argument("file")
    for switch in SWITCHES:
        command.add_argument(switch, action="store_true")
    command.add_argument("--cores", type=int, default=4)
    command.add_argument("--lucky", action="store_true")
    command.add_argument("--core-draw", action="store_true")
    command.add_argument("--timestamp", type=checked_stamp)
    command = commands.add_parser("needs-all-line")
    command.add_argument("file")
    command = commands.add_parser("mask")
    command.add_argument("file")
    command.add_argument("--from", dest="since", type=checked_stamp)
    command.add_argument("--to", dest="until", type=checked_stamp)
    command = commands.add_parser("state")
    command.add_argument("file")
    command = commands.add_parser("fsck-class")
    command.add_argument("reports", nargs="+")
    args = parser.parse_args(argv)

    if args.command == "block":
        write(settings_block(args.profile, args.timestamp or MASK, args.core_lines))
    elif args.command == "after":
        switches = [s for s in SWITCHES if getattr(args, s[2:])]
        write(after_run(read_config(args.file, strict=True), switches, args.timestamp or MASK, args.cores,
                        args.lucky, args.core_draw))
    elif args.command == "needs-all-line":
        return 0 if needs_all_line(read_config(args.file)) else 1
    elif args.command == "mask":
        write(mask(read_config(args.file), args.since, args.until))
    elif args.command == "state":
        print(" ".join(state_words(read_config(args.file))))
    elif args.command == "fsck-class":
        for report in args.reports:
            with open(report, encoding="utf-8", errors="replace") as f:
                print(fsck_class(f.read()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
