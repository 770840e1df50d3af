"""cuts_lab.py: the logic of the fleet lab's power cuts inside runs of the
Ansible role bootclock (tests/fleet/proof/cuts.py runs them on the boards):
which cuts to make (a seeded schedule), in which phase of the run a cut
fell (read from the playbook's output), what a cut's outcome means, and the
table of phases and outcomes.

A phase of a run is the time from one of the role's task banners to the
next banner: installing the package, bootclock's plan and write, and the
reboot. The role's task names change; the substrings below are the parts of
them the lab relies on. One phase is aimed at from the board itself: dpkg's
run under ansible.builtin.apt, inside the install.

The long run goes in lanes (one lab each, side by side): each takes its
share of the schedule; `merge` makes one report of the lanes' cuts.json.
"""

import dataclasses
import json
import random
import statistics
import sys

# The phases, in the order a run goes through them, and the substring of the
# banner of the task that starts each. A run with a reboot for new firmware
# settings goes through a trial: "tryboot" is the module's write of
# tryboot.txt (its task is "Run bootclock" as for "write"; the run says
# which), "trial" the reboot into the trial, the trial boot and its health,
# "commit" bootclock's real run in the trial and the removal of tryboot.txt.
PHASE_TASKS = {
    "install": "Install the package",
    "write": "Run bootclock",
    "reboot": "Reboot the board",
    "tryboot": "Run bootclock",
    "trial": "Reboot the board into the trial of its new settings",
    "commit": "Keep the settings the trial runs",
}
# A phase whose clock starts on the board, not at a banner: "dpkg" starts
# when ansible.builtin.apt, in the task "Install the package", has started
# dpkg (to unpack and configure the package), and lasts while that dpkg run
# goes on. A cut there leaves the package half installed, which the next
# run's "dpkg --configure -a" must finish.
DPKG = "dpkg"
# Another: "removal" is the planner's removal of tryboot.txt
# (bootclock-plan --remove) inside the commit, once config.txt holds the
# trial's settings: the cut comes as soon as the board shows it running.
REMOVAL = "removal"
# The module's planner and bootclock's write are one task ("Run bootclock"):
# the write phase covers both.
PHASES = ("install", DPKG, "write", "reboot", "tryboot", "trial", "commit", REMOVAL)
# The phases of a run that goes through a trial (bootclock_trial required);
# the others' runs have none ("reboot": an ordinary reboot, bootclock_trial
# off).
TRIAL_PHASES = ("tryboot", "trial", "commit", REMOVAL)

# The seconds after its task's banner within which a phase's cut falls
# (uniformly): about each phase's length on the Pi 2 under load with the
# role of before its Python module (installing 29 to 41 s, the dry run 9 to
# 23 s, "Run bootclock" 7 to 17 s, the reboot 160 s and more); the Zero
# takes longer, the Pi 3 less. A cut that comes after its phase has ended
# falls in a later task, and the table says which. The trial's phases as
# seen on the Pi 3 with the settle time of 5 s (the write of tryboot.txt 3
# to 13 s, the trial reboot to the end of its health 48 to 51 s, the commit
# 4 to 7 s, most of it the module's start: a cut 5.6 s in came after it); a slower board's trial lasts longer, and its cuts fall more in the
# shutdown and the boot. "removal" is cut when it is seen, at once.
WINDOWS = {
    "install": (0.0, 40.0),
    DPKG: (0.0, 4.0),
    "write": (0.0, 25.0),
    "reboot": (0.0, 120.0),
    "tryboot": (0.0, 15.0),
    "trial": (0.0, 60.0),
    "commit": (0.0, 4.0),
    REMOVAL: (0.0, 0.0),
}

# What a playbook's output shows as a task's start.
BANNERS = ("TASK [", "RUNNING HANDLER [")
# The phase of a cut made after the run had ended.
ENDED = "ended"
BEFORE_RUN = "before the first task"

# The text outcomes of a cut: config.txt as the board reads it after the
# cut, compared with the text before the run and the text the run writes.
TEXT_BEFORE, TEXT_AFTER, TEXT_NEITHER = "before", "after", "neither"


@dataclasses.dataclass(frozen=True)
class Cut:
    """One cut of the schedule: its number, the board, the phase whose task
    banner starts the clock, and the seconds from the banner to the cut."""

    number: int
    board: str
    phase: str
    delay: float

    @property
    def name(self):
        return f"cut{self.number:02d}-{self.board}-{self.phase.replace(' ', '-')}"


def schedule(count, boards, seed, windows=WINDOWS):
    """COUNT cuts spread evenly over the phases and the boards (every pair of
    a phase and a board once before any twice, their order drawn from SEED),
    each with a delay drawn within its phase's window. The cuts of a board
    come together, the boards in the order given, so that a board is powered
    on once for all its cuts."""
    rng = random.Random(seed)
    pairs = [(board, phase) for board in boards for phase in PHASES]
    drawn = []
    while len(drawn) < count:
        rng.shuffle(pairs)
        drawn.extend(pairs[: count - len(drawn)])
    cuts = []
    for board in boards:
        for board_of, phase in drawn:
            if board_of == board:
                low, high = windows[phase]
                cuts.append((board, phase, round(rng.uniform(low, high), 1)))
    return [Cut(number, board, phase, delay) for number, (board, phase, delay) in enumerate(cuts, 1)]


def lane_share(cuts, lane, lanes):
    """Lane LANE's cuts (1 <= LANE <= LANES) when the schedule CUTS runs in
    LANES labs side by side, in the schedule's order. Each board's cuts are
    dealt out to the lanes in turn, phase by phase (in PHASES order, and
    within a phase in the schedule's), so that each lane gets each board's
    phases as evenly as the whole, and each board's cuts stay together."""
    if not 1 <= lane <= lanes:
        raise ValueError(f"lane {lane} of {lanes}")
    order = {phase: index for index, phase in enumerate(PHASES)}
    mine = set()
    for board in dict.fromkeys(cut.board for cut in cuts):
        dealt = sorted((cut for cut in cuts if cut.board == board),
                       key=lambda cut: (order.get(cut.phase, len(order)), cut.number))
        mine.update(cut.number for index, cut in enumerate(dealt) if index % lanes == lane - 1)
    return [cut for cut in cuts if cut.number in mine]


def banners(log):
    """The task names of a playbook's output, in order, as the banners show
    them (a role's task as "ROLE : NAME", the handlers' too); a banner the
    output has only begun to write is left out."""
    names = []
    for line in log.split("\n")[:-1]:
        for start in BANNERS:
            if line.startswith(start):
                end = line.rfind("]")
                if end > len(start):
                    names.append(line[len(start):end])
    return names


# How a host's result of a task starts in the output.
RESULTS = ("ok:", "changed:", "skipping:", "fatal:", "failed:")


def skipped(log):
    """The numbers (0, 1, ... in the order of banners()) of the tasks the
    output shows skipped: the first result line after the banner (other
    lines, such as the time a profiling callback prints, may come between)
    is "skipping: ..."."""
    found = set()
    number = -1
    first = False
    for line in log.split("\n"):
        if line.startswith(BANNERS):
            number += 1
            first = True
        elif first and line.startswith(RESULTS):
            first = False
            if line.startswith("skipping:"):
                found.add(number)
    return found


def phase_of_task(name, trial=False):
    """The phase a task starts (its name holds the phase's substring), or
    None; in a run with a trial (TRIAL), the phases of such a run: its
    "Run bootclock" writes tryboot.txt. The longest substring that the name
    holds wins ("Reboot the board into the trial of its new settings"
    over "Reboot the board")."""
    found, length = None, 0
    for phase, part in PHASE_TASKS.items():
        if (phase == "write" and trial) or (phase == "tryboot" and not trial):
            continue
        if part in name and len(part) > length:
            found, length = phase, len(part)
    return found


def task_of(name):
    """A task's own name, without the role's prefix ("ROLE : ")."""
    return name.split(" : ", 1)[-1]


def phase_at_cut(log, ended=False, trial=False):
    """The phase a run was in when its board's power was cut, read from its
    output up to the cut: the last task banner's phase; the task's own name
    when it starts none of the phases or was skipped (a task of a phase may
    be skipped: the role's check runs have a "Run bootclock" of their own);
    ENDED when the run had ended."""
    if ended or "PLAY RECAP" in log:
        return ENDED
    names = banners(log)
    if not names:
        return BEFORE_RUN
    if len(names) - 1 in skipped(log):
        return f"{task_of(names[-1])} (skipped)"
    return phase_of_task(names[-1], trial) or task_of(names[-1])


def phase_started(log, phase):
    """The number (in the order of banners()) of the banner that started
    the phase in the run's output: the first banner of the phase's task
    that the output shows not skipped, with a result or none yet; None when
    there is none."""
    names = banners(log)
    gone = skipped(log)
    trial = phase in TRIAL_PHASES
    for number, name in enumerate(names):
        if phase_of_task(name, trial) == phase and number not in gone:
            return number
    return None


def phase_durations(seen, end, skipped=(), trial=False):
    """How long each phase of one run lasted: SEEN is [(seconds, task name)]
    in the order the banners appeared, END the seconds when the run ended
    (or was cut), SKIPPED the numbers of the tasks skipped (skipped()). A
    phase lasts until the next banner (or END): {phase: seconds}; a phase
    the run did not reach or skipped is absent."""
    found = {}
    for i, (start, name) in enumerate(seen):
        phase = phase_of_task(name, trial)
        if phase is not None and i not in skipped:
            stop = seen[i + 1][0] if i + 1 < len(seen) else end
            found[phase] = found.get(phase, 0.0) + (stop - start)
    return found


def text_outcome(text, before, after, mask):
    """Where a cut left config.txt: TEXT_BEFORE or TEXT_AFTER when it is the
    whole text before the run or the whole text the run writes (timestamps
    masked with MASK), TEXT_NEITHER otherwise."""
    found = mask(text)
    if found == mask(before):
        return TEXT_BEFORE
    if found == mask(after):
        return TEXT_AFTER
    return TEXT_NEITHER


# What a board holds in its temporary directories, one line each (the
# script's output is parsed by leftovers()): "tmp PATH" for every name
# holding "bootclock" under /tmp and /var/tmp, "ansible PATH COUNT" for each
# of Ansible's remote temporary directories in root's and the users' homes,
# with how many files and directories it holds.
LEFTOVERS_SCRIPT = (
    "find /tmp /var/tmp -name '*bootclock*' -prune -printf 'tmp %p\\n' 2>/dev/null; "
    "for d in /root/.ansible/tmp/ansible-tmp-* /home/*/.ansible/tmp/ansible-tmp-*; do "
    "[ -d \"$d\" ] && echo \"ansible $d $(find \"$d\" -mindepth 1 | wc -l)\"; done; true"
)


def leftovers(listing):
    """What a run left in the board's temporary directories, from the
    output of LEFTOVERS_SCRIPT: (leftovers, empty) where leftovers are the
    paths of bootclock's names and of Ansible's directories holding files,
    empty those of Ansible's empty directories."""
    found, empty = [], []
    for line in listing.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "tmp" and rest:
            found.append(rest)
        elif kind == "ansible" and rest:
            path, _, count = rest.rpartition(" ")
            (found if count != "0" else empty).append(path or rest)
    return found, empty


# Run on the board while a cut waits for dpkg: a line "dpkg" when a dpkg run
# that changes packages starts, "none" when it is over. The role's dpkg runs
# are ansible.builtin.apt's (dpkg -i of the copied package, and apt-get
# remove) and its "dpkg --configure -a", whose parents are apt-get or the
# module's Python; dpkg's queries (dpkg --print-architecture, dpkg-query)
# do not count. Shell builtins in a loop over /proc, so that the watcher
# itself barely slows the board; only a dpkg whose parent is one of those
# has its command line read (tr: the arguments are NUL-separated).
def dpkg_watch(dpkg="dpkg", parents=("apt-get", "python3")):
    """The watcher's script; the programs' names as the board's (tests
    give their stand-ins names of their own)."""
    wanted = "|".join(f"'{name}'" for name in parents)
    return (
        "last=none; while :; do now=none; "
        "for p in /proc/[0-9]*; do "
        "read -r c 2>/dev/null <\"$p/comm\" || continue; [ \"$c\" = '" + dpkg + "' ] || continue; "
        "pp=; while read -r k v; do if [ \"$k\" = PPid: ]; then pp=$v; break; fi; done 2>/dev/null <\"$p/status\"; "
        "read -r pc 2>/dev/null <\"/proc/$pp/comm\" || continue; case $pc in " + wanted + ") ;; *) continue ;; esac; "
        "case \" $(tr '\\000' ' ' 2>/dev/null <\"$p/cmdline\") \" in "
        "*' --unpack '*|*' --install '*|*' -i '*|*' --configure '*|*' --triggers-only '*|*' --remove '*|*' --purge '*) "
        "now=dpkg; break ;; esac; "
        "done; "
        "[ $now = $last ] || { echo $now; last=$now; }; "
        "sleep 0.05; done"
    )


DPKG_WATCH = dpkg_watch()


# Run on the board while a cut waits for the removal of tryboot.txt: the
# commit writes config.txt, then the planner removes tryboot.txt, a fraction
# of a second later; too short for a look at /proc. So the watcher reads
# config.txt over and over (shell builtins, no pause: it slows the board,
# which only widens the window) and prints "remove" once config.txt differs
# from its text when the watcher started while tryboot.txt is still there,
# then "removed" once tryboot.txt is gone, and ends. It is started in the
# trial boot, before the commit.
def removal_watch(config="/boot/firmware/config.txt", tryboot="/boot/firmware/tryboot.txt"):
    """The watcher's script; the files' paths as the board's (tests give
    files of their own)."""
    read = f"s=; while IFS= read -r l; do s=\"$s|$l\"; done 2>/dev/null <'{config}'; "
    return (
        read + "first=$s; last=none; "
        "while :; do " + read +
        "now=none; if [ \"$s\" != \"$first\" ]; then "
        f"if [ -e '{tryboot}' ]; then now=remove; else now=removed; fi; fi; "
        "[ $now = $last ] || { echo $now; last=$now; }; "
        "[ $now = removed ] && exit 0; "
        "done"
    )


REMOVAL_WATCH = removal_watch()

# What a cut inside a trial's run left of tryboot.txt: none, a whole text
# (the planned one, or the copy of config.txt a probe boots), or neither.
TRYBOOT_ABSENT, TRYBOOT_WHOLE, TRYBOOT_TORN = "tryboot.txt absent", "tryboot.txt whole", "tryboot.txt torn"


def tryboot_outcome(text, whole, mask):
    """TEXT is tryboot.txt after the cut (None: absent), WHOLE the texts it
    may hold whole."""
    if text is None:
        return TRYBOOT_ABSENT
    return TRYBOOT_WHOLE if any(mask(text) == mask(each) for each in whole) else TRYBOOT_TORN

@dataclasses.dataclass
class Outcome:
    """What was found after one cut; None where that check did not run."""

    phase: str = ""
    came_up: bool = None
    text: str = None
    rerun_ok: bool = None
    rerun_text_ok: bool = None
    third_changed: int = None
    leftovers: list = None
    # The package as the cut left it ("ii 1.0.0", "iU 1.0.0", "not
    # installed"), and whether dpkg had a run to finish (dpkg --audit said
    # so, or the package was neither installed nor absent).
    package: str = None
    dpkg_unfinished: bool = None
    # For a run with a trial: tryboot.txt after the cut (tryboot_outcome),
    # the file the board booted after it ("config.txt": no trial), and what
    # of the trial was left after the rerun (paths; empty: nothing).
    tryboot: str = None
    booted: str = None
    trial_left: list = None

    def failures(self):
        """What makes the cut a failure, in words; empty when it passed."""
        found = []
        if self.came_up is False:
            return ["the board did not come up after the cut"]
        if self.text == TEXT_NEITHER:
            found.append("config.txt after the cut was neither the text before the run nor the one it writes")
        if self.rerun_ok is False:
            found.append("the rerun needed a person (failed or unreachable)")
        if self.rerun_text_ok is False:
            found.append("after the rerun config.txt was not the text the run writes")
        if self.third_changed is not None and self.third_changed != 0:
            found.append(f"the third run reported changed={self.third_changed}")
        if self.leftovers:
            found.append("left in temporary directories: " + ", ".join(self.leftovers))
        if self.tryboot == TRYBOOT_TORN:
            found.append("tryboot.txt after the cut was neither absent nor a whole text")
        if self.booted not in (None, "config.txt"):
            found.append(f"after the cut the board booted {self.booted}, not config.txt")
        if self.trial_left:
            found.append("the rerun left the trial behind: " + ", ".join(self.trial_left))
        if not found and None in (self.came_up, self.text, self.rerun_ok, self.rerun_text_ok, self.third_changed,
                                  self.leftovers):
            found.append("not every check ran")
        return found

    def words(self):
        """The outcome's columns of the table."""
        return {
            "dpkg": ("not looked at" if self.dpkg_unfinished is None
                     else "dpkg unfinished" if self.dpkg_unfinished else "dpkg finished"),
            "text": self.text or "not read",
            "rerun": {True: "rerun ok", False: "rerun needed a person", None: "no rerun"}[self.rerun_ok],
            "third": ("no third run" if self.third_changed is None
                      else "third run changed=0" if self.third_changed == 0
                      else "third run changed"),
            "leftovers": ("not looked at" if self.leftovers is None
                          else "leftovers" if self.leftovers else "no leftovers"),
            "tryboot": self.tryboot or "no trial",
        }


# The table's columns: (heading, column of Outcome.words(), the word counted).
COLUMNS = (
    ("dpkg left unfinished", "dpkg", "dpkg unfinished"),
    ("before", "text", TEXT_BEFORE),
    ("after", "text", TEXT_AFTER),
    ("neither (fail)", "text", TEXT_NEITHER),
    ("rerun ok", "rerun", "rerun ok"),
    ("rerun needed a person (fail)", "rerun", "rerun needed a person"),
    ("third run changed=0", "third", "third run changed=0"),
    ("third run changed (fail)", "third", "third run changed"),
    ("leftovers (fail)", "leftovers", "leftovers"),
    ("tryboot.txt absent", "tryboot", TRYBOOT_ABSENT),
    ("tryboot.txt whole", "tryboot", TRYBOOT_WHOLE),
    ("tryboot.txt torn (fail)", "tryboot", TRYBOOT_TORN),
)


def table(outcomes):
    """The markdown table of phases (as found at the cut) and outcomes:
    OUTCOMES is [(Cut, Outcome)]. A row per phase met, the role's phases
    first in their order; the cuts, the failed ones and each outcome's
    count."""
    rows = {}
    for cut, outcome in outcomes:
        rows.setdefault(outcome.phase or cut.phase, []).append(outcome)
    order = [phase for phase in PHASES if phase in rows] + sorted(set(rows) - set(PHASES))
    head = ["phase at the cut", "cuts", "failed"] + [heading for heading, _, _ in COLUMNS]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for phase in order:
        found = rows[phase]
        cells = [phase, str(len(found)), str(sum(1 for outcome in found if outcome.failures()))]
        for _, column, word in COLUMNS:
            cells.append(str(sum(1 for outcome in found if outcome.words()[column] == word)))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def timing_table(durations):
    """The markdown table of the phases' lengths: DURATIONS is [(board,
    phase, seconds)] over every run that went through the phase uncut."""
    rows = {}
    for board, phase, seconds in durations:
        rows.setdefault((phase, board), []).append(seconds)
    lines = ["| phase | board | runs | min s | median s | max s |", "|---|---|---|---|---|---|"]
    for phase in PHASES:
        for (row_phase, board), found in sorted(rows.items()):
            if row_phase == phase:
                lines.append(f"| {phase} | {board} | {len(found)} | {min(found):.0f} | "
                             f"{statistics.median(found):.0f} | {max(found):.0f} |")
    return "\n".join(lines) + "\n"


def left_unfinished(package, audit):
    """Whether a cut left a dpkg run to finish: PACKAGE is dpkg-query's
    "${db:Status-Abbrev} ${Version}" for bootclock (None: not installed),
    AUDIT what dpkg --audit printed."""
    if audit and audit.strip():
        return True
    return package is not None and package.strip() != "" and not package.startswith(("ii ", "un ", "pn "))


def cut_line(cut, outcome):
    """A cut's line of the report."""
    words = outcome.words()
    failures = outcome.failures()
    package = f", package after the cut: {outcome.package}" if outcome.package else ""
    return (f"- {cut.name}: {cut.delay} s after the start of {cut.phase}, cut in {outcome.phase or '?'}: "
            f"{words['text']}{package}, {words['dpkg']}, {words['tryboot']}, {words['rerun']}, {words['third']}, "
            f"{words['leftovers']}"
            + (f"; FAIL: {'; '.join(failures)}" if failures else ""))


def report(head, outcomes, durations):
    """The report of the cuts (markdown): the HEAD line, the table of phases
    and outcomes, a line per cut and the phases' lengths."""
    lines = [head, "", table(outcomes)]
    lines += [cut_line(cut, outcome) for cut, outcome in outcomes]
    if durations:
        lines += ["", "The phases' lengths (seconds from the phase's start to the next banner, in runs that went "
                  "through the phase uncut):", "", timing_table(durations)]
    return "\n".join(lines).rstrip("\n") + "\n"


def to_json(head, outcomes, durations):
    """What merge() reads back: a lane's cuts, outcomes and phase lengths."""
    return json.dumps({"head": head,
                       "cuts": [[dataclasses.asdict(cut), dataclasses.asdict(outcome)] for cut, outcome in outcomes],
                       "durations": [list(row) for row in durations]}, indent=1) + "\n"


def merge(texts):
    """The lanes' cuts.json TEXTS as one: (heads, outcomes in the order of
    the cuts' numbers, durations)."""
    heads, outcomes, durations = [], [], []
    for text in texts:
        data = json.loads(text)
        heads.append(data["head"])
        outcomes += [(Cut(**cut), Outcome(**outcome)) for cut, outcome in data["cuts"]]
        durations += [tuple(row) for row in data["durations"]]
    outcomes.sort(key=lambda pair: pair[0].number)
    return heads, outcomes, durations


def main(argv):
    """merge LANE.json...: print the report of the lanes' cuts as one."""
    if len(argv) < 2 or argv[0] != "merge":
        print("usage: cuts_lab.py merge LANE.json...", file=sys.stderr)
        return 2
    texts = []
    for path in argv[1:]:
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    heads, outcomes, durations = merge(texts)
    passed = sum(1 for _, outcome in outcomes if not outcome.failures())
    head = (f"{len(outcomes)} cuts in {len(texts)} lanes, {passed} passed, {len(outcomes) - passed} failed. "
            + " ".join(f"Lane {i}: {text}" for i, text in enumerate(heads, 1)))
    sys.stdout.write(report(head, outcomes, durations))
    return 0 if passed == len(outcomes) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
