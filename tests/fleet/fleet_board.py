"""fleet_board.py: the life of a fleet lab board: powered on with its SD
card and Debian root (build-root.sh), reached over SSH, powered off
cleanly or its plug pulled. QEMU itself is started and stopped as the board
lab does it (tests/boards/machine.py).

A board keeps its files in its directory:
  card.img      its SD card
  port          the host's loopback port forwarded to the board's SSH port
  console.N     the console of the board's Nth boot (power-ons and reboots,
                counted across the card's life)
  boots         one line per boot: N, the time QEMU started (seconds)
  off           present once the host has powered the board off or pulled
                its plug: QEMU's end is then no reboot
  qemu.log      QEMU's output, every boot's
  firmware.N    what the lab's emulated firmware (firmware.py) did at the
                Nth boot, JSON: the tryboot flag, the file it read, what it
                applied, vcgencmd's answers, whether the board hung, and how
                the boot ended ("end": the restart's argument, "power-off",
                "watchdog reset")
  board.dtb     the device tree of the latest boot: the root's, with
                /chosen/bootloader/tryboot and vcgencmd's answers
A test may put there:
  hang-with     key=value lines: the board cannot take these settings and
                hangs at a power-on whose file sets them all (firmware.hangs;
                an empty file: at every power-on)
  throttled     the bits get_throttled shows, e.g. 0x50005 (default 0x0)
"""

import json
import pathlib
import subprocess
import sys
import threading
import time

BOARDS = pathlib.Path(__file__).resolve().parent.parent / "boards"
if str(BOARDS) not in sys.path:
    sys.path.insert(0, str(BOARDS))

import firmware  # noqa: E402
import machine  # noqa: E402

# A board that hangs must not hang the lab: every SSH command has two minutes.
SSH_SECONDS = 120
# A clean power-off asks again after this many seconds and pulls the plug
# after the second figure.
ASK_AGAIN_SECONDS = 120
PULL_PLUG_SECONDS = 240

# Where the card's partitions start, in bytes (fleet.sh: fleet_boot_start and
# fleet_root_start, in sectors of 512 bytes).
BOOT_START = 8192 * 512
ROOT_START = (8192 + 1048576) * 512

# The boards' systemd must never arm QEMU's BCM2835 watchdog, which does not
# count down and resets the board at once: the kernel command line names a
# watchdog device that does not exist (systemd.watchdog_device=, which
# overrides the configuration's WatchdogDevice=), and the host plays the
# watchdog (firmware.runtime_watchdog). The root's RebootWatchdogSec=0
# (build-root.sh) keeps it off for reboots.
NO_WATCHDOG_DEVICE = "/dev/bootclock-lab-no-watchdog"


def qemu_options(board):
    """What the fleet lab adds to the board's QEMU command besides the card
    and the network.

    On the Zero, QEMU's virtual clock follows the instructions executed
    (-icount): the ARM1176 has no architected timer, so Linux's clock events
    come from the BCM2835 system timer, whose compare register matches only
    when the counter equals it. Linux writes the counter's value plus a few
    microseconds; with the virtual clock following the host's, a host that
    pauses QEMU between the read and the write lets the counter pass the
    compare value, the interrupt never comes, and the board waits for the
    32-bit counter to wrap, 71 minutes (seen under load after a few minutes
    of SSH and disk traffic: the processor idle, the system timer's C3
    behind its counter, every disk write waiting). The Pi 2 and Pi 3 take
    their clock events from the Cortex-A7's and -A53's generic timers, which
    fire once their compare value is reached."""
    return ["-icount", "shift=auto"] if board == "pi0" else []


class FleetBoard:
    """One board of the fleet: NAME, its machine BOARD_TYPE (lab.BoardType), its
    ROOT (build-root.sh: vmlinuz, board.dtb, initrd.cpio), its directory
    DIR (holding card.img, whose disk identifier DISK_ID gives the root
    partition's PARTUUID: fleet.sh's fleet_disk_id), the lab's SSH KEY and
    USER; SAY prints what goes wrong."""

    def __init__(self, name, board_type, root, directory, disk_id, key, user, say=print):
        self.name, self.board_type = name, board_type
        self.root = pathlib.Path(root)
        self.dir = pathlib.Path(directory)
        self.disk_id, self.key, self.user, self.say = disk_id, str(key), user, say
        self.lock = threading.Lock()
        self.qemu = None
        self.supervisor = None
        # Set when the host powers the board off or pulls its plug: ends the
        # wait of a hung board.
        self.power_cut = threading.Event()
        self.card = firmware.Card(self.dir / "card.img", BOOT_START, ROOT_START)
        self.model = firmware.FLEET_MODELS.get(name, "pi3")
        self.tryboot_next = False
        # Set: the board stays down after its next reboot, as a board that
        # cannot boot with its new settings does.
        self.stays_down = False

    # -- power

    @property
    def off(self):
        return (self.dir / "off").exists()

    def command(self, boot, port):
        """QEMU's command line pieces for the board's Nth BOOT."""
        root = self.root
        append = (f"console={self.board_type.console},115200 root=PARTUUID={self.disk_id}-02 rootfstype=ext4 ro rootwait "
                  f"fsck.repair=yes quiet systemd.watchdog_device={NO_WATCHDOG_DEVICE} lab.clock={int(time.time())} "
                  f"{self.board_type.cmdline}")
        # The card is written through the host's page cache (cache=writeback):
        # the emulated SD card's writes run in QEMU's one processor thread, and
        # with cache=writethrough every write waits for the host's disk while
        # the board stands still; under a busy disk the Zero then froze for
        # minutes (udevd's watchdog fired, SSH stalled). The lab reads a card
        # only after QEMU has ended, and never cuts a board's power while it
        # writes.
        drive = f"file={self.dir / 'card.img'},if=sd,format=raw,cache=writeback"
        options = qemu_options(self.name) + [
            "-device", "usb-net,netdev=net0", "-netdev", f"user,id=net0,hostfwd=tcp:127.0.0.1:{port}-:22"]
        return dict(kernel=root / "vmlinuz", dtb=self.dir / "board.dtb", initrd=root / "initrd.cpio", append=append,
                    drive=drive, serial=f"file:{self.dir / f'console.{boot}'}", log=self.dir / "qemu.log",
                    options=options, append_log=True)

    def start(self, port):
        """Power the board on, its SSH port forwarded to 127.0.0.1:PORT, and
        return at once. A supervisor starts QEMU again whenever it ends
        without the host having powered the board off: QEMU ends at the
        board's reboot (-no-reboot), which on these machines, as on a real
        Pi, is the watchdog's reset, like its power-off."""
        (self.dir / "off").unlink(missing_ok=True)
        (self.dir / "port").write_text(f"{port}\n")
        self.port = port
        self.power_cut.clear()
        # A power-on from off: no tryboot flag (firmware.boot_file).
        self.tryboot_next = False
        self.supervisor = threading.Thread(target=self.supervise, name=f"supervisor-{self.name}", daemon=True)
        self.supervisor.start()

    def supervise(self):
        boots = self.dir / "boots"
        while True:
            with self.lock:
                if self.off:
                    return
                boot = len(boots.read_text().splitlines()) + 1 if boots.exists() else 1
                with boots.open("a") as f:
                    f.write(f"{boot} {time.time():.9f}\n")
                try:
                    found = self.firmware_power_on(boot)
                except (OSError, ValueError, subprocess.CalledProcessError, firmware.CardError) as error:
                    self.say(f"{self.name}: the lab's firmware cannot boot the board: {error}")
                    (self.dir / "off").touch()
                    return
                if not found.hangs:
                    try:
                        self.qemu = machine.Qemu(self.board_type, **self.command(boot, self.port))
                    except OSError as error:
                        self.say(f"{self.name}: cannot start QEMU: {error}")
                        (self.dir / "off").touch()
                        return
            if found.hangs:
                if not self.hang(boot, found):
                    return
                continue
            self.qemu.wait()
            with self.lock:
                off = self.off
            console = (self.dir / f"console.{boot}").read_text(errors="replace") \
                if (self.dir / f"console.{boot}").exists() else ""
            command = firmware.restart_command(console)
            # The one-shot flag for the next power-on: set by this boot's
            # restart with a tryboot argument, never by a power-off, a pulled
            # plug or a reset.
            self.tryboot_next = not off and firmware.sets_tryboot(command) and self.boots_trials()
            self.end_boot(boot, "power-off" if off else "reset" if command is None else f"restart '{command}'")
            if self.stays_down:
                with self.lock:
                    (self.dir / "off").touch()
                self.say(f"{self.name}: rebooted and stays down")
                return

    def firmware_power_on(self, boot):
        """The lab's firmware at the Nth BOOT: reads the card, writes the
        boot's device tree and firmware.N; returns firmware.PowerOn. The
        flag is cleared as it is read."""
        tryboot, self.tryboot_next = self.tryboot_next, False
        mark = self.dir / "hang-with"
        hang_mark = firmware.parse_lines(mark.read_text()) if mark.exists() else None
        throttled = self.dir / "throttled"
        bits = int(throttled.read_text().strip(), 0) if throttled.exists() else 0
        found = firmware.power_on(self.card, self.model, tryboot, hang_mark, bits)
        if not found.hangs:
            firmware.make_dtb(self.root / "board.dtb", self.dir / "board.dtb", tryboot, found.answers,
                              self.boots_trials())
        (self.dir / f"firmware.{boot}").write_text(json.dumps(found.record(), indent=1) + "\n")
        return found

    def end_boot(self, boot, how):
        path = self.dir / f"firmware.{boot}"
        record = json.loads(path.read_text())
        record["end"] = how
        path.write_text(json.dumps(record, indent=1) + "\n")

    def hang(self, boot, found):
        """A board that hangs at its power-on: no QEMU runs, nothing answers.
        With its watchdog on, the host resets it after the timeout (True:
        boot again, with no flag); otherwise it stays hung until the host
        powers it off or pulls its plug (False)."""
        note = (f"the watchdog resets it after {found.watchdog:g} s" if found.watchdog
                else "no watchdog: it stays hung until its power is cut")
        (self.dir / f"console.{boot}").write_text(
            f"bootclock fleet lab: the board hangs at power-on with {found.file} ({note})\n")
        self.say(f"{self.name}: hangs with {found.file}; {note}")
        if self.power_cut.wait(found.watchdog):
            self.end_boot(boot, "power-off")
            return False
        self.end_boot(boot, "watchdog reset")
        self.say(f"{self.name}: the watchdog resets the hung board")
        return True

    def running(self):
        """Whether the board's supervisor still runs (the board is on or
        rebooting)."""
        return self.supervisor is not None and self.supervisor.is_alive()

    def pull_plug(self):
        """QEMU ends at once; what the board had not written to its card is
        lost."""
        with self.lock:
            (self.dir / "off").touch()
            self.power_cut.set()
            qemu = self.qemu
        if qemu is not None:
            qemu.pull_plug()
        if self.supervisor is not None:
            self.supervisor.join()

    def power_off(self):
        """A clean power-off (systemctl poweroff over SSH): wait until QEMU
        has ended. Asks again after two minutes, pulls the plug after four;
        False then. A board hung at its power-on (hang-with) runs no QEMU
        and has nothing to shut down: it is off at once, True."""
        started = time.monotonic()
        asked_again = False
        (self.dir / "off").touch()
        self.power_cut.set()
        self.ssh("sudo", "systemctl", "poweroff")
        while self.running():
            if time.monotonic() - started >= PULL_PLUG_SECONDS:
                self.say(f"{self.name}: did not power off within {PULL_PLUG_SECONDS} s; pulling the plug")
                self.pull_plug()
                return False
            if time.monotonic() - started >= ASK_AGAIN_SECONDS and not asked_again:
                self.say(f"{self.name}: still on after {ASK_AGAIN_SECONDS} s; asking again")
                asked_again = True
                self.ssh("sudo", "systemctl", "poweroff")
            time.sleep(0.2)
        return True

    # -- reaching it

    def ssh_command(self, *command, seconds=SSH_SECONDS):
        port = (self.dir / "port").read_text().strip()
        return ["timeout", str(seconds), "ssh", "-i", self.key, "-p", port, "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-o", "ConnectTimeout=10", f"{self.user}@127.0.0.1", *command]

    def ssh_run(self, *command):
        """Run COMMAND on the board as its user: a CompletedProcess, output
        as text."""
        return subprocess.run(self.ssh_command(*command), capture_output=True, text=True, errors="surrogateescape",
                              stdin=subprocess.DEVNULL)

    def ssh(self, *command):
        """COMMAND's output on the board, None when it failed."""
        run = self.ssh_run(*command)
        return run.stdout if run.returncode == 0 else None

    def boot_id(self):
        """The board's boot id (new at every boot), None when it does not
        answer."""
        text = self.ssh("cat", "/proc/sys/kernel/random/boot_id")
        return text.strip() if text is not None else None

    def wait_up(self, seconds, reset_after=None):
        """Wait until the board answers over SSH and systemd has finished
        starting it: the seconds from QEMU's start of the latest boot to the
        first SSH answer, None when the board stays silent or is off. With
        RESET_AFTER, a board still silent that many seconds after the wait
        began is reset once (QEMU ended, the supervisor starts it again):
        now and then an emulated board's USB host finds no device ("dwc2
        ... Not connected" on its console), so the board comes up without
        its network, and only a new boot mends that."""
        started = time.monotonic()
        deadline = started + seconds
        reset = reset_after is None
        while self.ssh_run("true").returncode != 0:
            if time.monotonic() >= deadline:
                self.say(f"{self.name}: no SSH answer within {seconds} s")
                return None
            if self.off or not self.running():
                self.say(f"{self.name}: powered off")
                return None
            if not reset and time.monotonic() - started >= reset_after:
                reset = True
                self.say(f"{self.name}: no SSH answer within {reset_after} s; the board is reset once")
                with self.lock:
                    qemu = self.qemu
                if qemu is not None:
                    qemu.pull_plug()
            time.sleep(1)
        answered = time.time()
        started = float((self.dir / "boots").read_text().splitlines()[-1].split()[1])
        state = self.ssh_run("systemctl", "is-system-running", "--wait").stdout.strip()
        if state != "running":
            self.say(f"{self.name}: systemd says '{state}'")
        return round(answered - started)


    # -- the lab's firmware

    def mark_hang(self, settings):
        """The board cannot take SETTINGS ({key: value}): it hangs at every
        power-on whose file sets them all; {} hangs at every power-on."""
        (self.dir / "hang-with").write_text("".join(f"{k}={v}\n" for k, v in settings.items()))

    def unmark_hang(self):
        (self.dir / "hang-with").unlink(missing_ok=True)

    def mark_no_tryboot(self, marked=True):
        """The board's firmware or kernel cannot boot a trial (marked) or can
        (not marked): firmware.NO_TRYBOOT."""
        mark = self.dir / firmware.NO_TRYBOOT
        if marked:
            mark.touch()
        else:
            mark.unlink(missing_ok=True)

    def boots_trials(self):
        return not (self.dir / firmware.NO_TRYBOOT).exists()

    def firmware_record(self, boot=None):
        """What the lab's firmware did at the board's Nth boot (default the
        latest): firmware.N's fields, None when there is none."""
        boot = boot_count(self.dir) if boot is None else boot
        path = self.dir / f"firmware.{boot}"
        return json.loads(path.read_text()) if path.exists() else None


def boot_count(directory):
    """How many times QEMU has started the board whose directory this is."""
    path = pathlib.Path(directory) / "boots"
    return len(path.read_text().splitlines()) if path.exists() else 0

