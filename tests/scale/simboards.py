#!/usr/bin/env python3
"""simboards.py: the scale lab's simulated boards, many light Raspberry Pi
stand-ins on one machine, each a real Debian userland reached over SSH on a
loopback port of its own.

A board is:

  root           an overlay over the shared Debian 12 root (build-root.sh),
                 whose upper layer is the board's own: its dpkg database,
                 /etc, /home, /tmp, /var; the layers live on a tmpfs of the
                 board (upper="tmpfs", the default) or in its directory
                 (upper="disk")
  namespaces     a mount, pid and UTS namespace of its own: its mounts are
                 seen by nothing else, and stopping its first process (pid 1
                 in it, sshd) ends every process of the board with it
  /proc          a tmpfs of links into a proc of the board's pid namespace
                 (/.board/proc) and the device-tree model of a Raspberry Pi
                 (/proc/device-tree links to /.board/device-tree, whose
                 model holds the model's name and a NUL byte), as the
                 end-to-end tests' simulated board gives them; the pid
                 namespace's pid_max is PID_MAX, so /proc/PID works for every
                 process of the board
  /dev           a tmpfs with the machine's null, zero, full, random, urandom
                 and tty, a devpts of its own (ptys for sudo and Ansible) and
                 /dev/shm
  /run           a tmpfs
  /boot/firmware a tmpfs ("bootfs", read-write, as /etc/fstab says) holding a
                 copy of the end-to-end tests' realistic config.txt
  sshd           listening on 127.0.0.1:PORT only; the fleet lab's user
                 (pi, its key) logs in and may sudo

The board's mount is the root's own util-linux mount, so a remount of
/boot/firmware is a real one, of this board's tmpfs only. What a board is
not: no firmware, no FAT (the machine's kernel may have no vfat), no
systemd, no reboot; its kernel and network are the machine's.

A work directory holds boards/NAME/ (port, sshd.log, the overlay's mount
point and, on disk, its layers), boards.json (what down needs: each board's
port, the machine's pid of its first process and its namespaces) and
inventory.ini. down stops them all and removes boards/; leftovers says what
is left of them (processes, mounts, listening ports): nothing, after down.

  python3 tests/scale/simboards.py up N --work DIR [--first-port P] [--upper tmpfs|disk]
  python3 tests/scale/simboards.py down --work DIR
  python3 tests/scale/simboards.py check --work DIR

Needs root, namespaces, overlayfs and, for a root not yet cached,
mmdebstrap.
"""

import argparse
import ctypes
import json
import os
import pathlib
import platform
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback

SCALE = pathlib.Path(__file__).resolve().parent
REPO = SCALE.parent.parent
BUILD_ROOT = SCALE / "build-root.sh"
FLEET_SH = REPO / "tests" / "fleet" / "fleet.sh"
PLAYBOOK = REPO / "ansible" / "playbook.yml"
sys.path.insert(0, str(REPO / "tests" / "fleet"))
import fleetlab  # noqa: E402  the fleet lab's Ansible settings and results
# The example playbook's run over all the boards at once, where a failed
# board stops none of the others (its default is a rollout in batches).
ALL_AT_ONCE = '{"rollout_batches": ["100%"], "rollout_max_fail_percentage": 100}'
# The realistic config.txt every board starts with.
CONFIG = REPO / "tests" / "e2e" / "fixtures" / "config-rpios.txt"
MODEL = "Raspberry Pi 4 Model B Rev 1.4"
FIRST_PORT = 24000
# The boards' pid namespaces wrap their process ids at this number, and their
# /proc holds a link for each id up to it.
PID_MAX = 1024
# Seconds for all the boards of an up to answer on their ports.
UP_SECONDS = 120
# The boards' host name, the one the root's /etc/hosts names (sudo looks it up).
HOSTNAME = "raspberrypi"
# What the board's own /dev holds of the machine's.
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWPID = 0x20000000
MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
# pivot_root(2) has no C library wrapper: its system call number.
SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41}.get(platform.machine())

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.unshare.argtypes = [ctypes.c_int]
_libc.sethostname.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


class LabError(Exception):
    """The boards cannot be started or stopped as asked."""


# A sick board, for the runs that prove the role over a fleet where some
# boards fail: what is wrong with it, and what its failure must name.
SICKNESSES = {
    # its sshd is stopped after it came up: no one answers on its port
    "unreachable": "Connection refused",
    # its boot partition is on a card gone read-only: the read-write remount
    # fails
    "remount": "is write-protected",
    # its boot partition has no room left for a new config.txt
    "full": "No space left on device",
    # its config.txt holds a byte that is not UTF-8
    "non-utf8": "not valid UTF-8",
}
# /etc/fstab's line for the boot partition: the shared root's, and that of a
# board whose card went read-only.
TMPFS_FSTAB = "bootfs           /boot/firmware  tmpfs   defaults,mode=0755,size=16m    0       0"
READ_ONLY_CARD_FSTAB = "LABEL=bootfs     /boot/firmware  ext2    defaults                       0       2"
# A full boot partition: this small, and filled up with FILLER.
FULL_BOOT_SIZE = "64k"
FILLER = "kernel-old.img"
# The line a non-UTF-8 config.txt has more than the board's usual one: a
# comment in Latin-1, as a text editor set to it writes.
LATIN1_LINE = "# R\xe9glages de la carte\n".encode("latin-1")


def set_fstab_boot(root, line):
    """Put line in the place of /boot/firmware's line in the board's
    /etc/fstab (root: the board's root as the caller sees it)."""
    fstab = pathlib.Path(root) / "etc" / "fstab"
    lines = [line if entry.split()[1:2] == ["/boot/firmware"] else entry
             for entry in fstab.read_text().splitlines()]
    fstab.write_text("\n".join(lines) + "\n")


def fill(path):
    """Write to path until the file system is full."""
    # Unbuffered: nothing left to write when the file is closed.
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


def sick_boards(count, sick):
    """Which boards are sick: {name: sickness} for sick, a {sickness:
    number} in SICKNESSES' order, spread evenly over count boards (board001
    onward)."""
    wanted = [kind for kind in SICKNESSES for _ in range(sick.get(kind, 0))]
    unknown = set(sick) - set(SICKNESSES)
    if unknown:
        raise LabError(f"no such sickness: {', '.join(sorted(unknown))}")
    if len(wanted) > count:
        raise LabError(f"{len(wanted)} sick boards among {count}")
    step = count / len(wanted) if wanted else 1
    return {f"board{int(i * step) + 1:03d}": kind for i, kind in enumerate(wanted)}


def _check(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"{what}: {os.strerror(code)}")


def mount(source, target, fstype=None, flags=0, data=None):
    """mount(2); raises OSError."""
    def encode(value):
        return None if value is None else os.fsencode(value)
    _check(_libc.mount(encode(source), encode(target), encode(fstype), flags, encode(data)),
           f"mount {source} on {target}")


def unshare(flags):
    _check(_libc.unshare(flags), "unshare")


def pivot_root_here():
    """Make the working directory, a mount point, the root of this mount
    namespace and detach the old root, so that the namespace holds no mount
    of the machine's (the machine may unmount them, and free their devices,
    while the boards run)."""
    _check(_libc.syscall(SYS_PIVOT_ROOT, b".", b"."), "pivot_root")
    _check(_libc.umount2(b".", MNT_DETACH), "umount the old root")
    os.chdir("/")


def sethostname(name):
    value = name.encode()
    _check(_libc.sethostname(value, len(value)), "sethostname")


# --- what the lab needs -------------------------------------------------------
def cannot_run():
    """Why the boards cannot run on this machine, or None."""
    if os.geteuid() != 0:
        return f"the simulated boards need root (namespaces, mounts; running as uid {os.geteuid()})"
    for name in ("mnt", "pid", "uts"):
        if not os.path.exists(f"/proc/self/ns/{name}"):
            return f"the kernel has no {name} namespaces"
    if SYS_PIVOT_ROOT is None:
        return f"no pivot_root system call number for {platform.machine()}"
    if "overlay" not in pathlib.Path("/proc/filesystems").read_text().split():
        return "the kernel has no overlayfs"
    for tool in ("ssh", "bash", "apt-get"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    if cached_root() is None and shutil.which("mmdebstrap") is None:
        return "mmdebstrap is missing (scripts/need-packages.sh mmdebstrap) and no root is cached"
    return None


def cache_dir():
    return pathlib.Path(os.environ.get("BOOTCLOCK_BOARDS_CACHE", "/var/cache/bootclock-boards"))


def cached_root():
    """A built root of this lab in the cache (any key), or None."""
    for path in sorted(cache_dir().glob("scale-*/done")):
        return path.parent / "root"
    return None


def build_root(log=None):
    """The shared root (build-root.sh: built once, then cached): its
    directory. The builder's progress goes to log (a file), or stderr."""
    run = subprocess.run([str(BUILD_ROOT)], stdout=subprocess.PIPE, stderr=log, text=True,
                         stdin=subprocess.DEVNULL)
    root = pathlib.Path(run.stdout.strip() or "/nonexistent")
    if run.returncode != 0 or not (root / "done").is_file():
        raise LabError(f"{BUILD_ROOT} failed (exit status {run.returncode})")
    return root / "root"


def fleet_login():
    """The fleet lab's user and the path of its private key (fleet.sh)."""
    run = subprocess.run(["bash", "-c", 'source "$1" && fleet_make_ssh_key && echo "$fleet_user" && fleet_ssh_key',
                          "bash", str(FLEET_SH)], capture_output=True, text=True, check=True,
                         stdin=subprocess.DEVNULL)
    user, key = run.stdout.split()
    return user, key


# --- one board -----------------------------------------------------------------
def _board_init(setup, log_fd):
    """Pid 1 of a board's namespaces: make the board, then become its sshd.
    Never returns; a failure is written to the board's log."""
    try:
        os.dup2(log_fd, 1)
        os.dup2(log_fd, 2)
        null = os.open("/dev/null", os.O_RDONLY)
        os.dup2(null, 0)
        os.closerange(3, 65536)
        os.umask(0o022)
        sethostname(HOSTNAME)
        # Nothing mounted from here on shows outside the board.
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        board = pathlib.Path(setup["dir"])
        root = board / "root"
        layers = board / "layers"
        if setup["upper"] == "tmpfs":
            mount("scale-layers", layers, "tmpfs", 0, "mode=0755")
        for name in ("upper", "work"):
            (layers / name).mkdir(exist_ok=True)
        mount("overlay", root, "overlay", 0,
              f"lowerdir={setup['lower']},upperdir={layers}/upper,workdir={layers}/work")

        # /.board: the proc of the board's pid namespace and its device tree.
        dot = root / ".board"
        mount("board", dot, "tmpfs", 0, "mode=0755,size=1m")
        (dot / "proc").mkdir()
        (dot / "device-tree").mkdir()
        mount("proc", dot / "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        (dot / "proc/sys/kernel/pid_max").write_text(f"{PID_MAX}\n")
        (dot / "device-tree" / "model").write_bytes(setup["model"].encode() + b"\0")
        mount(None, dot, None, MS_REMOUNT | MS_RDONLY, "mode=0755,size=1m")
        proc = root / "proc"
        mount("board-proc", proc, "tmpfs", 0, "mode=0755")
        for name in os.listdir(dot / "proc"):
            if not name.isdigit() and name != "device-tree":
                os.symlink(f"/.board/proc/{name}", proc / name)
        for pid in range(1, PID_MAX + 1):
            os.symlink(f"/.board/proc/{pid}", proc / str(pid))
        # As on a real board, /proc/device-tree is a link to the tree.
        os.symlink("/.board/device-tree", proc / "device-tree")
        mount(None, proc, None, MS_REMOUNT | MS_RDONLY, "mode=0755")

        dev = root / "dev"
        mount("board-dev", dev, "tmpfs", MS_NOSUID, "mode=0755,size=64k")
        for name in DEVICES:
            (dev / name).touch()
            mount(f"/dev/{name}", dev / name, None, MS_BIND)
        for name in ("pts", "shm"):
            (dev / name).mkdir()
        mount("devpts", dev / "pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5")
        mount("shm", dev / "shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
        os.symlink("pts/ptmx", dev / "ptmx")
        os.symlink("/proc/self/fd", dev / "fd")
        for number, name in enumerate(("stdin", "stdout", "stderr")):
            os.symlink(f"/proc/self/fd/{number}", dev / name)
        mount("sysfs", root / "sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)
        mount("board-run", root / "run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
        (root / "run/sshd").mkdir(mode=0o755)
        (root / "run/lock").mkdir()
        os.chmod(root / "run/lock", 0o1777)

        # The boot partition, as /etc/fstab mounts it, holding config.txt;
        # a sick board's is write-protected or full (see SICKNESSES).
        firmware = root / "boot" / "firmware"
        sickness = setup.get("sickness")
        if sickness == "remount":
            # A card that went read-only: an ext2 image on a read-only loop
            # device (util-linux mount makes it so for "ro", and frees it
            # with the mount), which the kernel will not remount
            # read-write.
            source = board / "boot-source"
            source.mkdir(exist_ok=True)
            shutil.copyfile(setup["config"], source / "config.txt")
            image = board / "boot.img"
            for argv in (["mkfs.ext2", "-q", "-F", "-L", "bootfs", "-d", str(source), str(image), "4M"],
                         ["mount", "-o", "loop,ro", str(image), str(firmware)]):
                run = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
                if run.returncode != 0:
                    raise LabError(f"{' '.join(argv)}: {run.stdout}{run.stderr}")
            # Its fstab names the card's file system, as a board's does
            # (mount takes the line's options for a remount), and its device
            # is in the board's /dev, as a board has its card's.
            set_fstab_boot(root, READ_ONLY_CARD_FSTAB)
            device = next(line.split(" - ")[1].split()[1]
                          for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines()
                          if line.split()[4] == str(firmware))
            (dev / pathlib.Path(device).name).touch()
            mount(device, dev / pathlib.Path(device).name, None, MS_BIND)
        else:
            size = FULL_BOOT_SIZE if sickness == "full" else "16m"
            mount("bootfs", firmware, "tmpfs", 0, f"mode=0755,size={size}")
            shutil.copyfile(setup["config"], firmware / "config.txt")
            if sickness == "full":
                fill(firmware / FILLER)

        os.chdir(root)
        pivot_root_here()
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        # sshd re-executes itself for each connection: the path must be whole.
        # LogLevel VERBOSE: a line per login ("Accepted publickey") and per
        # session on it ("Starting session"), which the benchmark counts.
        os.execve("/usr/sbin/sshd", ["/usr/sbin/sshd", "-D", "-e", "-o", f"ListenAddress=127.0.0.1:{setup['port']}",
                                     "-o", "LogLevel=VERBOSE"], env)
    except BaseException:
        os.write(2, f"board {setup['name']}: cannot start:\n{traceback.format_exc()}".encode())
    finally:
        os._exit(1)


def _namespaces(pid):
    """The pid and mount namespaces of a process of the machine ("pid:[N]"
    ...), or None when it is gone."""
    try:
        return {name: os.readlink(f"/proc/{pid}/ns/{name}") for name in ("pid", "mnt")}
    except OSError:
        return None


def start_board(setup):
    """Start one board (setup: name, dir, port, lower, upper, model, config):
    the machine's pid of its first process. The board runs on after this
    process ends."""
    log_fd = os.open(pathlib.Path(setup["dir"]) / "sshd.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    read_end, write_end = os.pipe()
    helper = os.fork()
    if helper == 0:
        # A helper: unshares, forks the board's pid 1 (the first process of
        # a new pid namespace is the helper's next child), says its pid and
        # ends; the board is then the machine's init's child.
        try:
            os.close(read_end)
            os.setsid()
            unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS)
            child = os.fork()
            if child == 0:
                os.close(write_end)
                _board_init(setup, log_fd)
            os.write(write_end, f"{child}\n".encode())
        except BaseException:
            os.write(log_fd, f"board {setup['name']}: cannot start:\n{traceback.format_exc()}".encode())
        finally:
            os._exit(0)
    os.close(write_end)
    os.close(log_fd)
    with os.fdopen(read_end) as said:
        text = said.read().strip()
    os.waitpid(helper, 0)
    if not text.isdigit():
        raise LabError(f"board {setup['name']} did not start: {(pathlib.Path(setup['dir']) / 'sshd.log').read_text()}")
    return int(text)


def answers(port, timeout=1.0, address="127.0.0.1"):
    """True when an SSH server answers on address:port."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect((address, port))
            return s.recv(64).startswith(b"SSH-")
    except OSError:
        return False


def listening_ports():
    """The TCP ports the machine listens on: {port: [local address, ...]},
    IPv4 and IPv6 (from /proc/net/tcp and tcp6, the machine's own network,
    which the boards share)."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] != "0A":  # LISTEN
                continue
            address, port = fields[1].split(":")
            if len(address) == 8:
                text = socket.inet_ntop(socket.AF_INET, bytes.fromhex(address)[::-1])
            else:
                raw = bytes.fromhex(address)
                text = socket.inet_ntop(socket.AF_INET6,
                                        b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4)))
            found.setdefault(int(port, 16), []).append(text)
    return found


def free_ports(first, count):
    """count ports from first on that nothing listens on or holds."""
    taken = listening_ports()
    ports = []
    port = first
    while len(ports) < count:
        if port > 65535:
            raise LabError(f"no {count} free ports from {first}")
        if port not in taken:
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                    ports.append(port)
                except OSError:
                    pass
        port += 1
    return ports


# --- the lab ---------------------------------------------------------------------
class Lab:
    """The simulated boards of one work directory."""

    def __init__(self, work):
        self.work = pathlib.Path(work).resolve()
        self.state = self.work / "boards.json"
        self.inventory = self.work / "inventory.ini"

    def recorded(self):
        """The boards the last up started, running or stopped since: a list
        of {name, port, pid, ns, dir}."""
        if not self.state.is_file():
            return []
        return json.loads(self.state.read_text())["boards"]

    def boards(self):
        """The boards that up started and down has not stopped."""
        if not self.state.is_file() or not json.loads(self.state.read_text())["running"]:
            return []
        return self.recorded()

    def up(self, count, first_port=FIRST_PORT, upper="tmpfs", model=MODEL, packages=None, root=None,
           say=None, sick=None):
        """Start count boards, wait until each answers over SSH and write the
        inventory; returns the boards. sick ({name: sickness}, see
        sick_boards) makes those boards sick: the unreachable ones are
        stopped once all have answered. On a failure the boards started are
        stopped again."""
        sick = sick or {}
        if self.boards():
            raise LabError(f"boards are up in {self.work}: down first")
        if upper not in ("tmpfs", "disk"):
            raise LabError(f"upper must be tmpfs or disk, not {upper}")
        asked = time.monotonic()
        lower = pathlib.Path(root) if root else build_root()
        user, key = fleet_login()
        prepared = time.monotonic() - asked
        for text in (str(self.work), str(lower)):
            # The overlay's options are separated by commas and colons.
            if any(c in text for c in ",:\\"):
                raise LabError(f"the path {text} holds a comma, colon or backslash")
        shutil.rmtree(self.work / "boards", ignore_errors=True)
        self.work.mkdir(parents=True, exist_ok=True)
        started = time.monotonic()
        boards = []
        try:
            for index, port in enumerate(free_ports(first_port, count), 1):
                name = f"board{index:03d}"
                board_dir = self.work / "boards" / name
                for sub in ("root", "layers"):
                    (board_dir / sub).mkdir(parents=True)
                (board_dir / "port").write_text(f"{port}\n")
                setup = {"name": name, "dir": str(board_dir), "port": port, "lower": str(lower), "upper": upper,
                         "model": model, "config": str(CONFIG), "sickness": sick.get(name)}
                if setup["sickness"] == "non-utf8":
                    config = board_dir / "config-non-utf8.txt"
                    config.write_bytes(LATIN1_LINE + CONFIG.read_bytes())
                    setup["config"] = str(config)
                pid = start_board(setup)
                boards.append({"name": name, "port": port, "pid": pid, "ns": _namespaces(pid),
                               "dir": str(board_dir), "setup": setup})
                self._write_state(boards, upper, model, True)
            waiting = list(boards)
            while waiting:
                waiting = [board for board in waiting if not answers(board["port"])]
                for board in waiting:
                    if _namespaces(board["pid"]) is None:
                        raise LabError(f"{board['name']} ended: {pathlib.Path(board['dir'], 'sshd.log').read_text()}")
                if waiting and time.monotonic() - started > UP_SECONDS:
                    raise LabError(f"{len(waiting)} boards do not answer after {UP_SECONDS} s "
                                   f"(first: {waiting[0]['name']}, {waiting[0]['dir']}/sshd.log)")
                if waiting:
                    time.sleep(0.1)
            for board in boards:
                if board["setup"]["sickness"] == "unreachable":
                    self._stop(board)
        except BaseException:
            self.down()
            raise
        self.write_inventory(boards, user, key, packages)
        if say:
            say(f"{count} boards up in {time.monotonic() - started:.1f} s ({upper} upper layers; the root and "
                f"key before them {prepared:.1f} s); inventory {self.inventory}")
        return boards

    @staticmethod
    def _kill(board):
        """SIGKILL to a board's first process, which ends its pid namespace
        (and the mount namespace with its last process). Only the very
        process up started: a pid may have been reused."""
        if board["ns"] and _namespaces(board["pid"]) == board["ns"]:
            try:
                os.kill(board["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass

    def _stop(self, board):
        """Stop one board and wait until it is gone."""
        self._kill(board)
        deadline = time.monotonic() + 60
        while self._processes([board]):
            if time.monotonic() > deadline:
                raise LabError(f"{board['name']} does not stop")
            time.sleep(0.05)

    def board(self, name):
        """A running board's record."""
        for board in self.boards():
            if board["name"] == name:
                return board
        raise LabError(f"no board {name} is up")

    def path(self, name, path):
        """A path of a board's, as the machine reaches it (through its
        first process's root)."""
        return pathlib.Path(f"/proc/{self.board(name)['pid']}/root") / str(path).lstrip("/")

    def mend(self, name):
        """Make a sick board well, as its owner would: start it again
        (unreachable), swap its card for a writable one with the same files
        (remount), remove what filled its boot partition (full), take the
        line that is not UTF-8 out of config.txt (non-utf8)."""
        board = self.board(name)
        sickness = board["setup"]["sickness"]
        if sickness == "unreachable":
            if _namespaces(board["pid"]) == board["ns"]:
                raise LabError(f"{name} is running")
            setup = {**board["setup"], "sickness": None}
            board["pid"] = start_board(setup)
            board["ns"] = _namespaces(board["pid"])
            deadline = time.monotonic() + UP_SECONDS
            while not answers(board["port"]):
                if time.monotonic() > deadline:
                    raise LabError(f"{name} does not answer after {UP_SECONDS} s")
                time.sleep(0.1)
        elif sickness == "remount":
            swap = ("cp /boot/firmware/config.txt /run/config.txt && umount /boot/firmware"
                    " && mount -t tmpfs -o mode=0755,size=16m bootfs /boot/firmware"
                    " && cp /run/config.txt /boot/firmware/config.txt && rm /run/config.txt")
            run = subprocess.run(["nsenter", "--target", str(board["pid"]), "--mount", "--root", "--wd",
                                  "/bin/sh", "-c", swap], capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if run.returncode != 0:
                raise LabError(f"cannot swap {name}'s card: {run.stdout}{run.stderr}")
            set_fstab_boot(self.path(name, "/"), TMPFS_FSTAB)
        elif sickness == "full":
            self.path(name, f"/boot/firmware/{FILLER}").unlink()
        elif sickness == "non-utf8":
            config = self.path(name, "/boot/firmware/config.txt")
            text = config.read_bytes()
            config.write_bytes(text.replace(LATIN1_LINE, b"", 1))
        else:
            raise LabError(f"{name} is not sick")
        board["setup"]["sickness"] = None
        boards = self.boards()
        state = json.loads(self.state.read_text())
        self._write_state([board if b["name"] == name else b for b in boards], state["upper"], state["model"], True)

    def _write_state(self, boards, upper, model, running):
        new = self.state.with_suffix(".new")
        new.write_text(json.dumps({"running": running, "upper": upper, "model": model, "boards": boards},
                                  indent=1) + "\n")
        new.replace(self.state)

    def write_inventory(self, boards, user, key, packages=None):
        """The boards as the group raspberries, in the fleet lab's style.
        Their host keys are the shared root's, and a port may serve another
        board in the next run: no known_hosts."""
        lines = ["[raspberries]"]
        lines += [f"{board['name']} ansible_host=127.0.0.1 ansible_port={board['port']}" for board in boards]
        lines += ["", "[raspberries:vars]", f"ansible_user={user}", f"ansible_ssh_private_key_file={key}",
                  "ansible_python_interpreter=/usr/bin/python3",
                  "ansible_ssh_common_args='-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null'"]
        if packages:
            lines.append(f"bootclock_packages={pathlib.Path(packages).resolve()}")
        self.inventory.write_text("\n".join(lines) + "\n")

    def prepare_ansible(self, collection=None, forks=5, defaults=False):
        """WORK/ansible.cfg for this machine's Ansible over the boards (the
        fleet lab's JSON callback beside the default output, pipelining,
        no host key checks, forks; with defaults, Ansible's own settings
        but for what reaches the boards: fleetlab.ansible_cfg) and, when
        given, the collection's tarball installed into WORK/collections
        with ansible-galaxy."""
        for name in ("ansible-local", "ansible-cp"):
            (self.work / name).mkdir(exist_ok=True)
        (self.work / "ansible.cfg").write_text(
            fleetlab.ansible_cfg(self.work, forks, ["lab_json"], defaults=defaults))
        if collection:
            run = subprocess.run(["ansible-galaxy", "collection", "install", "--force", "-p",
                                  str(self.work / "collections"), str(collection)],
                                 capture_output=True, text=True, env=self.ansible_env(), stdin=subprocess.DEVNULL)
            if run.returncode != 0:
                raise LabError(f"ansible-galaxy collection install {collection}:\n{run.stdout}{run.stderr}")

    def ansible_env(self, results=None):
        env = {**os.environ, "ANSIBLE_CONFIG": str(self.work / "ansible.cfg"), "PYTHONDONTWRITEBYTECODE": "1"}
        if results:
            env["LAB_JSON_FILE"] = str(results)
        return env

    def playbook(self, name, *args, playbook=PLAYBOOK):
        """The example playbook (or another) over every board at once
        (ALL_AT_ONCE), with the further arguments: its exit status and its
        results (the JSON callback's, None when it wrote none). The output
        goes to WORK/NAME.log, the results to WORK/NAME.json."""
        results = self.work / f"{name}.json"
        results.unlink(missing_ok=True)
        with (self.work / f"{name}.log").open("w") as log:
            status = subprocess.run(["ansible-playbook", "-i", str(self.inventory), str(playbook), "-e", ALL_AT_ONCE,
                                     *args], stdout=log, stderr=subprocess.STDOUT, cwd=self.work,
                                    env=self.ansible_env(results), stdin=subprocess.DEVNULL).returncode
        return status, (json.loads(results.read_text()) if results.is_file() else None)

    def down(self, say=None):
        """Stop every board (SIGKILL of its first process ends its pid
        namespace, and the mount namespace with its last process) and remove
        the boards' directories; returns leftovers() (empty: nothing left)."""
        started = time.monotonic()
        boards = self.boards()
        for board in boards:
            self._kill(board)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self._processes(boards):
            time.sleep(0.05)
        left = self.leftovers(boards)
        if boards:
            state = json.loads(self.state.read_text())
            self._write_state(boards, state["upper"], state["model"], False)
        if not left:
            shutil.rmtree(self.work / "boards", ignore_errors=True)
        if say:
            say(f"{len(boards)} boards down in {time.monotonic() - started:.1f} s; "
                + ("nothing left" if not left else "left: " + "; ".join(left)))
        return left

    @staticmethod
    def _processes(boards):
        """The machine's processes in the boards' pid or mount namespaces:
        [(pid, board name)]."""
        wanted = {}
        for board in boards:
            if board["ns"]:
                wanted[board["ns"]["pid"]] = wanted[board["ns"]["mnt"]] = board["name"]
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            for name in ("pid", "mnt"):
                try:
                    ns = os.readlink(f"/proc/{entry}/ns/{name}")
                except OSError:
                    continue
                if ns in wanted:
                    found.append((int(entry), wanted[ns]))
                    break
        return found

    def forget_pending_reboots(self):
        """What a reboot does to the module's record of a pending one, on
        boards that cannot reboot (they share the machine's kernel, and so its
        boot id): the record goes, as it is from an earlier boot after a
        reboot. Reached through each board's first process's root."""
        for board in self.boards():
            record = pathlib.Path(f"/proc/{board['pid']}/root/var/lib/bootclock/reboot-pending")
            record.unlink(missing_ok=True)

    def leftovers(self, boards=None):
        """What is left of the boards: a list of findings, empty when
        nothing is (no process in their namespaces, no mount of the machine
        under the work directory, no port of theirs listening)."""
        boards = self.recorded() if boards is None else boards
        left = [f"process {pid} of {name}" for pid, name in self._processes(boards)]
        work = str(self.work)
        for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
            target = line.split()[4]
            if target == work or target.startswith(work + "/"):
                left.append(f"mount {target}")
        listening = listening_ports()
        for board in boards:
            if board["port"] in listening:
                left.append(f"port {board['port']} of {board['name']} listening")
        # The loop devices of write-protected boot partitions.
        for backing in pathlib.Path("/sys/block").glob("loop*/loop/backing_file"):
            try:
                target = backing.read_text().strip()
            except OSError:
                continue
            if target.startswith(work + "/"):
                left.append(f"loop device {backing.parent.parent.name} on {target}")
        return left


# --- on a board -------------------------------------------------------------------
def ssh_command(port, user, key, *command, address="127.0.0.1"):
    """The ssh command line that runs command on the board at port."""
    return ["ssh", "-i", key, "-p", str(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20",
            f"{user}@{address}", "--", *command]


def main(argv=None):
    parser = argparse.ArgumentParser(description="The scale lab's simulated Raspberry Pi boards.")
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up", help="start N boards and write WORK/inventory.ini")
    up.add_argument("count", type=int)
    up.add_argument("--work", required=True)
    up.add_argument("--first-port", type=int, default=FIRST_PORT)
    up.add_argument("--upper", choices=("tmpfs", "disk"), default="tmpfs")
    up.add_argument("--model", default=MODEL, help="the device-tree model (default: %(default)s)")
    up.add_argument("--packages", help="bootclock_packages for the inventory")
    for name in ("down", "check"):
        command = sub.add_parser(name, help="stop the boards" if name == "down" else "say what is left of them")
        command.add_argument("--work", required=True)
    args = parser.parse_args(argv)
    reason = cannot_run()
    if reason:
        print(f"simboards: cannot run here: {reason}", file=sys.stderr)
        return 77
    lab = Lab(args.work)
    try:
        if args.command == "up":
            lab.up(args.count, args.first_port, args.upper, args.model, args.packages, say=print)
            return 0
        left = lab.down(say=print) if args.command == "down" else lab.leftovers()
        if args.command == "check":
            print("nothing left" if not left else "\n".join(left))
        return 1 if left else 0
    except LabError as error:
        print(f"simboards: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
