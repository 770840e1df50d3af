"""Power cuts: pull the plug on an emulated board (--board pi3, pi2, pi0 or
pi4; --release, default bookworm's kernel, see boards.sh) while bootclock
from the Debian package (--package) rewrites config.txt, --cuts N times
(default 20), on a card of the lab (--card, cards.sh; default
rpios-upgraded).

Each cut (a test): boot on the card the previous cut left, checking and
repairing the boot partition with fsck.fat -a before mounting it as
Raspberry Pi OS does (its status goes into cuts.tsv), loop whole runs of
bootclock (odd runs --extreme, even runs plain, each with its two
remounts), wait until the boot's first run is done (that one shows what the
previous cut left), wait the cut's delay, and kill QEMU: the board loses its
memory and whatever it had not written to the card. Then, on the card
(mtools, fsck.fat -n):
  - config.txt must be exactly the text before the run in progress or
    exactly the text after it: the board reports the text after every
    finished run; the text after the cut run, if never reported, is the text
    before it with its block replaced, the new timestamp masked. Otherwise
    the cut is bad: config.txt missing, unreadable (mtype fails), empty or
    torn (any other text);
  - what fsck.fat -n says is recorded and classified;
and on the next boot (the next cut's, or a last one without a cut):
  - after its fsck.fat -a, the board reads config.txt as the card held it
    after the cut, its first run succeeds and leaves no temporary file in
    the boot directory.
A bad cut's card is mended (fsck.fat -a, config.txt put back as it was
before the run) so that later cuts start from a sound card.

The delays come from the seed: cut I waits delay(S, I) milliseconds, in
[0, --max-delay MS] (default 3000). The seed (--seed; default: the time)
and each delay are printed; "--seed S --first-cut I --cuts 1" waits cut I's
delay again. Results in the work directory: cuts.tsv (one line per cut),
the console logs and what fsck said.
"""

import hashlib
import os
import subprocess
import time

import pytest

import lab
from conftest import lab_run
from lab import read_bytes, say, write_file


def pytest_generate_tests(metafunc):
    if "cut" in metafunc.fixturenames:
        first = metafunc.config.getoption("first_cut")
        metafunc.parametrize("cut", range(first, first + metafunc.config.getoption("cuts")))


def delay(seed, cut, max_delay):
    """The cut's delay in milliseconds, from the seed and the cut's number."""
    return int(hashlib.sha256(f"{seed}:{cut}".encode()).hexdigest()[:8], 16) % (max_delay + 1)


class Campaign:
    """The cuts so far: the card's text, the next run's number, the cut
    whose next boot is still to come, the counts."""

    def __init__(self, card_config):
        self.card_config = card_config  # what the card holds
        self.run = 1  # the next run's number
        self.previous_cut = None  # the cut whose next boot this is, with its line so far
        self.next_boot = None
        self.boot_fsck = "-"
        self.bad = 0
        self.outcomes = {}
        self.classes = {}


@pytest.fixture(scope="module")
def run(request):
    run = lab_run(request, "cuts-")
    board_type, option = run.board_type, run.option
    first, cuts, max_delay = option("first_cut"), option("cuts"), option("max_delay")
    run.start()
    say(f"power cuts on {board_type.name} ({board_type.model}, kernel {board_type.kernel_series}), card {run.card}: package {run.deb}")
    say(f"seed {run.seed}, cuts {first} to {first + cuts - 1}, delays 0 to {max_delay} ms; work in {run.work}")
    say(f"replay a cut: /usr/bin/python3 -m pytest {lab.HERE}/test_power_cuts.py --board {board_type.name} "
        f"--package PACKAGE --card {run.card} --seed {run.seed} --first-cut I --cuts 1 --max-delay {max_delay} "
        f"--release {board_type.release}")
    lab.make_card(run.card, run.path("sd.img"), run.path("card-files"))
    run.campaign = Campaign(read_bytes(run.path("card-files", "config.txt")))
    write_file(run.path("cuts.tsv"), "cut\tdelay_ms\tfirst_run_s\trun\toutcome\tfsck\tnext_boot_fsck\tnext_boot\n")
    return run


def check_next_boot(run, name):
    """What the boot NAME shows of the previous cut: after its fsck.fat -a
    the board reads config.txt as the card held it, its first run succeeds
    and leaves no temporary file. Sets the campaign's next_boot to a word or
    two and boot_fsck to the status and class of the boot's fsck.fat -a;
    true when good."""
    board, campaign = run.board, run.campaign
    number = campaign.run
    campaign.boot_fsck = "-"
    report = board.report("fsck")
    if report is not None:
        write_file(run.path(name + ".boot.fsck"), report)
        campaign.boot_fsck = f"{board.value('@@fsck ')}:{lab.model.fsck_class(report.decode('utf-8', 'replace'))}"
    found = board.report(f"text.{number - 1}")
    if found is None:
        campaign.next_boot = "no-report-of-config"
    elif found != campaign.card_config:
        write_file(run.path(name + ".found"), found)
        campaign.next_boot = "board-reads-other-text"
    elif not board.wait_for(f"@@end names.{number}", 120, quiet=True):
        campaign.next_boot = "first-run-unfinished"
    else:
        status = board.value(f"@@run {number} status ")
        names = board.report(f"names.{number}")
        if names is None:
            campaign.next_boot = "no-report-of-names"
        else:
            temporary = lab.temporary_names(names.decode(errors="replace").splitlines())
            if status != "0":
                campaign.next_boot = f"run-failed:{status}"
            elif temporary:
                campaign.next_boot = f"temporary-file-left:{temporary}"
            else:
                campaign.next_boot = "ok"
    return campaign.next_boot == "ok"


def finish_previous_cut(run, checks):
    """Complete and print the previous cut's line."""
    campaign = run.campaign
    if campaign.previous_cut is None:
        return
    line = f"{campaign.previous_cut}\t{campaign.boot_fsck}\t{campaign.next_boot}"
    with open(run.path("cuts.tsv"), "a") as f:
        f.write(line + "\n")
    say(line)
    cut = campaign.previous_cut.split("\t")[0]
    if campaign.next_boot != "ok":
        campaign.bad += 1
        campaign.outcomes["next-boot-bad"] = campaign.outcomes.get("next-boot-bad", 0) + 1
        checks.fail(f"cut {cut}: the next boot: {campaign.next_boot}")
    else:
        checks.passed(f"cut {cut}: the next boot reads config.txt as the cut left it, its first run succeeds")
    campaign.previous_cut = None


def test_cut(run, cut):
    run.go_on()
    board, campaign, checks = run.board, run.campaign, run.checks()
    ms = delay(run.seed, cut, run.option("max_delay"))
    name = f"cut-{cut}"
    board.boot(name, f"run_loop {campaign.run}\n", fsck=True)
    booted = time.monotonic()
    # The boot's first run is never cut: it shows what the previous cut left.
    if not board.wait_for(f"@@end names.{campaign.run}", 180):
        board.kill()
        run.stopped = f"cut {cut}: the board never finished run {campaign.run}"
        pytest.fail(run.stopped, pytrace=False)
    first_run_ms = int((time.monotonic() - booted) * 1000)
    time.sleep(ms / 1000)
    board.kill()

    good = check_next_boot(run, name)
    if campaign.previous_cut is not None:
        finish_previous_cut(run, checks)
    elif not good:
        run.stopped = f"cut {cut}: the first boot went wrong: {campaign.next_boot}"
        pytest.fail(run.stopped, pytrace=False)

    # The last text the board reported whole, and the run it was in then.
    done_run = campaign.run - 1
    before = campaign.card_config
    k = campaign.run
    while True:
        text = board.report(f"text.{k}", wait=0)
        if text is None:
            break
        status = board.value(f"@@run {k} status ")
        if status != "0":
            checks.fail(f"cut {cut}: run {k} failed with status {status} before the cut")
            campaign.bad += 1
        before, done_run = text, k
        k += 1
    write_file(run.path(name + ".before"), before)
    cut_run = done_run + 1
    switches = ("--extreme",) if cut_run % 2 else ()
    try:
        after = lab.mask(lab.after_text(before, switches, run.board_type.cores, board.clock), board.clock)
    except ValueError as e:
        after = None
        checks.fail(f"cut {cut}: the text before run {cut_run}: {e}")
    if after is not None:
        write_file(run.path(name + ".after"), after)

    card = lab.read_card(run.path("sd.img"), run.path(name + ".card"))
    found = card.fsck_class
    campaign.classes[found] = campaign.classes.get(found, 0) + 1
    if "config.txt" not in card.names:
        outcome = "BAD-missing"
    elif card.config is None:
        outcome = "BAD-unreadable"
    elif card.config == before:
        outcome = "before"
    elif lab.mask(card.config, board.clock) == after:
        outcome = "after"
    elif not card.config:
        outcome = "BAD-empty"
    else:
        outcome = "BAD-torn"
    campaign.outcomes[outcome] = campaign.outcomes.get(outcome, 0) + 1
    campaign.previous_cut = (f"{cut}\t{ms}\t{first_run_ms // 1000}.{first_run_ms % 1000 // 100}\t{cut_run}\t"
                             f"{outcome}\t{found}")
    if outcome.startswith("BAD-"):
        campaign.bad += 1
        checks.fail(f"cut {cut}: config.txt is neither the text before run {cut_run} nor the text after it "
                    f"({outcome}); fsck.fat -n said:", lab.indent(card.fsck))
        # Mend the card for the cuts to come: fsck, and the text before.
        part = run.path("mend.part")
        lab.get_partition(run.path("sd.img"), part)
        with open(run.path(name + ".mend"), "wb") as log:
            subprocess.run(["fsck.fat", "-a", "-w", part], stdout=log, stderr=subprocess.STDOUT)
        subprocess.run(["mcopy", "-o", "-i", part, run.path(name + ".before"), "::config.txt"], check=True)
        lab.put_partition(run.path("sd.img"), part)
        os.unlink(part)
        campaign.card_config = before
    else:
        checks.passed(f"cut {cut} after {ms} ms, in run {cut_run}: config.txt {outcome} the run; fsck.fat -n {found}")
        campaign.card_config = card.config
    campaign.run = cut_run + 1
    checks.verdict()


def test_last_boot(run):
    """A last boot without a cut: the last cut's next boot, then a clean
    power-off; and the campaign's figures."""
    run.go_on()
    board, campaign, checks = run.board, run.campaign, run.checks()
    board.boot("last", f"run_loop {campaign.run} {campaign.run}\n", fsck=True)
    check_next_boot(run, "last")
    board.wait_off(120)
    finish_previous_cut(run, checks)
    card = lab.read_card(run.path("sd.img"), run.path("last.card"))
    final = card.fsck_class

    board_type, lines = run.board_type, run.summary
    lines.append(f"seed {run.seed}: {run.option('cuts')} cuts on {board_type.name} (kernel {board_type.kernel_series})")
    lines += [f"  config.txt {key}: {campaign.outcomes[key]}" for key in sorted(campaign.outcomes)]
    lines += [f"  fsck.fat -n after the cut: {key}: {campaign.classes[key]}" for key in sorted(campaign.classes)]
    lines.append(f"  fsck.fat -n after the last clean power-off: {final}")
    # Lost clusters of earlier cuts stay until fsck mends them; say so, but
    # only a damaged file system fails the campaign.
    if final == "damaged":
        campaign.bad += 1
        checks.fail("after the last clean power-off: fsck.fat -n finds the file system damaged", lab.indent(card.fsck))
    lines.append(f"bad cuts: {campaign.bad}")
    checks.verdict()
