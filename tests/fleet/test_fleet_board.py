"""A fleet board's life (fleet_board.py) against the board lab's fake
board (tests/boards/fake_board.py in QEMU's place): the supervisor's
restarts, the boots file and console of each boot, pulling the plug, the
clean power-off's deadlines. SSH goes to a port where nothing listens, so
the board never answers. No QEMU needed."""

import json
import pathlib
import socket
import sys

import pytest

import fleet_board
import lab

FAKE = pathlib.Path(lab.HERE) / "fake_board.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def fleet(tmp_path, monkeypatch):
    """fleet(boots, name=...) gives a FleetBoard whose QEMU is the fake,
    playing the lists of steps BOOTS, one a boot; said holds what it said."""
    root = tmp_path / "root"
    root.mkdir()
    for name in ("vmlinuz", "board.dtb", "initrd.cpio"):
        (root / name).write_bytes(b"")
    directory = tmp_path / "board"
    directory.mkdir()
    (directory / "card.img").write_bytes(b"\0" * (2 * 1024 * 1024))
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
