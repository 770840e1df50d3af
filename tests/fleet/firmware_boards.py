"""firmware_boards.py: the lab's emulated firmware (firmware.py, played by
fleet_board.py) on the fleet lab's emulated boards, QEMU and their Debian
roots (build-root.sh): one board's life of six boots.

  1. power-on: config.txt read, /chosen/bootloader/tryboot is 0, vcgencmd
     answers from config.txt;
  2. reboot '0 tryboot': the console shows the kernel's
     "reboot: Restarting system with command '0 tryboot'", the lab sets the
     flag, the next boot reads tryboot.txt, the board sees tryboot 1 and
     vcgencmd answers from tryboot.txt;
  3. reboot: "reboot: Restarting system", no flag, config.txt;
  4. the board marked not to take tryboot.txt's settings, the watchdog's
     drop-in on it: the trial hangs, the host resets it after the drop-in's
     timeout, the board comes back on config.txt;
  5. the drop-in removed: the trial hangs and the board stays down.

Not among the files pytest collects from tests/fleet (QEMU, roots, minutes a
board). As root:
  FLEET_FIRMWARE_BOARDS=pi3,pi2,pi0 FLEET_FIRMWARE_RELEASE=bookworm \\
  FLEET_FIRMWARE_WORK=build/fleet-firmware FLEET_FIRMWARE_PORT=22400 \\
  /usr/bin/python3 -m pytest -v -rA tests/fleet/firmware_boards.py
"""

import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

FLEET = pathlib.Path(__file__).resolve().parent
REPO = FLEET.parent.parent
sys.path[:0] = [str(FLEET), str(REPO / "tests" / "boards")]

import firmware  # noqa: E402
import fleet_board  # noqa: E402
import lab as board_lab  # noqa: E402

BOARDS = [b for b in os.environ.get("FLEET_FIRMWARE_BOARDS", "pi3,pi2,pi0").split(",") if b]
RELEASE = os.environ.get("FLEET_FIRMWARE_RELEASE", "bookworm")
WORK = pathlib.Path(os.environ.get("FLEET_FIRMWARE_WORK", REPO / "build" / "fleet-firmware"))
FIRST_PORT = int(os.environ.get("FLEET_FIRMWARE_PORT", "22400"))
ORIGINAL = REPO / "tests" / "e2e" / "fixtures" / "config-rpios.txt"
# What the trial boots: the card's config.txt with settings every board
# takes (at or above each model's minimum).
TRIAL_LINES = "[all]\narm_freq=800\ncore_freq=300\nover_voltage=-2\n"
WATCHDOG_DROP_IN = "[Manager]\nRuntimeWatchdogSec=20s\n"
BOOT_SECONDS = 900
HUNG_SECONDS = 45

TOOLS = ("qemu-system-arm", "qemu-system-aarch64", "mmdebstrap", "mtype", "mcopy", "debugfs", "fdtput", "sfdisk",
         "mkfs.vfat", "mkfs.ext4")


def cannot_run():
    if os.geteuid() != 0:
        return "needs root (the roots' build, the cards)"
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    return f"missing: {' '.join(missing)}" if missing else None


def fleet_sh(code, *args):
    script = 'set -euo pipefail; source "$1"; shift; ' + code
    return subprocess.run(["bash", "-c", script, "bash", str(FLEET / "fleet.sh"), *map(str, args)],
                          capture_output=True, text=True, check=True).stdout.strip()


def wait_for(condition, seconds, poll=1):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(poll)
    return True


@pytest.fixture(scope="module", params=BOARDS)
def board(request):
    reason = cannot_run()
    if reason:
        pytest.skip(reason)
    name = request.param
    work = WORK / f"{name}-{RELEASE}"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    build = subprocess.run([str(FLEET / "build-root.sh"), name, RELEASE], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr[-2000:]
    root = pathlib.Path(build.stdout.strip())
    card = work / "card.img"
    fleet_sh('fleet_make_card "$@"', root, card, ORIGINAL)
    trial = work / "tryboot.txt"
    trial.write_text(ORIGINAL.read_text() + TRIAL_LINES)
    subprocess.run(["mcopy", "-i", f"{card}@@{fleet_board.BOOT_START}", str(trial), "::tryboot.txt"], check=True)
    port = FIRST_PORT + BOARDS.index(name)
    found = fleet_board.FleetBoard(name, board_lab.BoardType.select(name, RELEASE), root, work,
                                   fleet_sh('echo "$fleet_disk_id"'), fleet_sh("fleet_ssh_key"),
                                   fleet_sh('echo "$fleet_user"'), say=print)
    found.start(port)
    yield found
    found.pull_plug()


def up(board):
    assert board.wait_up(BOOT_SECONDS, reset_after=300) is not None, f"{board.name} did not come up"


def board_cell(board):
    """/proc/device-tree/chosen/bootloader/tryboot as the board reads it, in
    hex."""
    out = board.ssh("od", "-An", "-tx1", "/proc/device-tree/chosen/bootloader/tryboot")
    return None if out is None else "".join(out.split())


def restart_lines(console):
    """The console's lines "reboot: Restarting system ...", from that text
    on (a login prompt or the kernel's time stamp may come before it)."""
    return [line[line.index("reboot: Restarting"):].strip() for line in console.splitlines()
            if "reboot: Restarting" in line]


def unclean_shutdown_signs(board):
    """What this boot's log says of the last shutdown's end: the boot
    partition's dirty bit (fsck.fat, run by systemd-fsck before the mount)
    and a journal the root's ext4 had to replay. Empty after a shutdown
    whose final sync and unmounts ran."""
    log = board.ssh("sudo", "journalctl", "-b", "--no-pager", "-o", "cat") or "no journal"
    return [line for line in log.splitlines() if "Dirty bit" in line or "recovery" in line.lower()]


def vcgencmd(board, *args):
    return (board.ssh("vcgencmd", *args) or "").strip()


def reboot(board, *argument):
    """The board reboots, with the firmware documentation's command (reboot
    '0 tryboot': systemd 257's systemctl reboot takes no argument, "Too many
    arguments."; Debian 12's takes one); returns the number of the boot
    that ended."""
    before = fleet_board.boot_count(board.dir)
    run = board.ssh_run("sudo", "reboot", *argument)
    assert run.returncode == 0 or fleet_board.boot_count(board.dir) > before, run.stderr
    assert wait_for(lambda: fleet_board.boot_count(board.dir) > before, 600), f"{board.name} did not reboot"
    return before


def test_power_on_reads_config_txt(board):
    up(board)
    record = board.firmware_record(1)
    assert (record["tryboot"], record["file"], record["hangs"]) == (False, "config.txt", False)
    assert board_cell(board) == "00000000"
    model = firmware.MODELS[board.model]
    assert vcgencmd(board, "get_config", "arm_freq") == f"arm_freq={model.arm[0]}"
    assert vcgencmd(board, "get_throttled") == "throttled=0x0"
    print(f"{board.name}: boot 1: {record['file']}, tryboot cell {board_cell(board)}, "
          f"{vcgencmd(board, 'measure_clock', 'arm')}, {vcgencmd(board, 'measure_volts', 'core')}")


def test_reboot_with_tryboot_boots_a_trial(board):
    # The quotes reach the board's shell: systemctl gets one argument.
    ended = reboot(board, "'0 tryboot'")
    up(board)
    console = (board.dir / f"console.{ended}").read_text(errors="replace")
    lines = restart_lines(console)
    print(f"{board.name}: console.{ended}: {lines}")
    assert lines[-1:] == ["reboot: Restarting system with command '0 tryboot'"]
    assert unclean_shutdown_signs(board) == []
    assert board.firmware_record(ended)["end"] == "restart '0 tryboot'"
    record = board.firmware_record()
    assert (record["tryboot"], record["file"]) == (True, "tryboot.txt")
    assert board_cell(board) == "00000001"
    assert vcgencmd(board, "get_config", "arm_freq") == "arm_freq=800"
    assert vcgencmd(board, "get_config", "core_freq") == "core_freq=300"
    assert vcgencmd(board, "measure_clock", "arm").endswith(")=800000000")
    assert vcgencmd(board, "measure_volts", "core") == "volt=1.3000V"


def test_plain_reboot_is_no_trial(board):
    ended = reboot(board)
    up(board)
    console = (board.dir / f"console.{ended}").read_text(errors="replace")
    lines = restart_lines(console)
    print(f"{board.name}: console.{ended}: {lines}")
    assert lines[-1:] == ["reboot: Restarting system"]
    assert unclean_shutdown_signs(board) == []
    record = board.firmware_record()
    assert (record["tryboot"], record["file"]) == (False, "config.txt")
    assert board_cell(board) == "00000000"
    assert vcgencmd(board, "get_config", "arm_freq") == f"arm_freq={firmware.MODELS[board.model].arm[0]}"


def test_hung_trial_with_the_watchdog_comes_back_on_config_txt(board):
    board.mark_hang({"arm_freq": "800"})
    run = board.ssh_run("sudo", "sh", "-c", f"'mkdir -p /etc/systemd/system.conf.d && printf \"{WATCHDOG_DROP_IN}\" "
                        f">{firmware.ROLE_DROP_IN} && systemctl daemon-reexec'")
    assert run.returncode == 0, run.stderr
    # The board's systemd has the watchdog's timeout but arms no device.
    shown = board.ssh("systemctl", "show", "-p", "RuntimeWatchdogUSec", "-p", "WatchdogDevice")
    print(f"{board.name}: {' '.join((shown or '').split())}")
    assert board.boot_id() is not None
    trial = reboot(board, "'0 tryboot'") + 1
    assert wait_for(lambda: fleet_board.boot_count(board.dir) > trial, 120), "no watchdog reset"
    up(board)
    hung = board.firmware_record(trial)
    assert (hung["tryboot"], hung["hangs"], hung["watchdog_seconds"], hung["end"]) == (True, True, 20, "watchdog reset")
    record = board.firmware_record()
    assert (record["tryboot"], record["file"], record["hangs"]) == (False, "config.txt", False)
    assert board_cell(board) == "00000000"


def test_hung_trial_without_the_watchdog_stays_down(board):
    run = board.ssh_run("sudo", "rm", firmware.ROLE_DROP_IN)
    assert run.returncode == 0, run.stderr
    trial = reboot(board, "'0 tryboot'") + 1
    assert not wait_for(lambda: fleet_board.boot_count(board.dir) > trial, HUNG_SECONDS)
    assert board.ssh_run("true").returncode != 0
    hung = board.firmware_record(trial)
    assert (hung["tryboot"], hung["hangs"], hung["watchdog_seconds"]) == (True, True, None)
    assert "end" not in hung
    board.pull_plug()
    assert board.firmware_record(trial)["end"] == "power-off"
