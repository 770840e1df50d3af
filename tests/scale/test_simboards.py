"""The scale lab's simulated boards (simboards.py), started for real: three
boards reached over SSH, each with its own dpkg database, boot partition and
device-tree model, the real bootclock run on one of them from its package,
and nothing left once they are stopped.

Needs root, namespaces, overlayfs and the root's build tools (mmdebstrap,
unless the root is cached); without them every test skips with the reason.
The bootclock test needs build/packages/bootclock_VERSION_amd64.deb
(cmake --workflow --preset package-amd64).
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SCALE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(SCALE), str(SCALE.parent / "model"), str(SCALE.parent / "fleet")]
import bootclock_model  # noqa: E402
import fleetlab  # noqa: E402
import simboards  # noqa: E402

REPO = simboards.REPO
REASON = simboards.cannot_run()
pytestmark = pytest.mark.skipif(REASON is not None, reason=f"simulated boards: {REASON}")

# Away from the CLI's default ports, so that boards someone started by hand
# stay out of the way (free_ports skips taken ones anyway).
FIRST_PORT = 24600


def version():
    for line in (REPO / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(bootclock VERSION "):
            return line.split()[2].rstrip(")")
    raise AssertionError("no version in CMakeLists.txt")


def package():
    deb = REPO / "build" / "packages" / f"bootclock_{version()}_amd64.deb"
    assert deb.is_file(), f"no package {deb} (cmake --workflow --preset package-amd64)"
    return deb


def on_e2e_board(deb, work, *switches):
    """The package's bootclock run with the switches on the end-to-end
    tests' simulated board, from the lab's config.txt with the lab's model:
    config.txt after the run, and the partition's mount state."""
    subprocess.run(["dpkg-deb", "-x", str(deb), str(work / "pkg")], check=True)
    out = work / "e2e"
    run = subprocess.run(["bash", str(REPO / "tests/e2e/board.sh"), "--out", str(out), "--model", simboards.MODEL,
                          "--mode", "rw", "--config", str(simboards.CONFIG),
                          "--bootclock", str(work / "pkg/usr/sbin/bootclock"), "--", *switches],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert (out / "status").read_text().strip() == "0"
    return (out / "config-after").read_text(), (out / "mount-state").read_text().strip()


@pytest.fixture(scope="module")
def root():
    return simboards.build_root()


@pytest.fixture(scope="module")
def login():
    return simboards.fleet_login()


@pytest.fixture(scope="module")
def lab(tmp_path_factory, root):
    lab = simboards.Lab(tmp_path_factory.mktemp("scale"))
    lab.up(3, first_port=FIRST_PORT, root=root)
    yield lab
    assert lab.down() == []


def on_board(board, login, *command, stdin=None, address="127.0.0.1"):
    """Run a shell command on the board over SSH as the lab's user."""
    user, key = login
    return subprocess.run(simboards.ssh_command(board["port"], user, key, *command, address=address),
                          input=stdin, capture_output=True, timeout=120)


def text_on(board, login, *command):
    run = on_board(board, login, *command)
    assert run.returncode == 0, f"{board['name']}: {command}: {run.stderr.decode(errors='replace')}"
    return run.stdout.decode()


def machine_addresses():
    """The machine's addresses that are not 127.0.0.1."""
    found = ["127.0.0.2", "::1"]
    run = subprocess.run(["hostname", "-I"], capture_output=True, text=True)
    found += run.stdout.split()
    return found


def test_ssh_on_its_own_loopback_port_only(lab, login):
    boards = lab.boards()
    listening = simboards.listening_ports()
    for board in boards:
        # The port leads to the board started for it: its sshd is the
        # board's first process.
        first = text_on(board, login, "tr '\\0' ' ' </proc/1/cmdline")
        assert f"ListenAddress=127.0.0.1:{board['port']}" in first
        assert text_on(board, login, "id -un; hostname").split() == [login[0], "raspberrypi"]
        assert listening.get(board["port"]) == ["127.0.0.1"]
        for address in machine_addresses():
            assert not simboards.answers(board["port"], address=address), f"{board['name']} answers on {address}"
            run = on_board(board, login, "true", address=address)
            assert run.returncode == 255, f"ssh to {address}:{board['port']}: {run.returncode}"


def probe_package(directory):
    """A small package that installs /etc/scale-probe.conf."""
    tree = directory / "probe"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "etc").mkdir()
    (tree / "DEBIAN" / "control").write_text(
        "Package: scale-probe\nVersion: 1.0\nArchitecture: all\nMaintainer: lab <lab@localhost>\n"
        "Description: a file in /etc of one board\n")
    (tree / "etc" / "scale-probe.conf").write_text("probe\n")
    deb = directory / "scale-probe.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(deb)], check=True,
                   capture_output=True)
    return deb.read_bytes()


def test_each_board_has_its_own_dpkg_database_and_etc(lab, login, root, tmp_path):
    first, *others = lab.boards()
    run = on_board(first, login, "cat >/tmp/probe.deb && sudo dpkg -i /tmp/probe.deb", stdin=probe_package(tmp_path))
    assert run.returncode == 0, run.stderr
    assert text_on(first, login, "dpkg-query -W -f '${Status}' scale-probe") == "install ok installed"
    assert text_on(first, login, "cat /etc/scale-probe.conf") == "probe\n"
    for board in others:
        assert on_board(board, login, "dpkg-query -W scale-probe").returncode != 0, board["name"]
        assert on_board(board, login, "test -e /etc/scale-probe.conf").returncode == 1, board["name"]
    assert not (root / "etc" / "scale-probe.conf").exists()
    assert "scale-probe" not in (root / "var/lib/dpkg/status").read_text()


def boot_state(board, login):
    return text_on(board, login, "findmnt -n -o OPTIONS /boot/firmware").split(",")[0]


def test_remount_of_the_boot_partition_is_the_boards_own(lab, login):
    first, *others = lab.boards()
    machine_mounts = pathlib.Path("/proc/self/mountinfo").read_text()
    assert [boot_state(board, login) for board in lab.boards()] == ["rw"] * 3
    text_on(first, login, "sudo mount -o remount,ro /boot/firmware")
    assert boot_state(first, login) == "ro"
    assert on_board(first, login, "sudo touch /boot/firmware/x").returncode != 0
    assert [boot_state(board, login) for board in others] == ["rw"] * 2
    assert pathlib.Path("/proc/self/mountinfo").read_text() == machine_mounts
    # Nor does a board hold the machine's disks mounted (they stay free to
    # unmount while the boards run): no mount of the device of / or of the
    # work directory in its namespace.
    disks = {f"{os.major(d)}:{os.minor(d)}" for d in (os.stat("/").st_dev, os.stat(lab.work).st_dev)}
    for board in lab.boards():
        # As seen from the namespace's own root (the board's first process
        # would not show mounts outside its root).
        listing = subprocess.run(["nsenter", "-t", str(board["pid"]), "-m", "-p", "cat", "/proc/self/mountinfo"],
                                 capture_output=True, text=True, check=True).stdout
        devices = {line.split()[2] for line in listing.splitlines()}
        assert devices and not devices & disks, board["name"]
    # Back as /etc/fstab says, with the real mount.
    text_on(first, login, "sudo mount -o remount /boot/firmware")
    assert boot_state(first, login) == "rw"
    assert text_on(first, login, "findmnt --fstab -n -o SOURCE,FSTYPE /boot/firmware").split() == ["bootfs", "tmpfs"]


def test_the_model_reads_as_a_raspberry_pi(lab, login):
    for board in lab.boards():
        run = on_board(board, login, "cat /proc/device-tree/model")
        assert run.stdout == simboards.MODEL.encode() + b"\0"
        # The rest of /proc is the board's own pid namespace's, up to its pid_max.
        assert text_on(board, login, "cat /proc/sys/kernel/pid_max").strip() == str(simboards.PID_MAX)
        name = text_on(board, login, "sleep 9 & sleep 0.5; sed -n 's/^Name:\\t//p' /proc/$!/status; kill $!")
        assert name.strip() == "sleep"


def test_the_inventory_works_with_ansible(lab):
    if shutil.which("ansible") is None:
        pytest.skip("ansible is not installed")
    run = subprocess.run(["ansible", "raspberries", "-i", str(lab.inventory), "--become", "-o", "-m",
                          "ansible.builtin.command", "-a", "cat /boot/firmware/config.txt"],
                         capture_output=True, text=True, cwd=lab.work, timeout=300,
                         env={**os.environ, "ANSIBLE_HOST_KEY_CHECKING": "False", "ANSIBLE_NOCOLOR": "1"})
    assert run.returncode == 0, run.stdout + run.stderr
    for board in lab.boards():
        assert f"{board['name']} | CHANGED | rc=0" in run.stdout


def test_bootclock_from_its_package_writes_what_the_e2e_board_writes(lab, login, tmp_path):
    deb = package()
    first, *others = lab.boards()
    original = simboards.CONFIG.read_text()
    run = on_board(first, login, "cat >/tmp/bootclock.deb && sudo dpkg -i /tmp/bootclock.deb",
                   stdin=deb.read_bytes())
    assert run.returncode == 0, run.stderr
    assert text_on(first, login, "dpkg-query -W -f '${Architecture}' bootclock") == "amd64"
    assert on_board(first, login, "sudo bootclock --debug").returncode == 0
    after = text_on(first, login, "cat /boot/firmware/config.txt")
    assert bootclock_model.state_words(after) != bootclock_model.state_words(original)
    expected, state = on_e2e_board(deb, tmp_path, "--debug")
    assert bootclock_model.mask(after) == bootclock_model.mask(expected)
    assert boot_state(first, login) == state
    for board in others:
        assert text_on(board, login, "cat /boot/firmware/config.txt") == original


def test_the_example_playbook_over_the_boards(tmp_path, root, login):
    if shutil.which("ansible-playbook") is None:
        pytest.skip("ansible-playbook is not installed")
    deb = package()
    collection = deb.parent / f"bootclock-rpi-{version()}.tar.gz"
    assert collection.is_file(), f"no collection {collection} (cmake --workflow --preset package-collection)"
    packages = tmp_path / "packages"
    packages.mkdir()
    shutil.copy(deb, packages)
    expected, _ = on_e2e_board(deb, tmp_path)
    lab = simboards.Lab(tmp_path / "work")
    boards = lab.up(3, first_port=FIRST_PORT + 30, root=root, packages=packages)
    try:
        lab.prepare_ansible(collection)
        for name, changed in (("first", 2), ("again", 0)):
            status, results = lab.playbook(name)
            assert status == 0 and results, f"{name}: exit status {status}, see {lab.work}/{name}.log"
            assert fleetlab.warnings((lab.work / f"{name}.log").read_text()) == []
            counts = fleetlab.host_counts(results)
            for board in boards:
                found = counts.get(board["name"])
                assert fleetlab.count_mismatches(found, {"changed": changed, "failed": 0, "unreachable": 0}) == []
                assert bootclock_model.mask(text_on(board, login, "cat /boot/firmware/config.txt")) == \
                    bootclock_model.mask(expected)
                # The role leaves the partition as it found it.
                assert boot_state(board, login) == "rw"
    finally:
        assert lab.down() == []


@pytest.mark.parametrize("upper", ["tmpfs", "disk"])
def test_down_leaves_nothing(tmp_path, root, login, upper):
    lab = simboards.Lab(tmp_path / "work")
    boards = lab.up(2, first_port=FIRST_PORT + 10, upper=upper, root=root)
    for board in boards:
        # A process of its own that outlives the SSH session, and one that
        # holds a mount namespace of its own inside the board.
        text_on(board, login, "setsid sleep 600 </dev/null >/dev/null 2>&1 &"
                " sudo setsid unshare --mount sleep 600 </dev/null >/dev/null 2>&1 & sleep 0.5")
    left = lab.leftovers()
    for board in boards:
        assert f"port {board['port']} of {board['name']} listening" in left
        assert sum(f" of {board['name']}" in item and item.startswith("process") for item in left) >= 3
    inside = [pid for pid, _ in lab._processes(boards)]

    assert lab.down() == []
    assert lab.boards() == [] and lab.leftovers() == []
    assert [pid for pid in inside if os.path.exists(f"/proc/{pid}")] == []
    assert not (lab.work / "boards").exists()
    for board in boards:
        assert not simboards.answers(board["port"])


def test_the_command_line(tmp_path, root):
    work = tmp_path / "work"
    tool = [sys.executable, str(SCALE / "simboards.py")]

    def run(*args):
        return subprocess.run([*tool, *args, "--work", str(work)], capture_output=True, text=True, timeout=300)

    up = run("up", "2", "--first-port", str(FIRST_PORT + 20))
    assert up.returncode == 0, up.stderr
    assert "2 boards up" in up.stdout
    assert (work / "inventory.ini").read_text().count("ansible_port=") == 2
    assert run("up", "1").returncode == 1  # boards are up there already
    check = run("check")
    assert check.returncode == 1 and "listening" in check.stdout
    down = run("down")
    assert down.returncode == 0 and "nothing left" in down.stdout, down.stdout + down.stderr
    check = run("check")
    assert check.returncode == 0 and check.stdout.strip() == "nothing left"
