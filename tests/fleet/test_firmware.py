"""The fleet lab's emulated firmware (firmware.py): the file's sections as the
firmware view reads them (checked against tests/support/firmware_view.cpp
through firmware_view_dump when it is built), the settings applied per
model, vcgencmd's answers, the reboot's argument, the watchdog's
configuration, the device tree and the card. No QEMU needed."""

import os
import pathlib
import shutil
import subprocess

import pytest

import firmware

REPO = pathlib.Path(__file__).resolve().parent.parent.parent
FIXTURES = REPO / "tests" / "e2e" / "fixtures"
CONFIG_FIXTURES = sorted(FIXTURES.glob("config-*.txt"))

STANDARD = "arm_freq=500\ngpu_freq=175\ncore_freq=175\nsdram_freq=275\nover_voltage=-3\n"
EXTREME = "arm_freq=400\ngpu_freq=150\ncore_freq=150\nsdram_freq=250\nover_voltage=-4\n"


# --- the sections: the view's own table (tests/unit/firmware_view_test.cpp)

@pytest.mark.parametrize("text, board, value", [
    ("k=1\n", "pi1", "1"),
    ("k=1\nk=2\n", "pi5", "2"),
    ("  k = 3 \t\n#k=4\n", "pi2", "3"),
    ("k=1\n[pi4]\nk=2\n", "pi4", "2"),
    ("k=1\n[pi4]\nk=2\n", "pi400", "2"),
    ("k=1\n[pi4]\nk=2\n", "cm4", "2"),
    ("k=1\n[pi4]\nk=2\n", "pi3", "1"),
    ("[pi400]\nk=2\n", "pi4", None),
    ("[pi0w]\nk=2\n", "pi02", "2"),
    ("[pi0w]\nk=2\n", "pi0", None),
    ("[pi3+]\nk=2\n", "pi3+", "2"),
    ("[pi3]\nk=2\n", "pi3+", "2"),
    ("[pi5]\nk=2\n[pi500]\nk=3\n", "pi500", "3"),
    ("[pi5]\nk=2\n[pi500]\nk=3\n", "cm5", "2"),
    ("[pi3]\n[pi4]\nk=2\n", "pi4", "2"),
    ("[EDID=DEL-DELL_U2422H]\nk=2\n", "pi4", None),
    ("[EDID=DEL-DELL_U2422H]\n[pi4]\nk=2\n", "pi4", None),
    ("k=1\n[none]\nk=2\n", "pi4", "1"),
    ("[none]\nk=2\n[all]\nk=3\n", "pi0", "3"),
    ("[gpio4=1]\nk=2\n[ all ]\nk=3\n", "pi0", "3"),
    ("[ALL]\nk=2\n", "pi0", None),
    ("  [pi4]  \nk=2\n", "pi3", None),
    ("[ pi4 ] note\nk=2\n", "pi3", None),
    ("# [pi4]\nk=2\n", "pi3", "2"),
    ("[pi4]\n[all]\nk=2", "pi3", "2"),
    # [tryboot] counts as never matching, as in the view.
    ("[tryboot]\nk=2\n", "pi3", None),
])
def test_sections_as_the_firmware_view_reads_them(text, board, value):
    assert firmware.settings_in_force(text, board).get("k") == value
    assert firmware.end_applies(text, board) == (firmware.settings_in_force(text + "\nk=9\n", board).get("k") == "9")


def view_dump():
    """The built firmware_view_dump: FIRMWARE_VIEW_DUMP (ctest sets it) or
    the default preset's build."""
    found = os.environ.get("FIRMWARE_VIEW_DUMP") or str(REPO / "build" / "default" / "tests" / "firmware_view_dump")
    return found if os.access(found, os.X_OK) else None


def port_dump(text):
    lines = []
    for board in firmware.MODELS:
        lines += [f"{board} {key}={value}" for key, value in sorted(firmware.settings_in_force(text, board).items())]
        lines.append(f"{board} end={'yes' if firmware.end_applies(text, board) else 'no'}")
    return lines


@pytest.mark.parametrize("name", [path.name for path in CONFIG_FIXTURES] + ["with-profiles"])
def test_the_port_agrees_with_the_firmware_view(name, tmp_path):
    dump = view_dump()
    if dump is None:
        pytest.skip("firmware_view_dump is not built (cmake --workflow --preset default)")
    if name == "with-profiles":
        # Every fixture with both profiles under filters, and a tail under one.
        text = "".join(path.read_text() + "[pi3]\n" + STANDARD + "[pi4]\n" + EXTREME for path in CONFIG_FIXTURES)
        path = tmp_path / name
        path.write_text(text)
    else:
        path = FIXTURES / name
        text = path.read_text()
    out = subprocess.run([dump, str(path)], capture_output=True, text=True, check=True).stdout.splitlines()
    assert port_dump(text) == out


def test_the_models_are_the_views():
    dump = view_dump()
    if dump is None:
        pytest.skip("firmware_view_dump is not built (cmake --workflow --preset default)")
    out = subprocess.run([dump, "/dev/null"], capture_output=True, text=True, check=True).stdout.split()
    assert out[0::2] == list(firmware.MODELS)


# --- what is applied -------------------------------------------------------------

@pytest.mark.parametrize("model, text, values", [
    # Nothing set: the documented defaults.
    ("pi3", "", dict(arm_freq=1200, core_freq=400, gpu_freq=400, sdram_freq=450, over_voltage=0, arm_control=0)),
    ("pi0", "", dict(arm_freq=1000, core_freq=400, gpu_freq=400, sdram_freq=450, over_voltage=0, arm_control=0)),
    ("pi3+", "", dict(arm_freq=1400, core_freq=400, gpu_freq=400, sdram_freq=500, over_voltage=0, arm_control=0)),
    # The standard profile: every frequency below its minimum, raised to it.
    ("pi3", STANDARD, dict(arm_freq=600, core_freq=250, gpu_freq=250, sdram_freq=400, over_voltage=-3)),
    ("pi2", STANDARD, dict(arm_freq=600, core_freq=250, gpu_freq=250, sdram_freq=400, over_voltage=-3)),
    ("pi0", EXTREME, dict(arm_freq=700, core_freq=250, gpu_freq=250, sdram_freq=400, over_voltage=-4)),
    ("pi1", EXTREME, dict(arm_freq=700, core_freq=250, gpu_freq=250, sdram_freq=400)),
    ("pi02", EXTREME, dict(arm_freq=600, core_freq=250, sdram_freq=400)),
    # The Pi 4's core minimum is 200; its SDRAM is not configurable.
    ("pi4", STANDARD, dict(arm_freq=600, core_freq=200, gpu_freq=250, sdram_freq=0, over_voltage=-3)),
    ("pi5", EXTREME, dict(arm_freq=1500, core_freq=500, gpu_freq=500, sdram_freq=0)),
    # At or above the minimums, as written.
    ("pi3", "arm_freq=800\ncore_freq=300\nsdram_freq=400\n", dict(arm_freq=800, core_freq=300, sdram_freq=400)),
    # gpu_freq sets core_freq unless core_freq is set.
    ("pi3", "gpu_freq=300\n", dict(gpu_freq=300, core_freq=300)),
    ("pi3", "gpu_freq=300\ncore_freq=350\n", dict(gpu_freq=300, core_freq=350)),
    # over_voltage's range: [-16, 6], up to 8 with force_turbo=1.
    ("pi3", "over_voltage=-20\n", dict(over_voltage=-16)),
    ("pi3", "over_voltage=8\n", dict(over_voltage=6)),
    ("pi3", "over_voltage=8\nforce_turbo=1\n", dict(over_voltage=8)),
    # arm_control kept as written, hexadecimal read; a value that is no
    # number is ignored.
    ("pi3", "arm_control=0x1\n", dict(arm_control=1)),
    ("pi3", "arm_freq=fast\n", dict(arm_freq=1200)),
    # The file's sections decide: under [pi4] the Pi 3 keeps its default.
    ("pi3", "[pi4]\narm_freq=800\n", dict(arm_freq=1200)),
    ("pi4", "[pi4]\narm_freq=800\n", dict(arm_freq=800)),
])
def test_applied_settings(model, text, values):
    applied = firmware.applied_settings(text, model).values
    assert {key: applied[key] for key in values} == values


def test_a_setting_not_applied_as_written_is_noted():
    notes = firmware.applied_settings(STANDARD, "pi4").notes
    assert notes == ["arm_freq=500: below the minimum 600 on pi4, raised to it",
                     "gpu_freq=175: below the minimum 250 on pi4, raised to it",
                     "core_freq=175: below the minimum 200 on pi4, raised to it",
                     "sdram_freq=275: not configurable on pi4, ignored"]
    assert firmware.applied_settings("arm_freq=800\n", "pi3").notes == []
    assert firmware.applied_settings(None, "pi3").values["arm_freq"] == 1200


# --- vcgencmd ---------------------------------------------------------------------

def test_vcgencmd_answers():
    applied = firmware.applied_settings("arm_freq=800\ncore_freq=300\nover_voltage=-2\narm_control=0x1\n", "pi3")
    answers = firmware.vcgencmd_answers(applied, "pi3", throttled=0x50005)
    assert answers == {
        "get_config arm_freq": "arm_freq=800",
        "get_config core_freq": "core_freq=300",
        "get_config gpu_freq": "gpu_freq=400",
        "get_config sdram_freq": "sdram_freq=450",
        "get_config over_voltage": "over_voltage=-2",
        "get_config arm_control": "arm_control=1",
        "measure_clock arm": "frequency(45)=800000000",
        "measure_clock core": "frequency(1)=300000000",
        "measure_volts core": "volt=1.3000V",
        "get_throttled": "throttled=0x50005",
    }
    defaults = firmware.vcgencmd_answers(firmware.applied_settings("", "pi1"), "pi1")
    assert (defaults["measure_volts core"], defaults["get_throttled"]) == ("volt=1.2000V", "throttled=0x0")
    pi4 = firmware.vcgencmd_answers(firmware.applied_settings(EXTREME, "pi4"), "pi4")
    assert (pi4["measure_clock arm"], pi4["measure_volts core"]) == ("frequency(48)=600000000", "volt=1.2500V")


def test_the_stand_in_prints_the_answers(tmp_path):
    answers = firmware.vcgencmd_answers(firmware.applied_settings("", "pi3"), "pi3")
    source = (REPO / "tests" / "fleet" / "vcgencmd").read_text()
    stand_in = tmp_path / "vcgencmd"
    stand_in.write_text(source.replace('"/proc/device-tree/chosen/bootclock-lab/vcgencmd"',
                                       repr(str(tmp_path / "answers"))))
    (tmp_path / "answers").write_bytes(firmware.answers_text(answers).encode() + b"\0")
    for asked, line in answers.items():
        run = subprocess.run(["python3", str(stand_in), *asked.split()], capture_output=True, text=True)
        assert (run.returncode, run.stdout) == (0, line + "\n")
    run = subprocess.run(["python3", str(stand_in), "get_config", "hdmi_mode"], capture_output=True, text=True)
    assert run.returncode == 1 and run.stdout == "" and "no answer to 'get_config hdmi_mode'" in run.stderr


# --- the reboot ---------------------------------------------------------------------

@pytest.mark.parametrize("console, command, tryboot", [
    ("[  OK  ] Reached target reboot.target\r\n", None, False),
    ("[ 99.1] reboot: Restarting system\r\n", "", False),
    ("[ 99.1] reboot: Restarting system with command '0 tryboot'\r\n", "0 tryboot", True),
    ("reboot: Restarting system with command '0 tryboot'\r\nreboot: Restarting system\r\n", "", False),
    ("reboot: Restarting system with command '2'\r\n", "2", False),
    ("reboot: Restarting system with command 'tryboot'\r\n", "tryboot", False),
    ("reboot: Restarting system with command '0  tryboot'\r\n", "0  tryboot", True),
    ("[ 12.0] reboot: Power down\r\n", None, False),
])
def test_the_reboot_argument(console, command, tryboot):
    assert firmware.restart_command(console) == command
    assert firmware.sets_tryboot(command) == tryboot


def test_the_file_read_at_power_on():
    assert firmware.boot_file(True) == "tryboot.txt"
    assert firmware.boot_file(False) == "config.txt"


# --- the watchdog ---------------------------------------------------------------------

@pytest.mark.parametrize("value, seconds", [
    ("15s", 15), ("15", 15), ("1min 30s", 90), ("500ms", 0.5), ("2min", 120), ("off", None), ("0", None),
    ("infinity", None), ("default", 15), ("soon", None), ("15 parsecs", None),
])
def test_watchdog_timeouts(value, seconds):
    assert firmware.watchdog_seconds(value) == seconds


def test_runtime_watchdog_follows_systemds_order():
    role = firmware.ROLE_DROP_IN
    lab = "/etc/systemd/system.conf.d/fleet-lab.conf"
    assert firmware.runtime_watchdog({lab: "[Manager]\nRebootWatchdogSec=0\n"}) is None
    assert firmware.runtime_watchdog({role: "[Manager]\nRuntimeWatchdogSec=15s\n", lab: "[Manager]\n"}) == 15
    # A later name wins; /etc hides the same name in /usr/lib; another
    # section does not count; system.conf comes first.
    assert firmware.runtime_watchdog({role: "[Manager]\nRuntimeWatchdogSec=15s\n",
                                      "/etc/systemd/system.conf.d/zz.conf": "[Manager]\nRuntimeWatchdogSec=off\n"}) is None
    assert firmware.runtime_watchdog({"/usr/lib/systemd/system.conf.d/x.conf": "[Manager]\nRuntimeWatchdogSec=30\n",
                                      "/etc/systemd/system.conf.d/x.conf": "[Manager]\n"}) is None
    assert firmware.runtime_watchdog({role: "[Unit]\nRuntimeWatchdogSec=15s\n"}) is None
    assert firmware.runtime_watchdog({"/etc/systemd/system.conf": "[Manager]\nRuntimeWatchdogSec=10s\n",
                                      role: "[Manager]\nRuntimeWatchdogSec=20s\n"}) == 20
    assert firmware.runtime_watchdog({"/etc/systemd/system.conf.d/x.txt": "[Manager]\nRuntimeWatchdogSec=20s\n"}) is None


@pytest.mark.parametrize("mark, requested, hung", [
    ({}, {}, True),
    ({"arm_freq": "400"}, {"arm_freq": "400", "core_freq": "150"}, True),
    ({"arm_freq": "400"}, {"arm_freq": "500"}, False),
    ({"arm_freq": "400", "over_voltage": "-4"}, {"arm_freq": "400"}, False),
])
def test_hangs(mark, requested, hung):
    assert firmware.hangs(mark, requested) == hung


# --- the device tree and the card -------------------------------------------------------

TOOLS = ("dtc", "fdtput", "fdtget", "mkfs.vfat", "mcopy", "mtype", "mkfs.ext4", "debugfs")


def need_tools():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"missing: {' '.join(missing)} (device-tree-compiler, dosfstools, mtools, e2fsprogs)")


def small_dtb(path):
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(path), "-"], input=b"/dts-v1/;\n/ { chosen { }; };\n",
                   check=True, capture_output=True)


@pytest.mark.parametrize("tryboot, cell", [(True, b"\0\0\0\1"), (False, b"\0\0\0\0")])
def test_the_device_tree(tmp_path, tryboot, cell):
    need_tools()
    small_dtb(tmp_path / "in.dtb")
    answers = firmware.vcgencmd_answers(firmware.applied_settings("", "pi2"), "pi2")
    firmware.make_dtb(tmp_path / "in.dtb", tmp_path / "out.dtb", tryboot, answers)
    raw = subprocess.run(["fdtget", "-t", "bx", str(tmp_path / "out.dtb"), "/chosen/bootloader", "tryboot"],
                         capture_output=True, text=True, check=True).stdout.split()
    assert bytes(int(b, 16) for b in raw) == cell
    raw = subprocess.run(["fdtget", "-t", "bx", str(tmp_path / "out.dtb"), firmware.LAB_NODE, "vcgencmd"],
                         capture_output=True, text=True, check=True).stdout.split()
    assert bytes(int(b, 16) for b in raw) == firmware.answers_text(answers).encode() + b"\0"


def make_card(directory, boot_files, root_files, boot=1 << 20, root=8 << 20):
    """A sparse card: a FAT partition at BOOT holding BOOT_FILES ({name:
    text}) and an ext4 one at ROOT holding ROOT_FILES ({path: text})."""
    fat, ext4, image = directory / "fat.img", directory / "root.ext4", directory / "card.img"
    subprocess.run(["truncate", "-s", "4M", str(fat)], check=True)
    subprocess.run(["mkfs.vfat", str(fat)], check=True, capture_output=True)
    for name, text in boot_files.items():
        (directory / "file").write_text(text)
        subprocess.run(["mcopy", "-i", str(fat), str(directory / "file"), f"::{name}"], check=True)
    tree = directory / "tree"
    tree.mkdir()
    for path, text in root_files.items():
        (tree / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (tree / path.lstrip("/")).write_text(text)
    subprocess.run(["truncate", "-s", "8M", str(ext4)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-d", str(tree), str(ext4)], check=True)
    with image.open("wb") as out:
        for offset, part in ((boot, fat), (root, ext4)):
            out.seek(offset)
            out.write(part.read_bytes())
    return firmware.Card(image, boot, root)


def test_the_card(tmp_path):
    need_tools()
    card = make_card(tmp_path, {"config.txt": "arm_freq=800\n", "TRYBOOT.TXT": "arm_freq=400\n"},
                     {firmware.ROLE_DROP_IN: "[Manager]\nRuntimeWatchdogSec=15s\n",
                      "/etc/systemd/system.conf.d/fleet-lab.conf": "[Manager]\nRebootWatchdogSec=0\n",
                      "/usr/lib/systemd/system.conf.d/README": "not a drop-in\n"})
    assert card.boot_file("config.txt") == "arm_freq=800\n"
    assert card.boot_file("tryboot.txt") == "arm_freq=400\n"
    assert card.boot_file("autoboot.txt") is None
    assert sorted(card.systemd_configuration()) == [firmware.ROLE_DROP_IN, "/etc/systemd/system.conf.d/fleet-lab.conf"]
    assert firmware.runtime_watchdog(card.systemd_configuration()) == 15

    trial = firmware.power_on(card, "pi3", True, hang_mark={"arm_freq": "400"})
    assert (trial.file, trial.hangs, trial.watchdog) == ("tryboot.txt", True, 15)
    assert trial.applied.values["arm_freq"] == 600
    fallback = firmware.power_on(card, "pi3", False, hang_mark={"arm_freq": "400"})
    assert (fallback.file, fallback.hangs, fallback.watchdog) == ("config.txt", False, None)
    assert fallback.answers["get_config arm_freq"] == "arm_freq=800"
    assert fallback.record()["applied"]["arm_freq"] == 800


def test_a_card_that_cannot_be_read(tmp_path):
    need_tools()
    (tmp_path / "card.img").write_bytes(b"\0" * (1 << 20))
    with pytest.raises(firmware.CardError, match="config.txt"):
        firmware.Card(tmp_path / "card.img", 0, 0).boot_file("config.txt")
