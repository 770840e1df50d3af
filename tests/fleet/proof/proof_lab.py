"""proof_lab.py: what the fleet proof (proof.py) does with its boards, its
controller and the real binary; the steps and their checks are proof.py's.

The boards are started, reached and powered off by fleet_board.py (QEMU
through the board lab's machine.py); their cards are made and read by the
fleet lab's shell functions (tests/fleet/fleet.sh), called one at a time
through bash; everything else is here. A proof's files go to its work
directory:

  cell               controller, release, boards and, at the end, the status
  times.tsv          seconds of the root builds, each boot and playbook run
  NAME.log           a playbook run's output (the default callback's)
  NAME.json          its results (callback_plugins/lab_json.py)
  NAME.warnings      the warning lines of its output, when there are any
  cards/STEP-BOARD.* a card's boot partition as read after a power-off
  texts/             config.txt as read on the boards, and as expected
  boards/BOARD/      a board's card, console logs and QEMU's files
"""

import contextlib
import json
import pathlib
import shutil
import subprocess
import sys
import time

PROOF = pathlib.Path(__file__).resolve().parent
FLEET = PROOF.parent
REPO = FLEET.parent.parent
sys.path[:0] = [str(FLEET), str(REPO / "tests" / "boards"), str(REPO / "tests" / "model")]

import bootclock_model  # noqa: E402
import fleet_board  # noqa: E402
import fleetlab  # noqa: E402
import lab as board_lab  # noqa: E402

FLEET_SH = FLEET / "fleet.sh"
TOOLROOT = REPO / "tests" / "toolroot"
PLAYBOOK = REPO / "ansible" / "playbook.yml"
REPORT = REPO / "ansible" / "report.yml"
# The realistic config.txt every board's card starts with.
ORIGINAL = REPO / "tests" / "e2e" / "fixtures" / "config-rpios.txt"

# The tools the lab runs, on this machine.
TOOLS = ("qemu-system-arm", "qemu-system-aarch64", "qemu-arm-static", "ansible-playbook", "mmdebstrap",
         "arch-test", "mtype", "fsck.fat", "sfdisk", "mkfs.ext4", "mkfs.vfat", "cpio", "depmod",
         "ssh-keygen", "unshare", "dpkg-deb", "fdtput", "debugfs")

# The example playbook's run over all the boards at once, where a failed
# board stops none of the others (its default is a rollout in batches).
ALL_AT_ONCE = '{"rollout_batches": ["100%"], "rollout_max_fail_percentage": 100}'

# A board that does not answer within this many seconds of its power-on is
# given up.
BOOT_SECONDS = 900
# A board silent this long after its power-on is reset once (the boards
# here answer within about two minutes of power-on, also under load).
RESET_SECONDS = 300


class Abort(Exception):
    """The proof cannot go on: what the later steps need is missing."""


def read_text(path):
    """A file's text, bytes that are not UTF-8 kept (as the model reads it)."""
    return pathlib.Path(path).read_bytes().decode("utf-8", "surrogateescape")


def masked(text):
    """The text with the timestamp of each of bootclock's blocks masked."""
    return bootclock_model.mask(text)


def state_words(text):
    """What bootclock's lines in the text say (marker, standard, lotto,
    cores, ..., or none)."""
    return bootclock_model.state_words(text)


def masked_diff(expected, found):
    """The lines where two texts differ, masked, as a short report."""
    import difflib

    lines = difflib.unified_diff(masked(expected).splitlines(), masked(found).splitlines(),
                                 "expected", "found", lineterm="", n=1)
    return "\n".join(lines)


class Lab:
    """One proof's boards, controller and work directory."""

    def __init__(self, controller, release, boards, packages, collection, work, first_port, say=print):
        self.controller = controller
        self.release = release
        self.boards = list(boards)
        self.packages = pathlib.Path(packages).resolve()
        self.collection = collection
        self.work = pathlib.Path(work).resolve()
        self.first_port = first_port
        self.say = say
        self.fleet_dir = self.work / "boards"
        self.cards = self.work / "cards"
        self.texts = self.work / "texts"
        self.inventory = self.work / "inventory.ini"
        self.times = self.work / "times.tsv"
        self.version = None
        self.model = {}
        self.arch = {}
        self.root = {}
        self.board_type = {}
        self.board = {}
        self.expect_bin = None
        # The controller's tools root, when it has one (build_roots).
        self.tools_root = None
        # Why the proof cannot go on, once a step has given up.
        self.aborted = None
        self.play_status = None

    @property
    def first(self):
        return self.boards[0]

    @property
    def last(self):
        return self.boards[-1]

    # --- the fleet lab's shell functions --------------------------------------
    def fleet(self, function, *args):
        """Run one of fleet.sh's functions with the proof's boards directory:
        a CompletedProcess with its output as text."""
        return self.fleet_script('"$@"', function, *args)

    def fleet_script(self, code, *args):
        """Run bash code (its arguments $1...) where fleet.sh's functions and
        settings are defined, with the proof's boards directory."""
        script = 'set -uo pipefail; fleet_dir=$1; source "$2"; shift 2; ' + code
        return subprocess.run(["bash", "-c", script, "bash", str(self.fleet_dir), str(FLEET_SH), *map(str, args)],
                              capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL)

    def ssh(self, board, *command):
        """Run a command on the board as its user: its output, or None when
        it failed."""
        return self.board[board].ssh(*command)

    def port(self, board):
        return int((self.fleet_dir / board / "port").read_text())

    def time(self, what, board, seconds):
        with self.times.open("a") as f:
            f.write(f"{what}\t{board}\t{seconds:.0f}\n")

    # --- preparing --------------------------------------------------------------
    def set_up(self, checks):
        """The packages, the boards' roots and cards, the controller (the
        Ansible core asked for) and the collection installed; raises Abort
        when any is missing."""
        print(f"board roots (Debian {self.release}), controller (Ansible core {self.controller})")
        self.take_packages()
        self.build_roots()
        self.make_cards()
        self.write_config()
        self.write_inventory()
        version = self.controller_run("ansible", "--version")
        core = (version.stdout + version.stderr).splitlines()[:1]
        core = core[0] if core else ""
        if f"[core {self.controller}." not in core:
            raise Abort(f"the controller is not Ansible core {self.controller}: '{core}'")
        print(f"controller: {core}")
        if "bootclock.rpi.bootclock" not in PLAYBOOK.read_text():
            print("role: ansible/roles/bootclock (the playbook names no collection)")
            return
        collection = self.collection
        if not collection:
            found = sorted(self.packages.glob("bootclock-rpi-*.tar.gz"))
            collection = str(found[-1]) if found else ""
        if not collection or not pathlib.Path(collection).is_file():
            raise Abort(f"no collection bootclock-rpi-*.tar.gz in {self.packages} "
                        "(cmake --workflow --preset package-collection)")
        # A copy in the work directory, which the tools roots see too.
        tarball = self.work / pathlib.Path(collection).name
        shutil.copy(collection, tarball)
        install = self.controller_run("ansible-galaxy", "collection", "install", "--force", "-p",
                                      str(self.work / "collections"), str(tarball))
        (self.work / "collection.log").write_text(install.stdout + install.stderr)
        if install.returncode != 0:
            raise Abort(f"ansible-galaxy collection install {collection}:\n{install.stdout}{install.stderr}")
        role = self.work / "collections/ansible_collections/bootclock/rpi/roles/bootclock/tasks/main.yml"
        checks.check(f"collection: {pathlib.Path(collection).name} installed with Ansible core "
                     f"{self.controller}'s ansible-galaxy", role.is_file(), f"no {role}")

    def cannot_run(self):
        """Why the fleet lab cannot run on this machine, or None."""
        import os

        if os.geteuid() != 0:
            return "the fleet lab needs root (board roots, binfmt_misc, namespaces)"
        for tool in TOOLS:
            if shutil.which(tool) is None:
                return f"{tool} is missing (scripts/ci-fleet.sh installs what the lab needs)"
        return None

    def prepare_work(self):
        """A fresh work directory (the roots' logs and packages aside)."""
        self.work.mkdir(parents=True, exist_ok=True)
        for path in [self.fleet_dir, self.cards, self.texts, self.work / "collections", self.work / "expect-bin"]:
            shutil.rmtree(path, ignore_errors=True)
        for pattern in ("*.log", "*.json", "*.warnings", "*.recap", "*.tar.gz", "cuts.md", "cuts.tsv"):
            for path in self.work.glob(pattern):
                path.unlink()
        for path in (self.fleet_dir, self.cards, self.texts):
            path.mkdir(parents=True)
        self.times.write_text("what\tboard\tseconds\n")
        (self.work / "cell").write_text(
            f"controller {self.controller}\nrelease {self.release}\nboards {','.join(self.boards)}\n")

    def finish(self, status):
        with (self.work / "cell").open("a") as f:
            f.write(f"status {status}\n")

    def take_packages(self):
        """Each board's package into WORK/packages and the armel package's
        bootclock, which computes what the real binary writes."""
        for line in (REPO / "CMakeLists.txt").read_text().splitlines():
            if line.startswith("project(bootclock VERSION "):
                self.version = line.split()[2].rstrip(")")
        debs = self.work / "packages"
        shutil.rmtree(debs, ignore_errors=True)
        debs.mkdir()
        for board in self.boards:
            try:
                self.board_type[board] = board_type = board_lab.BoardType.select(board)
            except ValueError as error:
                raise Abort(f"no board {board}: {error}") from None
            self.model[board], self.arch[board] = board_type.model, board_type.arch
            deb = self.packages / f"bootclock_{self.version}_{self.arch[board]}.deb"
            if not deb.is_file():
                raise Abort(f"no package {deb} (cmake --workflow --preset package-{self.arch[board]})")
            shutil.copy(deb, debs)
        armel = self.packages / f"bootclock_{self.version}_armel.deb"
        if not armel.is_file():
            raise Abort(f"no package {armel} (cmake --workflow --preset package-armel)")
        subprocess.run(["dpkg-deb", "-x", str(armel), str(self.work / "expect-bin")], check=True)
        self.expect_bin = self.work / "expect-bin" / "usr" / "sbin" / "bootclock"

    def build_roots(self):
        """The boards' roots (build-root.sh, side by side; cached ones are
        reused) and the controller's tools root (Debian 13's for Ansible
        core 2.19, Debian unstable's for 2.22; fleetlab.CONTROLLER_ROOTS)."""
        started = time.monotonic()
        runs = []
        with contextlib.ExitStack() as files:
            for board in self.boards:
                out = files.enter_context((self.work / f"root-{board}.out").open("w"))
                log = files.enter_context((self.work / f"root-{board}.log").open("w"))
                runs.append(subprocess.Popen([str(FLEET / "build-root.sh"), board, self.release],
                                             stdout=out, stderr=log, stdin=subprocess.DEVNULL))
            tools = fleetlab.CONTROLLER_ROOTS.get(self.controller)
            if tools:
                out = files.enter_context((self.work / f"root-{tools}-tools.out").open("w"))
                log = files.enter_context((self.work / f"root-{tools}-tools.log").open("w"))
                runs.append(subprocess.Popen([str(TOOLROOT / "build-root.sh"), tools],
                                             stdout=out, stderr=log, stdin=subprocess.DEVNULL))
            for run in runs:
                run.wait()
        if tools:
            root = (self.work / f"root-{tools}-tools.out").read_text().strip()
            if not root:
                log = (self.work / f"root-{tools}-tools.log").read_text(errors="replace")
                raise Abort(f"no {tools} tools root ({self.work}/root-{tools}-tools.log):\n{log[-2000:]}")
            self.tools_root = root
        for board in self.boards:
            root = pathlib.Path((self.work / f"root-{board}.out").read_text().strip() or "/nonexistent")
            log = (self.work / f"root-{board}.log").read_text(errors="replace")
            if not (root / "done").is_file():
                raise Abort(f"no root for {board} ({self.work}/root-{board}.log):\n{log[-2000:]}")
            self.root[board] = root
            said = [line.split(": ", 1)[-1] for line in log.splitlines() if "cached" in line or "built in" in line]
            self.say(f"{board}: {root} ({said[-1] if said else '?'})")
        self.time("roots", "all", time.monotonic() - started)

    def make_cards(self):
        """Each board's card, and a free loopback port for its SSH."""
        import socket

        port = self.first_port
        key = self.fleet("fleet_ssh_key").stdout.strip()
        user = self.fleet_script('echo "$fleet_user"').stdout.strip()
        disk_id = self.fleet_script('echo "$fleet_disk_id"').stdout.strip()
        for board in self.boards:
            (self.fleet_dir / board).mkdir(parents=True, exist_ok=True)
            run = self.fleet("fleet_make_card", self.root[board], self.fleet_dir / board / "card.img", ORIGINAL)
            if run.returncode != 0:
                raise Abort(f"cannot make {board}'s card: {run.stderr.strip()}")
            while True:
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) != 0:
                        break
                port += 1
            (self.fleet_dir / board / "port").write_text(f"{port}\n")
            port += 1
            self.board[board] = fleet_board.FleetBoard(board, self.board_type[board], self.root[board],
                                                       self.fleet_dir / board, disk_id, key, user, say=self.say)

    def write_config(self):
        """The proof's ansible.cfg: the lab's JSON callback beside the
        default one, and where the controller has it (Debian 12's ansible
        ships ansible.posix; Debian 13's ansible-core alone does not), how
        long each task takes."""
        (self.work / "ansible-local").mkdir(exist_ok=True)
        (self.work / "ansible-cp").mkdir(exist_ok=True)
        callbacks = ["lab_json"]
        posix = "/usr/lib/python3/dist-packages/ansible_collections/ansible/posix"
        if self.controller_run("test", "-d", posix).returncode == 0:
            callbacks.append("ansible.posix.profile_tasks")
        (self.work / "ansible.cfg").write_text(fleetlab.ansible_cfg(self.work, 5, callbacks))

    def write_inventory(self, extra=None):
        """The boards as group raspberries, each with the further host
        variables given ({board: "VAR=VALUE ..."})."""
        extra = extra or {}
        user = self.fleet_script('echo "$fleet_user"').stdout.strip()
        key = self.fleet("fleet_ssh_key").stdout.strip()
        lines = ["[raspberries]"]
        for board in self.boards:
            host = f"{board} ansible_host=127.0.0.1 ansible_port={self.port(board)} {extra.get(board, '')}"
            lines.append(host.rstrip())
        lines += ["", "[raspberries:vars]", f"ansible_user={user}", f"ansible_ssh_private_key_file={key}",
                  "ansible_python_interpreter=/usr/bin/python3", f"bootclock_packages={self.work}/packages"]
        self.inventory.write_text("\n".join(lines) + "\n")

    # --- the controller -------------------------------------------------------
    def controller_command(self, *command, env=()):
        """A command of the controller's Ansible with the proof's ansible.cfg
        (and the further VAR=VALUE settings in env). Debian 13's and
        unstable's run through tests/toolroot/run.sh, which starts it with a
        clean environment: the settings go through env inside that root."""
        # The controller's Python leaves no bytecode of the lab's callback in
        # the source tree.
        settings = [f"ANSIBLE_CONFIG={self.work}/ansible.cfg", "PYTHONDONTWRITEBYTECODE=1", *env]
        tools = fleetlab.CONTROLLER_ROOTS.get(self.controller)
        prefix = []
        if tools:
            # The root's directory, once build_roots knows it: run.sh would
            # otherwise ask its builder for every command.
            known = [f"{tools.upper()}_ROOT_DIR={self.tools_root}"] if self.tools_root else []
            prefix = ["env", *known, str(TOOLROOT / "run.sh"), tools]
        return [*prefix, "env", *settings, *command]

    def controller_run(self, *command, env=()):
        return subprocess.run(self.controller_command(*command, env=env), capture_output=True, text=True,
                              errors="replace", cwd=self.work, stdin=subprocess.DEVNULL)

    def start_playbook(self, name, *args, batches=False):
        """Start the example playbook over the fleet in the background: its
        output goes to NAME.log as it runs, its results to NAME.json at its
        end (finish_playbook reads them). Unless batches is set, the run
        covers every board at once and a failed board stops no other
        (ALL_AT_ONCE); with batches it is the playbook's rollout. Returns
        the running process (in a session of its own)."""
        if not batches:
            args = ("-e", ALL_AT_ONCE, *args)
        log = self.work / f"{name}.log"
        results = self.work / f"{name}.json"
        results.unlink(missing_ok=True)
        with log.open("w") as out:
            run = subprocess.Popen(self.controller_command("ansible-playbook", "-i", str(self.inventory),
                                                           str(PLAYBOOK), *args, env=[f"LAB_JSON_FILE={results}"]),
                                   stdout=out, stderr=subprocess.STDOUT, cwd=self.work, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        run.lab_name, run.lab_args, run.lab_started = name, args, time.monotonic()
        return run

    def report(self, name):
        """The collection's report over the fleet (ansible/report.yml): its
        table, as it printed it, goes to NAME.log and is printed; returns its
        JSON rows by board, {} where the run failed."""
        log, rows = self.work / f"{name}.log", self.work / f"{name}.json"
        rows.unlink(missing_ok=True)
        with log.open("w") as out:
            status = subprocess.run(
                self.controller_command("ansible-playbook", "-i", str(self.inventory), str(REPORT),
                                        "-e", f"bootclock_report_file={rows}"),
                stdout=out, stderr=subprocess.STDOUT, cwd=self.work, stdin=subprocess.DEVNULL).returncode
        text = log.read_text(errors="replace")
        self.say(f"{name}: the report (exit status {status})\n{text}")
        if status != 0 or not rows.is_file():
            return {}
        return {row["board"]: row for row in json.loads(rows.read_text())}

    def finish_playbook(self, run):
        """Wait for a playbook started with start_playbook to end: its
        results, with the exit status left in play_status. Prints the
        counts of each board (of each board it ran on, with --limit)."""
        name, args = run.lab_name, run.lab_args
        results = self.work / f"{name}.json"
        status = run.wait()
        seconds = time.monotonic() - run.lab_started
        self.play_status = status
        self.time(f"playbook {name}", "all", seconds)
        self.say(f"{name}: ansible-playbook {' '.join(args)} (exit status {status}, {seconds:.0f} s)")
        if not results.is_file():
            raise Abort(f"{name}: ansible-playbook left no results ({results}); its output: "
                        f"{self.work / f'{name}.log'}")
        data = fleetlab.read_results(results)
        counts = fleetlab.host_counts(data)
        for board in self.boards:
            if board in counts or "--limit" not in args:
                self.say(f"    {board:<10} {fleetlab.show_counts(counts.get(board))}")
        return data

    def playbook(self, name, *args, batches=False):
        """The example playbook over the fleet: its output goes to NAME.log,
        its results to NAME.json; returns the results, with the exit status
        left in play_status. Prints each board's counts. Unless batches is
        set, the run covers every board at once and a failed board stops no
        other (ALL_AT_ONCE); with batches it is the playbook's rollout."""
        return self.finish_playbook(self.start_playbook(name, *args, batches=batches))

    # --- the boards -----------------------------------------------------------
    def power_on(self, name, boards=None):
        """Start every board (or every one of BOARDS) that is off and wait
        until each answers over SSH; the seconds each took go to
        times.tsv."""
        boards = self.boards if boards is None else boards
        for board in boards:
            if not self.board[board].running():
                self.board[board].start(self.port(board))
        for board in boards:
            seconds = self.board[board].wait_up(BOOT_SECONDS, reset_after=RESET_SECONDS)
            if seconds is None:
                consoles = sorted((self.fleet_dir / board).glob("console.*"),
                                  key=lambda path: int(path.suffix[1:]))
                raise Abort(f"{board} did not come up (console: {consoles[-1] if consoles else 'none'})")
            self.time(f"boot {name}", board, seconds)
            analyze = (self.ssh(board, "systemd-analyze") or "").splitlines()
            self.say(f"{board}: up, answering over SSH {seconds} s after power-on ({analyze[0] if analyze else '?'})")

    def power_off(self, board):
        """A clean power-off: True when it was clean."""
        if (self.fleet_dir / board / "off").exists():
            return True
        return self.board[board].power_off()

    def read_card(self, board, name):
        """The board's boot partition as its card holds it, read into
        cards/NAME-BOARD.* (fleet_read_card); returns that prefix."""
        out = self.cards / f"{name}-{board}"
        run = self.fleet("fleet_read_card", self.fleet_dir / board / "card.img", out)
        if run.returncode != 0:
            raise Abort(f"cannot read {board}'s card: {run.stderr.strip()}")
        return out

    def pull_plugs(self):
        for board in self.boards:
            if board in self.board:
                self.board[board].pull_plug()

    def boot_id(self, board):
        return self.board[board].boot_id()

    def boots(self, board):
        """How many times QEMU has started the board."""
        return fleet_board.boot_count(self.fleet_dir / board)

    def board_text(self, board, name):
        """config.txt as the board reads it now, kept as texts/NAME-BOARD."""
        run = self.board[board].ssh_run("cat", "/boot/firmware/config.txt")
        if run.returncode != 0:
            raise Abort(f"cannot read {board}'s config.txt over SSH: {run.stderr.strip()}")
        path = self.texts / f"{name}-{board}"
        path.write_text(run.stdout, errors="surrogateescape")
        return read_text(path)

    def boot_mount(self, board):
        """The mount state of /boot/firmware on the board (rw/ro)."""
        text = self.ssh(board, "findmnt", "--noheadings", "--output", "OPTIONS", "/boot/firmware")
        return text.strip().split(",")[0] if text else None

    def package(self, board):
        """The version and architecture of bootclock's package on the board."""
        text = self.ssh(board, "dpkg-query", "-W", "-f", "'${Version} ${Architecture}'", "bootclock")
        return text.strip() if text is not None else None

    def package_installed(self, board):
        text = self.ssh(board, "dpkg-query", "-W", "-f", "'${db:Status-Status}'", "bootclock")
        return text is not None and text.strip() == "installed"

    # --- what the real binary writes ------------------------------------------
    def expect(self, board, before, *switches):
        """What bootclock with the switches writes on the board's model into
        a config.txt holding the text before: the armel package's bootclock
        on a simulated board (tests/e2e/board.sh, under qemu-arm-static)."""
        source = self.texts / f"expect-before-{board}"
        source.write_text(before, errors="surrogateescape")
        out = self.work / "expect.run"
        log = self.work / "expect.run.log"
        with log.open("w") as f:
            run = subprocess.run([str(REPO / "tests" / "e2e" / "board.sh"), "--out", str(out), "--model",
                                  self.model[board], "--mode", "rw", "--config", str(source), "--bootclock",
                                  str(self.expect_bin), "--launcher", "qemu-arm-static -cpu arm1176", "--",
                                  *switches], stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if run.returncode != 0:
            raise Abort(f"tests/e2e/board.sh failed (see {log})")
        if (out / "status").read_text().strip() != "0":
            raise Abort(f"bootclock {' '.join(switches)} on a simulated {self.model[board]} failed")
        text = read_text(out / "config-after")
        (self.texts / f"expected-{board}").write_text(text, errors="surrogateescape")
        return text
