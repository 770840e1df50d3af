"""The fleet proof: the Ansible role bootclock with one controller over a
fleet of emulated boards running one Debian release, each step a test.

    /usr/bin/python3 -m pytest -v -rA tests/fleet/proof/proof.py \\
        [--controller 2.14|2.19|2.22] [--release bookworm|trixie] [--boards pi3,pi2,pi0] \\
        [--packages DIR] [--collection TARBALL] [--work DIR] [--port N]

The boards (build-root.sh) are the Pi 3 with the arm64 package, the Pi 2
with armhf and the Zero with armel, each reached over SSH on a loopback
port. The controller is Ansible core 2.14 (this Debian 12 machine's ansible,
the default), 2.19 (Debian 13's ansible-core) or 2.22 (Debian unstable's),
the last two run through tests/toolroot/run.sh, which shares this machine's
network; the boards run
Debian 12 with kernel 6.1 (bookworm, the default) or Debian 13 with kernel
6.12 (trixie). When the example playbook names the role by its collection's
name (bootclock.rpi.bootclock), the built collection (--collection, default
the newest bootclock-rpi-*.tar.gz in --packages) is installed with the
controller's ansible-galaxy into a collections path of the proof's own;
otherwise the role comes from ansible/roles. Every run of the example
playbook (ansible/playbook.yml) but the rollout's covers all the boards at
once, where a failed board stops no other (proof_lab.ALL_AT_ONCE); its results
are read from the JSON the lab's callback writes (NAME.json), and its
output may hold no [WARNING] or [DEPRECATION WARNING] line (fleetlab.py
warnings). The steps, in order:

  0  the packages, the boards' roots and cards, the controller (the Ansible
     core asked for) and the collection installed
  1  first run (standard, single-core): changed=2 on every board (the
     package installed, config.txt rewritten; each change is one changed
     task, here and below), the play saying that the board needs a reboot,
     the board's package installed, /boot/firmware still read-write; after a
     power-off each card's config.txt (read with mtools) is what the real
     binary writes, and the partition holds its own names and is clean
  2  the same run again: changed on none
  3  --check --diff with the extreme profile: changed=1 reported on every
     board, as the real run of step 4 reports; each board's diff starts from its card's config.txt and ends
     with what the real binary would write; after a power-off the boot
     partitions are byte-identical to those after step 1
  4  (a third power-on; the boards stay on for 5 and 6) extreme (changed=1
     on all), extreme with lotto (changed on none: the block a winning
     draw writes is there), then absent (changed=2, config.txt and the
     package): config.txt (read on the board)
     holds no block, the package is gone, /boot/firmware read-write
  5  (reboots here and in step 7 are ordinary ones, bootclock_trial off;
     trial.py proves the trial boots) standard with reboot on, the last board left absent: the changed
     boards reboot and come back with config.txt as written and
     /boot/firmware mounted read-write as /etc/fstab says; the last board,
     unchanged, reboots too, for the settings step 4 changed (its reboot
     pending, as the board itself says); the same run again reboots none
     (a proof of one board then makes the board absent, rebooting it).
     Then lotto with reboot on, on all: the last
     board draws once (the others hold the block a winning draw writes) and
     reboots only when it won (a lotto record is no reason to reboot); the
     same run again changes nothing and reboots none
  6  a board that is no Raspberry Pi (a model file bound over it): its task
     fails with bootclock's exit status and error while the others
     complete; then the first board powered off: it is unreachable while
     the others complete; after a power-off the cards hold what the real
     binary writes and are clean
  7  (two boards or more) the example playbook's rollout in batches with
     reboot on and a profile change: the first board, alone in the first
     batch, does not come back from its reboot (the lab does not start it
     again): the play fails it at its reboot, runs no task on any other
     board and exits with 2; the other boards' boot partitions are byte for
     byte as before the rollout; the card of the board that stayed down
     holds what the real binary writes

What the real binary writes comes from the armel package's bootclock run on
a simulated board of the same model (tests/e2e/board.sh, under
qemu-arm-static), from the same config.txt; timestamps are masked.

Each test prints an "ok:"/"FAIL:" line per check and fails listing every
failed check. A step that cannot go on (a board that does not come up, a
package missing) fails saying so, and the later steps fail saying which
step stopped the proof. The work directory (default build/fleet) keeps
everything (proof_lab.py); scripts/ci-fleet.sh installs what the lab needs.
"""

import contextlib
import json

import pytest

import fleetlab
import proof_lab
import trial_lab
from proof_lab import Abort, masked, masked_diff, read_text, state_words

def ordinary_reboot(**values):
    """The variables of a run with reboots on, ordinary ones: bootclock_trial
    off (trial.py proves the trial boots)."""
    return json.dumps({**values, "bootclock_reboot": True, "bootclock_trial": "off"})


STANDARD_SINGLECORE = '{"bootclock_profile": "standard", "bootclock_singlecore": true}'
EXTREME = '{"bootclock_profile": "extreme"}'


@contextlib.contextmanager
def step(lab, name):
    """One step of the proof: its checks, its verdict; a step that cannot
    go on stops the proof."""
    if lab.aborted:
        pytest.fail(f"not run: {lab.aborted}", pytrace=False)
    print(f"=== {name}")
    checks = fleetlab.Checks()
    try:
        yield checks
    except Abort as stop:
        lab.aborted = f"step {name} stopped the proof: {stop}"
        print(f"FAIL: {stop}; stopping")
        verdict = checks.verdict()
        pytest.fail(f"{stop}; stopping" + (f"\n{verdict}" if verdict else ""), pytrace=False)
    except Exception as error:
        lab.aborted = f"step {name} stopped the proof: {type(error).__name__}: {error}"
        raise
    verdict = checks.verdict()
    if verdict:
        pytest.fail(verdict, pytrace=False)


def playbook(lab, checks, name, *args, batches=False, readback=None):
    """A run of the example playbook over the fleet (with batches: its
    rollout in batches) and the check that its output holds no warning: the
    run's results. The role reads back what the firmware applied after
    each reboot it makes and warns of each line not applied as written:
    with readback "allow", warnings naming a line the lab's firmware did
    not apply as written at a boot in the run are allowed; with "expect",
    each such line of a board's latest boot (when the board booted in the
    run) must be named in a warning too."""
    boots = {board: lab.boots(board) for board in lab.boards}
    results = lab.playbook(name, *args, batches=batches)
    log = lab.work / f"{name}.log"
    found = trial_lab.warning_texts(log.read_text(errors="replace"))
    allowed, expected = set(), set()
    if readback:
        for board in lab.boards:
            records = [lab.board[board].firmware_record(n) for n in range(boots[board] + 1, lab.boots(board) + 1)]
            records = [record for record in records if record and not record.get("hangs")]
            for record in records:
                allowed.update(trial_lab.unapplied(record))
            if readback == "expect" and records:
                expected.update(trial_lab.unapplied(records[-1]))
    unexplained, unnamed = trial_lab.sort_warnings(found, sorted(allowed))
    shown = "\n".join(f"{log}:{number}: {text}" for number, text in unexplained)
    if unexplained:
        (lab.work / f"{name}.warnings").write_text(shown + "\n")
    checks.check(f"{name}: no warning in Ansible core {lab.controller}'s output"
                 + (" but those of the lines not applied as written" if allowed else ""), not unexplained,
                 f"the output warns:\n{shown}")
    for line in sorted(expected):
        checks.check(f"{name}: a warning names {line[0]}, requested {line[1]}, reported {line[2]}",
                     line not in unnamed, "no warning names the line and both values")
    return results


def check_counts(checks, results, name, board, **expected):
    """The board's counts in the run's results: each expected field a number
    or ">0" (changed_more=True stands for changed>0)."""
    if expected.pop("changed_more", False):
        expected = {"changed": ">0", **expected}
    counts = fleetlab.host_counts(results).get(board)
    wanted = " ".join(f"{field}{'' if value == '>0' else '='}{value}" for field, value in expected.items())
    wrong = fleetlab.count_mismatches(counts, expected)
    checks.check(f"{name}: {board} {wanted} ({fleetlab.show_counts(counts)})", not wrong, "; ".join(wrong))


REBOOT_LINE = "Say that the board needs a reboot"


def check_reboot_line(checks, results, name, board, needed):
    """The run said, or did not say, that the board needs a reboot for its
    new settings (its reboots off)."""
    status = fleetlab.task_results(results, REBOOT_LINE).get(board, {}).get("status")
    # A board with nothing to do never reaches the task: no result at all.
    checks.equal(f"{name}: the play {'says' if needed else 'does not say'} that {board} needs a reboot",
                 "ok" if needed else "skipped", "skipped" if status is None else status)


def check_text(lab, checks, what, board, text, before, *switches):
    """The text is what bootclock with the switches writes into before on
    the board's model, timestamps masked."""
    expected = lab.expect(board, before, *switches)
    run = "bootclock" + "".join(f" {switch}" for switch in switches)
    checks.check(f"{what}: {board}'s config.txt is what {run} writes", masked(text) == masked(expected),
                 f"not what {run} writes:\n{masked_diff(expected, text)}")


def check_unchanged(checks, what, board, text, before):
    checks.check(f"{what}: {board}'s config.txt is unchanged", text == before,
                 f"it changed:\n{masked_diff(before, text)}")


def check_card(lab, checks, name, board):
    """The card read as NAME holds the card's own names, no other, and
    fsck.fat -n finds its boot partition clean."""
    out = lab.cards / f"{name}-{board}"
    names = (out.parent / (out.name + ".names")).read_text()
    own = (lab.fleet_dir / board / "card.img.names").read_text()
    checks.check(f"{name}: {board}'s boot partition holds the card's own {len(own.splitlines())} names, no other",
                 names == own, f"names: {sorted(set(names.splitlines()) ^ set(own.splitlines()))}")
    report = (out.parent / (out.name + ".fsck")).read_text(errors="replace")
    status = (out.parent / (out.name + ".fsck-status")).read_text().strip()
    findings = [line for line in report.splitlines() if not line.startswith("fsck.fat ") and " files, " not in line]
    checks.check(f"{name}: fsck.fat -n finds {board}'s boot partition clean", status == "0" and not findings,
                 f"exit status {status}:\n" + "\n".join(findings))


def power_off_all(lab, checks, name):
    """Power every board off cleanly, then read its card as NAME; returns
    {board: cards/NAME-BOARD}."""
    for board in lab.boards:
        if not lab.power_off(board):
            checks.check(f"{board}: clean power-off", False, "pulled the plug after 240 s")
    return {board: lab.read_card(board, name) for board in lab.boards}


def card_config(out):
    path = out.parent / (out.name + ".config")
    if not path.is_file():
        raise Abort(f"no config.txt on the card read as {out.name}")
    return read_text(path)


def card_hash(out):
    return (out.parent / (out.name + ".sha256")).read_text().strip()


# The texts the steps leave for the later ones: {(what, board): text}.
TEXTS = {}
CARDS = {}


def test_step0_roots_cards_controller(lab):
    with step(lab, "0: board roots, cards, controller") as checks:
        lab.set_up(checks)


def test_step1_first_run(lab):
    with step(lab, "1: first run, standard profile with single-core") as checks:
        lab.power_on("1")
        results = playbook(lab, checks, "step1", "-e", STANDARD_SINGLECORE)
        for board in lab.boards:
            # The package installed, config.txt rewritten.
            check_counts(checks, results, "step1", board, changed=2, failed=0, unreachable=0)
            check_reboot_line(checks, results, "step1", board, True)
            package = lab.package(board)
            checks.equal(f"step1: {board} has the package of its architecture ({package})",
                         f"{lab.version} {lab.arch[board]}", package)
            checks.equal(f"step1: {board}'s /boot/firmware is read-write, as before the run",
                         "rw", lab.boot_mount(board))
        cards = power_off_all(lab, checks, "step1")
        original = read_text(proof_lab.ORIGINAL)
        for board in lab.boards:
            TEXTS["step1-card", board] = text = card_config(cards[board])
            CARDS["step1", board] = card_hash(cards[board])
            check_text(lab, checks, "step1", board, text, original, "--singlecore")
            check_card(lab, checks, "step1", board)


def test_step2_same_run_again(lab):
    with step(lab, "2: the same run again") as checks:
        lab.power_on("2")
        results = playbook(lab, checks, "step2", "-e", STANDARD_SINGLECORE)
        for board in lab.boards:
            check_counts(checks, results, "step2", board, changed=0, failed=0, unreachable=0)
            check_reboot_line(checks, results, "step2", board, False)


def test_step3_check_diff(lab):
    with step(lab, "3: --check --diff with the extreme profile") as checks:
        results = playbook(lab, checks, "step3", "--check", "--diff", "-e", EXTREME)
        for board in lab.boards:
            # What the real run of step 4 reports: config.txt rewritten.
            check_counts(checks, results, "step3", board, changed=1, failed=0, unreachable=0)
            card = TEXTS["step1-card", board]
            diff = fleetlab.shown_diff(results, board)
            if diff is None:
                checks.check(f"step3: {board}'s diff is in the results", False,
                             f"no changed result of the task '{fleetlab.DIFF_TASK}' with a diff")
                continue
            before, after = diff
            (lab.texts / f"step3-diff-before-{board}").write_text(before, errors="surrogateescape")
            (lab.texts / f"step3-diff-after-{board}").write_text(after, errors="surrogateescape")
            checks.check(f"step3: the diff shown for {board} starts from its card's config.txt", before == card,
                         f"the diff's text before differs:\n{masked_diff(card, before)}")
            # The texts as they are: a text that ends in a line feed shows
            # none missing.
            checks.equal(f"step3: the diff's text after for {board} ends in a line feed as the card's does",
                         card.endswith("\n"), after.endswith("\n"))
            said = fleetlab.task_results(results, fleetlab.DIFF_TASK).get(board, {}).get("msg", "")
            checks.check(f"step3: a check run says that bootclock would change {board}'s config.txt",
                         "would change" in said, f"it says: {said!r}")
            line = fleetlab.task_results(results, REBOOT_LINE).get(board, {}).get("msg", "")
            checks.check(f"step3: the check run says that {board}'s settings would change",
                         line.startswith("bootclock would change"), f"it says: {line!r}")
            check_text(lab, checks, "step3: the diff shown (its text after)", board, after, card,
                       "--extreme")
        cards = power_off_all(lab, checks, "step3")
        for board in lab.boards:
            checks.equal(f"step2+3: {board}'s boot partition is byte for byte as after step 1",
                         CARDS["step1", board], card_hash(cards[board]))


def test_step4a_extreme(lab):
    with step(lab, "4: extreme (the boards stay on for 5 and 6)") as checks:
        lab.power_on("3")
        results = playbook(lab, checks, "step4-extreme", "-e", EXTREME)
        for board in lab.boards:
            check_counts(checks, results, "step4-extreme", board, changed=1, failed=0, unreachable=0)
            check_reboot_line(checks, results, "step4-extreme", board, True)
            TEXTS["step4-extreme", board] = text = lab.board_text(board, "step4-extreme")
            check_text(lab, checks, "step4-extreme", board, text, TEXTS["step1-card", board], "--extreme")


def test_step4b_extreme_with_lotto(lab):
    with step(lab, "4: extreme with lotto") as checks:
        results = playbook(lab, checks, "step4-lotto", "-e",
                           '{"bootclock_profile": "extreme", "bootclock_lotto": true}')
        for board in lab.boards:
            check_counts(checks, results, "step4-lotto", board, changed=0, failed=0, unreachable=0)
            text = lab.board_text(board, "step4-lotto")
            check_unchanged(checks, "step4-lotto", board, text, TEXTS["step4-extreme", board])


def test_step4c_absent(lab):
    with step(lab, "4: absent") as checks:
        results = playbook(lab, checks, "step4-absent", "-e", '{"bootclock_profile": "absent"}')
        for board in lab.boards:
            # config.txt rewritten, the package removed.
            check_counts(checks, results, "step4-absent", board, changed=2, failed=0, unreachable=0)
            checks.check(f"step4-absent: the package is gone from {board}", not lab.package_installed(board),
                         "dpkg-query says installed")
            checks.equal(f"step4-absent: {board}'s /boot/firmware is read-write, as before the run",
                         "rw", lab.boot_mount(board))
        for board in lab.boards:
            TEXTS["step4-absent", board] = text = lab.board_text(board, "step4-absent")
            check_text(lab, checks, "step4-absent", board, text, TEXTS["step4-extreme", board], "--undo")
            checks.equal(f"step4-absent: no bootclock line left in {board}'s config.txt", ["none"], state_words(text))


def test_step5a_reboot_when_changed(lab):
    # With several boards the last one is left absent: it changed nothing in
    # this run, but its settings changed in step 4 (reboots off) and it has
    # not booted since, so the board itself says that it waits for its
    # reboot, and this run reboots it too. A proof of one board shows that
    # first (absent again, with reboots on: the reboot only), then the
    # board rebooting after standard, then not at the same run again; it is
    # then made absent, with reboots on (so that the draw starts from a
    # board that waits for no reboot).
    single = len(lab.boards) == 1
    last = lab.last
    title = ("5: absent with reboot on (its reboot of step 4 pending); standard with reboot on, twice; absent"
             if single
             else f"5: standard with reboot on ({last} left absent, its reboot of step 4 pending)")
    with step(lab, title) as checks:
        if single:
            # Step 4's run changed the board's settings with reboots off; the
            # same variables with reboots on change nothing but the reboot the
            # board still waits for.
            before = lab.boot_id(last)
            results = playbook(lab, checks, "step5-pending", "-e",
                               ordinary_reboot(bootclock_profile="absent"), readback="allow")
            check_counts(checks, results, "step5-pending", last, changed=1, failed=0, unreachable=0)
            now = lab.boot_id(last)
            checks.check(f"step5-pending: {last} rebooted for the settings step 4 changed",
                         now is not None and now != before, f"boot id {now}, before {before}")
            text = lab.board_text(last, "step5-pending")
            check_unchanged(checks, "step5-pending", last, text, TEXTS["step4-absent", last])
        boot_id = {board: lab.boot_id(board) for board in lab.boards}
        boots = {board: lab.boots(board) for board in lab.boards}
        left_absent = {last} if not single else set()
        lab.write_inventory({board: f"bootclock_profile={'absent' if board in left_absent else 'standard'}"
                             for board in lab.boards})
        results = playbook(lab, checks, "step5-reboot", "-e", ordinary_reboot(), readback="allow")
        for board in lab.boards:
            TEXTS["step5", board] = text = lab.board_text(board, "step5")
            now = lab.boot_id(board)
            checks.check(f"step5-reboot: {board} rebooted (a new boot id; boots of QEMU: {boots[board]}, "
                         f"now {lab.boots(board)})", now is not None and now != boot_id[board],
                         f"boot id {now}, before {boot_id[board]}")
            if board in left_absent:
                # Only the reboot it waited for.
                check_counts(checks, results, "step5-reboot", board, changed=1, failed=0, unreachable=0)
                check_unchanged(checks, "step5-reboot", board, text, TEXTS["step4-absent", board])
            else:
                # The package installed, config.txt rewritten, the reboot.
                check_counts(checks, results, "step5-reboot", board, changed=3, failed=0, unreachable=0)
                check_text(lab, checks, "step5-reboot: after the reboot", board, text, TEXTS["step4-absent", board])
            checks.equal(f"step5-reboot: {board}'s /boot/firmware is read-write, as /etc/fstab says",
                         "rw", lab.boot_mount(board))
        before = {board: lab.boot_id(board) for board in lab.boards}
        results = playbook(lab, checks, "step5-reboot-again", "-e", ordinary_reboot())
        for board in lab.boards:
            check_counts(checks, results, "step5-reboot-again", board, changed=0, failed=0, unreachable=0)
            checks.equal(f"step5-reboot-again: {board} did not reboot (nothing changed, no reboot pending)",
                         before[board], lab.boot_id(board))
            text = lab.board_text(board, "step5-again")
            check_unchanged(checks, "step5-reboot-again", board, text, TEXTS["step5", board])
        if single:
            lab.write_inventory()
            results = playbook(lab, checks, "step5-absent", "-e",
                               ordinary_reboot(bootclock_profile="absent"), readback="allow")
            # config.txt rewritten, the package removed, the reboot.
            check_counts(checks, results, "step5-absent", last, changed=3, failed=0, unreachable=0)
            text = lab.board_text(last, "step5-absent")
            check_text(lab, checks, "step5-absent", last, text, TEXTS["step5", last], "--undo")
            # The draw starts from this text.
            TEXTS["draw-base", last] = text
        else:
            TEXTS["draw-base", last] = TEXTS["step4-absent", last]
        lab.write_inventory()


def test_step5b_lotto(lab):
    last = lab.last
    # With reboots on: the board that draws reboots only when it won (its
    # settings changed), not for a lotto record.
    lotto = ordinary_reboot(bootclock_lotto=True)
    with step(lab, f"5: lotto with reboot on, on all ({last} draws), then the same run again") as checks:
        if ("draw-base", last) not in TEXTS:
            raise Abort("the reboot step left no text to draw from")
        base = TEXTS["draw-base", last]
        boot_id = {board: lab.boot_id(board) for board in lab.boards}
        results = playbook(lab, checks, "step5-lotto", "-e", lotto, readback="allow")
        for board in lab.boards:
            TEXTS["step5-lotto", board] = text = lab.board_text(board, "step5-lotto")
            won = board == last and "lotto" not in state_words(text)
            now = lab.boot_id(board)
            checks.check(f"step5-lotto: {board} {'rebooted (a won draw)' if won else 'did not reboot'}",
                         now is not None and (now != boot_id[board]) == won,
                         f"boot id {now}, before {boot_id[board]}")
            if board != last:
                check_counts(checks, results, "step5-lotto", board, changed=0, failed=0, unreachable=0)
                check_unchanged(checks, "step5-lotto", board, text, TEXTS["step5", board])
                continue
            # The package installed, config.txt rewritten, and for a won draw
            # the reboot.
            check_counts(checks, results, "step5-lotto", board, changed=3 if won else 2, failed=0, unreachable=0)
            if not won:
                print(f"{board} lost its draw: a lotto record")
                # The real binary's lost draw: draw on a simulated board until one is lost.
                for _ in range(40):
                    expected = lab.expect(board, base, "--lotto")
                    if "lotto" in state_words(expected):
                        break
                checks.check(f"step5-lotto: {board}'s config.txt is what a lost draw writes",
                             masked(text) == masked(expected),
                             f"not what a lost draw writes:\n{masked_diff(expected, text)}")
            else:
                print(f"{board} won its draw: the settings block")
                # The draw may add the core lines too.
                cores = ["--singlecore"] if "cores" in state_words(text) else []
                check_text(lab, checks, "step5-lotto: a won draw", board, text, base, *cores)
        results = playbook(lab, checks, "step5-lotto-again", "-e", lotto)
        for board in lab.boards:
            check_counts(checks, results, "step5-lotto-again", board, changed=0, failed=0, unreachable=0)
            TEXTS["step5-lotto-again", board] = text = lab.board_text(board, "step5-lotto-again")
            check_unchanged(checks, "step5-lotto-again", board, text, TEXTS["step5-lotto", board])


NOT_A_PI = "Error: Not running on a Raspberry Pi"


def test_step6a_failing_board(lab):
    last = lab.last
    with step(lab, f"6: {last} is no Raspberry Pi") as checks:
        model_file = "/sys/firmware/devicetree/base/model"
        bind = f"sudo sh -c 'printf \"Not a Pi\\0\" >/run/not-a-pi && mount --bind /run/not-a-pi {model_file}'"
        if lab.ssh(last, bind) is None:
            raise Abort(f"cannot bind a model file over {last}'s")
        results = playbook(lab, checks, "step6-failure", "-e", EXTREME)
        status = lab.play_status
        checks.check(f"step6: {last}'s model file unbound", lab.ssh(last, "sudo", "umount", model_file) is not None,
                     "umount failed")
        for board in lab.boards:
            TEXTS["step6", board] = text = lab.board_text(board, "step6")
            if board == last:
                check_counts(checks, results, "step6-failure", board, failed=1, unreachable=0)
                failed = fleetlab.failed_results(results, board)
                shown = [
                    (name, result.get("rc"), NOT_A_PI in "\n".join(str(result.get(key, ""))
                                                                   for key in ("stderr", "stdout", "msg")))
                    for name, result in failed
                ]
                checks.check(f"step6-failure: {board}'s task shows bootclock's exit status 1 and its error",
                             any(rc == 1 and said for _, rc, said in shown),
                             f"failed tasks (name, rc, says '{NOT_A_PI}'): {shown}")
                check_unchanged(checks, "step6-failure", board, text, TEXTS["step5-lotto-again", board])
            else:
                check_counts(checks, results, "step6-failure", board, changed=1, failed=0, unreachable=0)
                check_text(lab, checks, "step6-failure", board, text, TEXTS["step5-lotto-again", board], "--extreme")
        checks.equal("step6-failure: ansible-playbook exits with 2 (a host failed)", 2, status)


def test_step6b_unreachable_board(lab):
    first = lab.first
    with step(lab, f"6: {first} powered off") as checks:
        if ("step6", first) not in TEXTS:
            raise Abort("the failing board's step left no texts")
        if not lab.power_off(first):
            checks.check(f"{first}: clean power-off", False, "pulled the plug after 240 s")
        off = card_hash(lab.read_card(first, "step6-off"))
        results = playbook(lab, checks, "step6-unreachable", "-e", '{"bootclock_profile": "standard"}')
        status = lab.play_status
        counts = fleetlab.host_counts(results)
        check_counts(checks, results, "step6-unreachable", first, unreachable=1)
        for board in lab.boards[1:]:
            check_counts(checks, results, "step6-unreachable", board, failed=0, unreachable=0)
        checks.equal("step6-unreachable: ansible-playbook exits with 4 (a host unreachable)", 4, status)
        cards = power_off_all(lab, checks, "step6")
        checks.equal(f"step6-unreachable: {first}'s boot partition is as it was powered off", off,
                     card_hash(cards[first]))
        for board in lab.boards[1:]:
            text = card_config(cards[board])
            # The failed board may hold the standard block already (a won draw).
            if counts.get(board, {}).get("changed", 0) > 0:
                check_text(lab, checks, "step6-unreachable", board, text, TEXTS["step6", board])
            else:
                checks.check(f"step6-unreachable: {board}'s config.txt is unchanged (nothing to change)",
                             text == TEXTS["step6", board], masked_diff(TEXTS["step6", board], text))
            check_card(lab, checks, "step6", board)


# Seconds the rollout gives a board to come back from its reboot; the board
# that stays down fails after them.
ROLLOUT_REBOOT_TIMEOUT = 180


def test_step7_rollout_stops_at_a_board_that_does_not_come_back(lab):
    if len(lab.boards) < 2:
        pytest.skip("the rollout needs two boards or more")
    first = lab.first
    with step(lab, f"7: a rollout in batches; {first}, the first batch, does not come back") as checks:
        before = {board: card_hash(lab.read_card(board, "step7-before")) for board in lab.boards}
        lab.power_on("7")
        text = lab.board_text(first, "step7-before")
        profile = "standard" if "extreme" in state_words(text) else "extreme"
        switches = ["--extreme"] if profile == "extreme" else []
        lab.write_inventory()
        lab.board[first].stays_down = True
        try:
            results = playbook(lab, checks, "step7-rollout", "-e", json.dumps({
                "bootclock_profile": profile, "bootclock_reboot": True, "bootclock_trial": "off",
                "bootclock_reboot_timeout": ROLLOUT_REBOOT_TIMEOUT}), batches=True, readback="allow")
        finally:
            lab.board[first].stays_down = False
        status = lab.play_status
        counts = fleetlab.host_counts(results)
        check_counts(checks, results, "step7-rollout", first, failed=1, unreachable=0)
        failed = [name for name, _ in fleetlab.failed_results(results, first)]
        checks.check(f"step7-rollout: {first} failed at its reboot", any("Reboot the board" in name for name in failed),
                     f"failed tasks: {failed}")
        for board in lab.boards[1:]:
            checks.check(f"step7-rollout: the rollout stopped before {board}'s batch (no task ran on it)",
                         board not in counts, f"counts: {fleetlab.show_counts(counts.get(board))}")
        checks.equal("step7-rollout: ansible-playbook exits with 2 (a host failed)", 2, status)
        checks.check(f"step7-rollout: {first} stayed down", not lab.board[first].running(), "it runs")
        cards = power_off_all(lab, checks, "step7")
        for board in lab.boards[1:]:
            checks.equal(f"step7-rollout: {board}'s boot partition is byte for byte as before the rollout",
                         before[board], card_hash(cards[board]))
        check_text(lab, checks, "step7-rollout: the card of the board that stayed down", first,
                   card_config(cards[first]), text, *switches)
