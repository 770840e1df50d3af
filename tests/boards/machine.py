"""machine.py: one run of an emulated board's QEMU, the one way both labs
start, stop and wait for a board: the board lab (lab.Board) and the fleet
lab (tests/fleet/fleet_board.py).

A run is QEMU with the board's machine (a lab.BoardType: its QEMU command
and serial ports), a kernel, device tree, initramfs, kernel command line
and SD card, and whatever further options the lab adds. QEMU runs with
-no-reboot: it ends when the board reboots or powers off, both through the
board's watchdog, as on a real Pi.
"""

import signal
import subprocess
import time

# Options every run has: no monitor, no display, and the board's reset ends
# QEMU.
FIXED_OPTIONS = ["-monitor", "none", "-display", "none", "-no-reboot"]


def command(board_type, kernel, dtb, initrd, append, drive, serial, options=()):
    """QEMU's command for the board BOARD_TYPE: KERNEL, DTB and INITRD (paths),
    the kernel command line APPEND, the -drive value DRIVE, the character
    device SERIAL for the board's console (board_type.serial's @CHAR@) and the
    lab's further OPTIONS."""
    serial_options = [o.replace("@CHAR@", serial) for o in board_type.serial]
    return (list(board_type.qemu) + ["-kernel", str(kernel), "-dtb", str(dtb), "-initrd", str(initrd), "-append", append,
                               "-drive", drive] + list(options) + serial_options + FIXED_OPTIONS)


class Qemu:
    """A board's running QEMU, its output to the file LOG (appended to when
    APPEND)."""

    def __init__(self, board_type, kernel, dtb, initrd, append, drive, serial, log, options=(), append_log=False):
        self.command = command(board_type, kernel, dtb, initrd, append, drive, serial, options)
        with open(log, "ab" if append_log else "wb") as out:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
        self.started = time.monotonic()

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def wait(self):
        """Wait until QEMU has ended; its exit status."""
        return self.process.wait()

    def pull_plug(self):
        """QEMU ends at once and is reaped; whatever the board had not
        written to its card is lost. Only this run's QEMU gets the signal:
        until it is reaped, no other process can take its pid."""
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def wait_off(self, seconds, poll=0.05):
        """Wait up to SECONDS for the board to power itself off (QEMU ends);
        False, with the plug pulled, when it stays on."""
        deadline = time.monotonic() + seconds
        while self.alive():
            if time.monotonic() >= deadline:
                self.pull_plug()
                return False
            time.sleep(poll)
        self.process.wait()
        return True
