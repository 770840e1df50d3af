"""The board lab's console protocol and a board's life (lab.py), against a
fake board (fake_board.py in QEMU's place: the same arguments, the same
console pipes, a scripted /init), and the lab's reading of boards.sh,
cards.sh and the card. No QEMU needed."""

import base64
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import lab

FAKE = os.path.join(lab.HERE, "fake_board.py")


def report_lines(name, data):
    """The console lines of the guest's report of DATA as NAME."""
    body = base64.encodebytes(data).decode().splitlines()
    return [["say", f"@@begin {name}"]] + [["say", "@@ " + line] for line in body] + [["say", f"@@end {name}"]]


@pytest.fixture
def fake(tmp_path):
    """A board whose QEMU is the fake: fake(boots, answers=...) gives a
    lab.Board that plays the lists of steps BOOTS, one a boot."""
    root = tmp_path / "root"
    root.mkdir()
    for name in ("vmlinuz", "board.dtb"):
        (root / name).write_bytes(b"")
    (root / "base.cpio").write_bytes(b"BASE")
    package = tmp_path / "package"
    (package / "DEBIAN").mkdir(parents=True)
    (package / "DEBIAN" / "control").write_text(
        "Package: bootclock\nVersion: 1.0\nArchitecture: all\nMaintainer: lab\nDescription: lab\n")
    (package / "usr" / "bin").mkdir(parents=True)
    (package / "usr" / "bin" / "bootclock").write_text("#!/bin/sh\n")
    deb = tmp_path / "bootclock.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(package), str(deb)], check=True,
                   stdout=subprocess.DEVNULL)
    work = tmp_path / "work"
    work.mkdir()
    card = work / "sd.img"
    card.write_bytes(b"\0" * (2 * 1024 * 1024))
    script = tmp_path / "script.json"
    boards = []

    def make(boots, answers="console"):
        script.write_text(json.dumps(boots))
        board_type = lab.BoardType(name="fake", release="bookworm", arch="arm64", kernel="", dtb="",
                             qemu=[sys.executable, FAKE], serial=["-serial", "@CHAR@"], console="ttyAMA0",
                             cmdline="fake=1", model="Fake Board", cores=4, fstab_mode="rw", answers=answers,
                             kernel_series="6.1", tag="fake")
        board = lab.Board(board_type, str(root), str(deb), str(work))
        boards.append(board)
        return board

    make.script, make.work, make.card = script, work, card
    os.environ["FAKE_BOARD_SCRIPT"] = str(script)
    yield make
    for board in boards:
        board.kill()
    del os.environ["FAKE_BOARD_SCRIPT"]


def booted(fake, n):
    """The arguments and the initramfs's names of the fake's boot N."""
    args = json.loads(open(f"{fake.script}.args.{n}").read())
    listing = subprocess.run(["cpio", "-t", "--quiet"], input=open(f"{fake.script}.initrd.{n}", "rb").read()[4:],
                             stdout=subprocess.PIPE, check=True).stdout.decode().split()
    return args, listing


def test_boot_gives_qemu_the_board_the_card_and_an_initramfs_with_the_job(fake):
    board = fake([[["say", "@@init"]], [["say", "@@init"]]], answers="card")
    board.boot("one", "explore\n", fsck=True, log=str(fake.work / "writes.log"))
    assert board.wait_off(30)
    args, listing = booted(fake, 0)
    assert args[args.index("-append") + 1] == "console=ttyAMA0,115200 rdinit=/init quiet loglevel=3 panic=1 fake=1"
    drive = args[args.index("-drive") + 1]
    assert f"driver=blklogwrites,file.driver=file,file.filename={fake.card}," in drive
    assert f"log.filename={fake.work}/writes.log" in drive
    assert os.path.exists(fake.work / "writes.log")
    assert args[-5:] == ["-monitor", "none", "-display", "none", "-no-reboot"]
    # The initramfs: the root's base first, then this boot's own files.
    assert open(f"{fake.script}.initrd.0", "rb").read(4) == b"BASE"
    for name in ("init", "lab/job", "lab/clock", "lab/fsck", "lab/answer-card", "etc/fstab",
                 "usr/bin/bootclock"):
        assert name in listing
    assert listing == sorted(listing)
    boot = fake.work / "one.boot" / "root"
    assert (boot / "lab" / "job").read_text() == "explore\n"
    assert (boot / "etc" / "fstab").read_text().endswith("/dev/mmcblk0p1 /boot/firmware vfat defaults,rw 0 2\n")
    assert int((boot / "lab" / "clock").read_text()) == board.clock
    # Reaped: the boot's initramfs is gone.
    assert not os.path.exists(fake.work / "one.boot" / "initrd.cpio")

    (fake.work / "other.img").write_bytes(b"\0" * 4096 * 512)
    board.boot("two", "explore\n", card=str(fake.work / "other.img"))
    assert board.wait_off(30)
    args, listing = booted(fake, 1)
    assert args[args.index("-drive") + 1] == f"file={fake.work}/other.img,if=sd,format=raw,cache=writethrough"
    assert "lab/fsck" not in listing


@pytest.mark.parametrize("steps, line, seconds, result, message", [
    ([["say", "@@init"], ["say", "@@boot"], ["hang"]], "@@boot", 30, True, None),
    # A line is whole: a longer line holding it is not it.
    ([["say", "@@booted"], ["hang"]], "@@boot", 1, False, "no '@@boot' from the board within 1 s"),
    ([["say", "@@init"], ["say", "@@fail cannot mount /boot/firmware"], ["hang"]], "@@boot", 30, False,
     "board failed: @@fail cannot mount /boot/firmware"),
    ([["say", "@@init"]], "@@boot", 30, False, "board stopped before '@@boot'"),
    # Written just before the power-off: still seen.
    ([["say", "@@init"], ["say", "@@end names.1"]], "@@end names.1", 30, True, None),
    ([["quit"]], "@@boot", 30, False, "board stopped before '@@boot'"),
], ids=["shown", "whole-line", "failure", "stopped", "last-words", "never-opened-console"])
def test_wait_for(fake, capsys, steps, line, seconds, result, message):
    board = fake([steps])
    board.boot("b", "")
    assert board.wait_for(line, seconds) is result
    out = capsys.readouterr().out
    assert (message in out) if message else out == ""
    board.kill()


def test_wait_for_is_quiet_when_asked(fake, capsys):
    board = fake([[["say", "@@init"]]])
    board.boot("b", "")
    assert not board.wait_for("@@boot", 30, quiet=True)
    assert capsys.readouterr().out == ""


def test_a_board_silent_from_the_start_is_booted_once_more(fake, capsys):
    board = fake([[["hang"]], [["say", "@@init"], ["say", "@@boot"], ["hang"]]])
    board.init_seconds = 1
    board.boot("b", "job\n")
    assert board.wait_for("@@boot", 30)
    assert "its kernel never reached /init; booting it again" in capsys.readouterr().out
    args0, _ = booted(fake, 0)
    args1, _ = booted(fake, 1)
    assert args0 == args1


def test_a_board_silent_twice_is_not_booted_a_third_time(fake, capsys):
    board = fake([[["hang"]], [["hang"]], [["say", "@@boot"]]])
    board.init_seconds = 1
    board.boot("b", "")
    assert not board.wait_for("@@boot", 4)
    out = capsys.readouterr().out
    assert out.count("booting it again") == 1
    assert "no '@@boot' from the board within 4 s" in out
    assert open(str(fake.script) + ".boots").read() == "2"


def test_reports_are_decoded_whole_or_not_at_all(fake):
    data = bytes(range(256)) * 3 + b"no final line feed"
    steps = (report_lines("text.1", data) + report_lines("text.10", b"other") + report_lines("empty", b"")
             + [["say", "@@begin cut"], ["say", "@@ " + base64.b64encode(b"cut short").decode()]])
    board = fake([steps])
    board.boot("b", "")
    assert board.wait_off(30)
    assert board.report("text.1") == data
    assert board.report("text.10") == b"other"
    assert board.report("empty") == b""
    assert board.report("cut") is None
    assert board.report("missing") is None
    assert board.has_report("text.1") and not board.has_report("cut")


def test_value_of_status_lines(fake):
    board = fake([[["say", "@@status road 0"], ["say", "@@status road_two 1"], ["say", "@@pair 1 0 0"]]])
    board.boot("b", "")
    assert board.wait_off(30)
    assert board.value("@@status road ") == "0"
    assert board.value("@@pair 1 ") == "0 0"
    assert board.value("@@status undo ") == ""


def test_answers_on_the_console(fake):
    board = fake([[["say", "@@wait one"], ["expect", "go"], ["say", "@@wait two"], ["expect", "go"],
                   ["say", "@@done"]]])
    board.boot("b", "")
    for name in ("one", "two"):
        assert board.wait_for(f"@@wait {name}", 30)
        board.answer()
    assert board.wait_for("@@done", 30)
    assert board.wait_off(30)


def test_answers_in_the_card_sector(fake):
    board = fake([[["say", "@@wait one"], ["poll_card", "@@answer 1 go"], ["say", "@@wait two"],
                   ["poll_card", "@@answer 2 go"], ["say", "@@done"]]], answers="card")
    with open(fake.card, "r+b") as f:
        f.seek(2049 * 512)
        f.write(b"@@answer 2 go\n")  # a stale answer of an earlier boot
    board.boot("b", "")
    with open(fake.card, "rb") as f:
        f.seek(2049 * 512)
        assert f.read(512) == b"\0" * 512
    for name in ("one", "two"):
        assert board.wait_for(f"@@wait {name}", 30)
        board.answer()
    assert board.wait_for("@@done", 30)
    assert board.wait_off(30)
    with open(fake.card, "rb") as f:
        f.seek(2049 * 512)
        assert f.read(512) == b"@@answer 2 go\n".ljust(512, b"\0")


def test_wait_off_pulls_the_plug_on_a_board_that_stays_on(fake, capsys):
    board = fake([[["say", "@@init"], ["hang"]]])
    board.boot("b", "")
    started = time.monotonic()
    assert not board.wait_off(1)
    assert time.monotonic() - started < 20
    assert "the board did not power off within 1 s" in capsys.readouterr().out
    assert not board.alive()


def test_kill_ends_a_board_at_once_and_keeps_its_console(fake):
    board = fake([[["say", "@@init"], ["say", "@@run 1 start"], ["hang"]]])
    board.boot("b", "")
    assert board.wait_for("@@run 1 start", 30)
    board.kill()
    assert not board.alive()
    assert board.lines()[-2:] == ["@@run 1 start", ""]
    board.kill()  # twice is harmless


def test_board_spec_from_boards_sh():
    pi3 = lab.BoardType.select("pi3")
    assert (pi3.release, pi3.tag, pi3.cores, pi3.answers) == ("bookworm", "pi3", 4, "console")
    assert pi3.qemu[:3] == ["qemu-system-aarch64", "-M", "raspi3b"]
    assert pi3.serial == ["-serial", "null", "-serial", "@CHAR@"]
    pi0 = lab.BoardType.select("pi0", "trixie")
    assert (pi0.tag, pi0.kernel_series, pi0.cores) == ("pi0-6.12", "6.12", 1)
    assert pi0.cmdline == "initcall_blacklist=bcm2835_power_driver_init"
    pi4 = lab.BoardType.select("pi4")
    assert (pi4.release, pi4.tag, pi4.answers) == ("trixie", "pi4", "card")
    assert pi4.qemu[0].endswith("/trixie/run.sh")
    for name, release in (("pi5", None), ("pi4", "bookworm"), ("pi3", "buster")):
        with pytest.raises(ValueError):
            lab.BoardType.select(name, release)


def test_mask_keeps_timestamps_from_before_the_boot():
    clock = 1765000000
    old, new = lab.stamp(clock - 3600), lab.stamp(clock + 5)
    text = f"{lab.model.MARKER}\n#{old}\nx=1\n{lab.model.MARKER}\n#{new}\ny=2".encode()
    assert lab.mask(text, clock, clock + 10) == (
        f"{lab.model.MARKER}\n#{old}\nx=1\n{lab.model.MARKER}\n#{lab.model.MASK}\ny=2".encode())
    with pytest.raises(ValueError):
        lab.after_text(b"\xff\n", ("--extreme",), 4, clock)


@pytest.mark.skipif(not all(shutil.which(t) for t in ("mdir", "mkfs.fat", "sfdisk", "fsck.fat")),
                    reason="needs mtools, dosfstools and fdisk")
def test_cards_are_made_read_and_put_back(tmp_path):
    image = str(tmp_path / "sd.img")
    lab.make_card("fat16", image, str(tmp_path / "files"))
    view = lab.read_card(image, str(tmp_path / "fresh.card"))
    assert view.config == lab.read_bytes(lab.CONFIG_FIXTURE)
    assert view.names == open(image + ".names").read().splitlines()
    assert (view.fsck_class, view.temporary()) == ("clean", "")
    assert lab.read_bytes(str(tmp_path / "fresh.card.config")) == view.config
    # A partition changed on the host goes back into the card; the rest of
    # the card stays as it was.
    with open(image, "r+b") as f:
        f.seek(lab.ANSWER_SECTOR * lab.SECTOR)
        f.write(b"@@answer 1 go\n")
    part = str(tmp_path / "part")
    lab.get_partition(image, part)
    (tmp_path / "new.txt").write_bytes(b"new\n")
    subprocess.run(["mcopy", "-o", "-i", part, str(tmp_path / "new.txt"), "::config.txt"], check=True)
    size = os.path.getsize(image)
    lab.put_partition(image, part)
    assert os.path.getsize(image) == size
    view = lab.read_card(image)
    assert (view.config, view.fsck_class) == (b"new\n", "clean")
    with open(image, "rb") as f:
        f.seek(lab.ANSWER_SECTOR * lab.SECTOR)
        assert f.read(14) == b"@@answer 1 go\n"
    assert "rpios-upgraded" in lab.card_names()


def test_checks_print_each_line_and_fail_with_every_message(capsys):
    tally = []
    checks = lab.Checks(tally)
    assert checks.check("one", True)
    assert not checks.same("two", b"a\nb\n", b"a\nc\n")
    assert not checks.empty("three", b"noise\n")
    checks.same("four", b"a\n", None)
    out = capsys.readouterr().out
    assert out.startswith("ok   one\nFAIL two\n")
    assert "-b\n+c\n" in out and "    noise\n" in out and "(missing)" in out
    with pytest.raises(pytest.fail.Exception, match="3 check\\(s\\) failed:\n  two\n  three\n  four"):
        checks.verdict()
    assert tally == ["two", "three", "four"]
