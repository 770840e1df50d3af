"""A fleet board's life (fleet_board.py) against the board lab's fake
board (tests/boards/fake_board.py in QEMU's place): the supervisor's
restarts, the boots file and console of each boot, pulling the plug, the
clean power-off's deadlines, and the lab's firmware at each power-on (the
tryboot flag a restart's console line sets, the file read, the device tree
passed, a hung board with and without its watchdog). SSH goes to a port
where nothing listens, so the board never answers. No QEMU needed; the
card is a small sparse image (dosfstools, mtools, e2fsprogs,
device-tree-compiler)."""

import json
import pathlib
import shutil
import socket
import subprocess
import sys

import pytest

import firmware
import fleet_board
import lab

TOOLS = ("dtc", "fdtput", "fdtget", "mkfs.vfat", "mcopy", "mtype", "mkfs.ext4", "debugfs")


def make_card(directory, boot_files, root_files):
    """card.img: a FAT boot partition holding BOOT_FILES ({name: text}) and an
    ext4 root partition holding ROOT_FILES ({path: text}), where the fleet's
    cards have them (a sparse file)."""
    fat, ext4, tree = directory / "fat.part", directory / "root.part", directory / "tree"
    subprocess.run(["truncate", "-s", "4M", str(fat)], check=True)
    subprocess.run(["mkfs.vfat", str(fat)], check=True, capture_output=True)
    for name, text in boot_files.items():
        (directory / "file").write_text(text)
        subprocess.run(["mcopy", "-o", "-i", str(fat), str(directory / "file"), f"::{name}"], check=True)
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir()
    for path, text in root_files.items():
        (tree / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (tree / path.lstrip("/")).write_text(text)
    subprocess.run(["truncate", "-s", "8M", str(ext4)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-d", str(tree), str(ext4)], check=True)
    with (directory / "card.img").open("wb") as out:
        for offset, part in ((fleet_board.BOOT_START, fat), (fleet_board.ROOT_START, ext4)):
            out.seek(offset)
            out.write(part.read_bytes())

FAKE = pathlib.Path(lab.HERE) / "fake_board.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def fleet(tmp_path, monkeypatch):
    """fleet(boots, name=...) gives a FleetBoard whose QEMU is the fake,
    playing the lists of steps BOOTS, one a boot; said holds what it said."""
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"missing: {' '.join(missing)} (dosfstools, mtools, e2fsprogs, device-tree-compiler)")
    root = tmp_path / "root"
    root.mkdir()
    for name in ("vmlinuz", "initrd.cpio"):
        (root / name).write_bytes(b"")
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(root / "board.dtb"), "-"],
                   input=b"/dts-v1/;\n/ { chosen { }; };\n", check=True, capture_output=True)
    directory = tmp_path / "board"
    directory.mkdir()
    make_card(directory, {"config.txt": "arm_freq=800\n"}, {})
    script = tmp_path / "script.json"
    monkeypatch.setenv("FAKE_BOARD_SCRIPT", str(script))
    said = []
    boards = []

    def make(boots, name="pi2"):
        script.write_text(json.dumps(boots))
        board_type = lab.BoardType(name=name, release="bookworm", arch="armhf", kernel="", dtb="",
                             qemu=[sys.executable, str(FAKE)], serial=["-serial", "@CHAR@"], console="ttyAMA0",
                             cmdline="fake=1", model="Fake Board", cores=4, fstab_mode="ro", answers="console",
                             kernel_series="6.1", tag="fake")
        board = fleet_board.FleetBoard(name, board_type, root, directory, "6c1f2e3d", tmp_path / "no-key", "pi",
                                       say=said.append)
        boards.append(board)
        return board

    make.script, make.dir, make.said = script, directory, said
    make.card = lambda boot_files, root_files: make_card(directory, boot_files, root_files)
    yield make
    for board in boards:
        board.pull_plug()


def args_of(fleet, n):
    return json.loads(pathlib.Path(f"{fleet.script}.args.{n}").read_text())


def wait_until(condition, seconds=30):
    import time

    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.05)


@pytest.mark.parametrize("name, icount", [("pi2", False), ("pi0", True)])
def test_start_boots_the_card_and_restarts_qemu_after_each_reboot(fleet, name, icount):
    board = fleet([[["say", "first"]], [["say", "second"]], [["say", "third"], ["hang"]]], name=name)
    port = free_port()
    board.start(port)
    wait_until(lambda: fleet_board.boot_count(fleet.dir) == 3)
    wait_until(lambda: (fleet.dir / "console.3").exists() and b"third" in (fleet.dir / "console.3").read_bytes())
    assert board.running()
    assert (fleet.dir / "port").read_text() == f"{port}\n"
    for n, word in ((1, b"first"), (2, b"second")):
        assert (fleet.dir / f"console.{n}").read_bytes() == word + b"\r\n"
    assert [line.split()[0] for line in (fleet.dir / "boots").read_text().splitlines()] == ["1", "2", "3"]
    args = args_of(fleet, 0)
    assert args[args.index("-drive") + 1] == f"file={fleet.dir / 'card.img'},if=sd,format=raw,cache=writeback"
    assert f"user,id=net0,hostfwd=tcp:127.0.0.1:{port}-:22" in args
    assert args[args.index("-serial") + 1] == f"file:{fleet.dir / 'console.1'}"
    assert "root=PARTUUID=6c1f2e3d-02" in args[args.index("-append") + 1]
    assert args[args.index("-append") + 1].endswith(" fake=1")
    assert ("-icount" in args) == icount
    assert args[-5:] == ["-monitor", "none", "-display", "none", "-no-reboot"]
    board.pull_plug()
    assert not board.running()
    assert (fleet.dir / "off").exists()
    assert fleet_board.boot_count(fleet.dir) == 3


def test_pull_plug_ends_a_hanging_board_and_nothing_restarts_it(fleet):
    board = fleet([[["say", "up"], ["hang"]], [["say", "must not boot"]]])
    board.start(free_port())
    wait_until(lambda: (fleet.dir / "console.1").exists() and (fleet.dir / "console.1").read_bytes())
    board.pull_plug()
    assert not board.running() and not board.qemu.alive()
    assert fleet_board.boot_count(fleet.dir) == 1
    assert not (fleet.dir / "console.2").exists()
    board.pull_plug()  # twice is harmless


def test_power_off_waits_for_the_board_to_end(fleet):
    board = fleet([[["say", "up"], ["sleep", 1]], [["say", "must not boot"]]])
    board.start(free_port())
    wait_until(lambda: fleet_board.boot_count(fleet.dir) == 1)
    assert board.power_off()
    assert fleet_board.boot_count(fleet.dir) == 1
    assert fleet.said == []


def test_power_off_asks_again_then_pulls_the_plug(fleet, monkeypatch):
    monkeypatch.setattr(fleet_board, "ASK_AGAIN_SECONDS", 1)
    monkeypatch.setattr(fleet_board, "PULL_PLUG_SECONDS", 2)
    board = fleet([[["say", "up"], ["hang"]]])
    board.start(free_port())
    wait_until(lambda: fleet_board.boot_count(fleet.dir) == 1)
    assert not board.power_off()
    assert not board.running()
    assert fleet.said == ["pi2: still on after 1 s; asking again", "pi2: did not power off within 2 s; pulling the plug"]


def test_wait_up_gives_up_on_a_board_that_powered_off(fleet):
    board = fleet([[["say", "up"]]])
    board.start(free_port())
    board.pull_plug()
    assert board.wait_up(60) is None
    assert fleet.said == ["pi2: powered off"]


def test_wait_up_resets_a_silent_board_once(fleet):
    board = fleet([[["say", "up"], ["hang"]], [["say", "again"], ["hang"]], [["say", "must not boot"]]])
    board.start(free_port())
    wait_until(lambda: fleet_board.boot_count(fleet.dir) == 1)
    assert board.wait_up(6, reset_after=2) is None
    assert fleet_board.boot_count(fleet.dir) == 2
    assert fleet.said == ["pi2: no SSH answer within 2 s; the board is reset once", "pi2: no SSH answer within 6 s"]


def dtb_cell(path):
    raw = subprocess.run(["fdtget", "-t", "bx", str(path), "/chosen/bootloader", "tryboot"], capture_output=True,
                         text=True, check=True).stdout.split()
    return bytes(int(b, 16) for b in raw)


TRIAL = "reboot: Restarting system with command '0 tryboot'"


def test_a_restart_with_tryboot_sets_the_flag_for_the_next_power_on_only(fleet):
    fleet.card({"config.txt": "arm_freq=800\n", "tryboot.txt": "arm_freq=900\n"}, {})
    board = fleet([[["say", TRIAL]], [["say", "reboot: Restarting system"]], [["say", TRIAL]], [["hang"]]])
    board.start(free_port())
    wait_until(lambda: fleet_board.boot_count(fleet.dir) == 4)
    wait_until(lambda: (board.firmware_record(4) or {}).get("file") is not None)
    records = [board.firmware_record(n) for n in (1, 2, 3, 4)]
    assert [(r["tryboot"], r["file"]) for r in records] == [
        (False, "config.txt"), (True, "tryboot.txt"), (False, "config.txt"), (True, "tryboot.txt")]
    assert [r["end"] for r in records[:3]] == ["restart '0 tryboot'", "restart ''", "restart '0 tryboot'"]
    assert [r["applied"]["arm_freq"] for r in records] == [800, 900, 800, 900]
    assert records[1]["vcgencmd"]["get_config arm_freq"] == "arm_freq=900"
    wait_until(lambda: pathlib.Path(f"{fleet.script}.args.3").exists())
    args = args_of(fleet, 3)
    assert args[args.index("-dtb") + 1] == str(fleet.dir / "board.dtb")
    assert "systemd.watchdog_device=/dev/bootclock-lab-no-watchdog" in args[args.index("-append") + 1]
    assert dtb_cell(fleet.dir / "board.dtb") == b"\0\0\0\1"
    # A power-off after a trial's restart line leaves no flag.
    board.pull_plug()
    assert board.firmware_record(4)["end"] == "power-off"
    fleet.script.write_text(json.dumps([[["hang"]]] * 6))
    board.start(free_port())
    wait_until(lambda: (board.firmware_record(5) or {}).get("file") is not None)
    assert (board.firmware_record(5)["tryboot"], board.firmware_record(5)["file"]) == (False, "config.txt")
    wait_until(lambda: dtb_cell(fleet.dir / "board.dtb") == b"\0\0\0\0")


def test_a_firmware_without_tryboot_boots_config_txt_and_shows_no_flag(fleet):
    fleet.card({"config.txt": "arm_freq=800\n", "tryboot.txt": "arm_freq=900\n"}, {})
    board = fleet([[["say", TRIAL]], [["hang"]]])
    board.mark_no_tryboot()
    board.start(free_port())
    wait_until(lambda: (board.firmware_record(2) or {}).get("file") is not None)
    assert [(board.firmware_record(n)["tryboot"], board.firmware_record(n)["file"]) for n in (1, 2)] == [
        (False, "config.txt"), (False, "config.txt")]
    # The device tree of the second boot (written before its record).
    found = subprocess.run(["fdtget", "-l", str(fleet.dir / "board.dtb"), "/chosen"], capture_output=True, text=True,
                           check=True).stdout.split()
    assert "bootloader" not in found and "bootclock-lab" in found
    board.pull_plug()


def test_a_hung_trial_is_reset_by_its_watchdog_and_falls_back(fleet):
    fleet.card({"config.txt": "arm_freq=800\n", "tryboot.txt": "arm_freq=400\n"},
               {firmware.ROLE_DROP_IN: "[Manager]\nRuntimeWatchdogSec=1s\n"})
    board = fleet([[["say", TRIAL]], [["say", "back"], ["hang"]]])
    board.mark_hang({"arm_freq": "400"})
    board.start(free_port())
    wait_until(lambda: fleet_board.boot_count(fleet.dir) == 3)
    wait_until(lambda: (fleet.dir / "console.3").exists() and b"back" in (fleet.dir / "console.3").read_bytes())
    hung = board.firmware_record(2)
    assert (hung["tryboot"], hung["file"], hung["hangs"], hung["watchdog_seconds"], hung["end"]) == (
        True, "tryboot.txt", True, 1, "watchdog reset")
    assert "hangs at power-on with tryboot.txt" in (fleet.dir / "console.2").read_text()
    assert (board.firmware_record(3)["tryboot"], board.firmware_record(3)["file"]) == (False, "config.txt")
    assert json.loads(fleet.script.with_suffix(".json.boots").read_text()) == 2  # QEMU ran twice
    assert fleet.said == ["pi2: hangs with tryboot.txt; the watchdog resets it after 1 s",
                          "pi2: the watchdog resets the hung board"]


def test_a_hung_board_without_its_watchdog_stays_hung(fleet):
    fleet.card({"config.txt": "arm_freq=400\n"}, {"/etc/systemd/system.conf.d/fleet-lab.conf":
                                                  "[Manager]\nRebootWatchdogSec=0\n"})
    board = fleet([[["say", "must not boot"]]])
    board.mark_hang({})
    board.start(free_port())
    wait_until(lambda: board.firmware_record(1) is not None)
    assert not board.supervisor.join(3) and board.running()
    assert fleet_board.boot_count(fleet.dir) == 1
    assert (board.firmware_record(1)["hangs"], board.firmware_record(1)["watchdog_seconds"]) == (True, None)
    assert not fleet.script.with_suffix(".json.boots").exists()
    assert board.power_off() is True  # SSH cannot reach it; the power is cut
    assert board.firmware_record(1)["end"] == "power-off"
    assert fleet.said == ["pi2: hangs with config.txt; no watchdog: it stays hung until its power is cut"]


def test_a_board_whose_card_cannot_be_read_does_not_boot(fleet):
    (fleet.dir / "card.img").write_bytes(b"\0" * (1 << 20))
    board = fleet([[["say", "must not boot"]]])
    board.start(free_port())
    board.supervisor.join(30)
    assert not board.running() and board.off
    assert fleet.said[0].startswith("pi2: the lab's firmware cannot boot the board: cannot read config.txt")
