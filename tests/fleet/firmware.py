"""firmware.py: the fleet lab's emulated Raspberry Pi firmware, the part of it
the role's trial boots and readback rely on. QEMU runs no VideoCore
firmware: the host plays its part at each power-on of a board
(fleet_board.py) with the rules here, each with its source. The sources are
the firmware's documentation, raspberrypi/documentation, under
documentation/asciidoc/computers/ ("bootflow" below is
raspberry-pi/bootflow-2711-and-2712.adoc, "autoboot" config_txt/autoboot.adoc,
"overclocking" config_txt/overclocking.adoc, "frequency management"
raspberry-pi/frequency-management.adoc, "utilities"
os/graphics-utilities.adoc, which os.adoc includes). Where the
documentation says nothing, the rule is the lab's own, and says so
("lab's choice").

What it covers:
  - the reboot command: which restart of a board asks for a trial
    (restart_command, sets_tryboot), and the one-shot flag's life;
  - the power-on: the file the firmware reads (boot_file) and the device
    tree it passes on (dtb_edits: /chosen/bootloader/tryboot);
  - what the firmware applies from that file (applied_settings): the file's
    conditional sections as tests/support/firmware_view.cpp reads them
    (settings_in_force), then each model's documented defaults and minimums;
  - vcgencmd's answers from what was applied (vcgencmd_answers), which the
    lab's stand-in on the board prints (tests/fleet/vcgencmd);
  - a board marked not to take some settings (hangs), and the watchdog the
    board's systemd would arm (runtime_watchdog), which the host plays;
  - reading the card as the firmware and systemd would (Card).

Nothing of this goes into a package or the collection.
"""

import dataclasses
import json
import pathlib
import re
import subprocess

# --- the models --------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Model:
    """A board model as the firmware sees it. FILTERS: every model filter
    whose sections it reads (firmware_view.cpp's board_models()). The
    frequencies in MHz, (default, minimum), from overclocking's table of
    defaults ("arm_freq", "core_freq", "sdram_freq" and their "_min" rows);
    SDRAM None where it is not configurable. PI1_VOLTS: over_voltage's
    scale starts lower ("[0.8,1.4V] on Raspberry Pi 1")."""

    filters: tuple
    arm: tuple
    core: tuple
    gpu_min: int
    sdram: tuple
    pi1_volts: bool = False
    # The number measure_clock prints in brackets for the ARM clock (lab's
    # choice: the documentation gives no example line; public reports show
    # 45 on BCM2835-era boards and 48 on the Pi 4; a reader takes the value
    # after "=").
    arm_clock_id: int = 45


# overclocking, "This table gives the default values for the options on
# various Raspberry Pi models": Pi 0/W, Pi1, Pi2, Pi3, Pi3A+/Pi3B+,
# CM4 & Pi4B, Pi 400, Pi Zero 2 W, Pi 5. The SDRAM of the Pi 4 and later:
# "The SDRAM frequency is not configurable on Raspberry Pi 4 or later
# devices" (the table's 3200 and 4267 are the fixed clocks).
_ZERO = dict(arm=(1000, 700), core=(400, 250), gpu_min=250, sdram=(450, 400))
_PI4 = dict(arm=(1500, 600), core=(500, 200), gpu_min=250, sdram=None, arm_clock_id=48)
_PI5 = dict(arm=(2400, 1500), core=(910, 500), gpu_min=500, sdram=None, arm_clock_id=48)
MODELS = {
    "pi0": Model(filters=("pi0",), **_ZERO),
    "pi0w": Model(filters=("pi0", "pi0w"), **_ZERO),
    "pi02": Model(filters=("pi0", "pi0w", "pi02"), arm=(1000, 600), core=(400, 250), gpu_min=250,
                  sdram=(450, 400)),
    "pi1": Model(filters=("pi1",), arm=(700, 700), core=(250, 250), gpu_min=250, sdram=(400, 400), pi1_volts=True),
    "pi2": Model(filters=("pi2",), arm=(900, 600), core=(250, 250), gpu_min=250, sdram=(450, 400)),
    "pi3": Model(filters=("pi3",), arm=(1200, 600), core=(400, 250), gpu_min=250, sdram=(450, 400)),
    "pi3+": Model(filters=("pi3", "pi3+"), arm=(1400, 600), core=(400, 250), gpu_min=250, sdram=(500, 400)),
    "pi4": Model(filters=("pi4",), **_PI4),
    "pi400": Model(filters=("pi4", "pi400"), **dict(_PI4, arm=(1800, 600))),
    "cm4": Model(filters=("pi4", "cm4"), **_PI4),
    "pi5": Model(filters=("pi5",), **_PI5),
    "pi500": Model(filters=("pi5", "pi500"), **_PI5),
    "cm5": Model(filters=("pi5", "cm5"), **_PI5),
}

# The fleet lab's boards (fleet_board.py's names) and their models: QEMU's
# raspi3b, raspi2b and raspi0.
FLEET_MODELS = {"pi3": "pi3", "pi2": "pi2", "pi0": "pi0"}

# --- the file's conditional sections ------------------------------------------
# The rules of tests/support/firmware_view.cpp (the model the unit tests and
# fuzzers check bootclock's text against), ported once; test_firmware.py
# checks that both give the same settings on the shared fixtures:
#
# A section header line is one whose first character other than blanks is "["
# and which holds a "]" after it; its filter is the text in between, without
# surrounding blanks. "[all]" ends every filter. A model filter replaces the
# model filter before it; any other filter ([none], [EDID=...], [gpio4=1],
# [tryboot], serial numbers and the like) counts as never matching and stays
# in force until the next "[all]". A line "key=value" applies where the
# filters in force match the board; the last one that applies gives the
# key's value.

BLANKS = " \t"


def is_model_filter(name):
    return name in MODELS


def _read_config(text, model_name):
    """Every (key, value) of TEXT that applies on the model, in order, and
    whether a line appended to the text would apply."""
    filters = MODELS[model_name].filters
    model_filter, other = None, False

    def match():
        return not other and (model_filter is None or model_filter in filters)

    applied = []
    for raw in text.split("\n"):
        line = raw.strip(BLANKS)
        if line.startswith("["):
            close = line.find("]")
            if close != -1:
                name = line[1:close].strip(BLANKS)
                if name == "all":
                    model_filter, other = None, False
                elif is_model_filter(name):
                    model_filter = name
                else:
                    other = True
                continue
        equals = line.find("=")
        if line.startswith("#") or equals == -1 or not match():
            continue
        applied.append((line[:equals].strip(BLANKS), line[equals + 1:].strip(BLANKS)))
    return applied, match()


def settings_in_force(text, model_name):
    """Every key and the value in force for it on the model: {key: value}."""
    return dict(_read_config(text, model_name)[0])


def end_applies(text, model_name):
    """Whether a line appended after the text applies on the model."""
    return _read_config(text, model_name)[1]


# --- what the firmware applies -------------------------------------------------

# The settings the lab applies and vcgencmd reports: bootclock's block.
SETTINGS = ("arm_freq", "core_freq", "gpu_freq", "sdram_freq", "over_voltage", "arm_control")

# overclocking, over_voltage: "The value should be in the range [-16,8]
# which equates to the range [0.95V,1.55V] ([0.8,1.4V] on Raspberry Pi 1)
# with 0.025V steps", its default "0 (1.35V, 1.2V on Raspberry Pi 1)";
# "Values above 6 are only allowed when force_turbo=1 is specified".
OVER_VOLTAGE_RANGE = (-16, 8)
OVER_VOLTAGE_WITHOUT_TURBO = 6
VOLTS_AT_ZERO = 1.35
VOLTS_AT_ZERO_PI1 = 1.2
VOLTS_STEP = 0.025


def parse_int(value):
    """A setting's value as the lab's firmware reads an integer: decimal,
    with an optional sign, or hexadecimal after 0x (arm_control=0x1). None
    when it is neither: the lab then ignores the line (lab's choice; the
    documentation does not say what the firmware does with a value it
    cannot read)."""
    if re.fullmatch(r"[+-]?[0-9]+", value):
        return int(value)
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", value):
        return int(value, 16)
    return None


@dataclasses.dataclass
class Applied:
    """What the firmware applied at a boot: VALUES {name: int} for every
    name of SETTINGS, and NOTES, one line for each setting that did not
    take effect as written (ignored, raised to the minimum, ...)."""

    values: dict
    notes: list


def applied_settings(text, model_name):
    """What the firmware applies from the config text it read (None: no
    file) on the model."""
    model = MODELS[model_name]
    requested = settings_in_force(text or "", model_name)
    values, notes = {}, []

    def wanted(name):
        if name not in requested:
            return None
        number = parse_int(requested[name])
        if number is None:
            notes.append(f"{name}={requested[name]}: not a number, ignored")
        return number

    def at_least(name, number, minimum, default):
        # Below the documented minimum, the lab's firmware runs the minimum
        # (lab's choice: the documentation gives the minimums in its table
        # of defaults, "arm_freq_min" and the like, "used for dynamic
        # frequency clocking", and does not say what a lower setting does).
        if number is None:
            return default
        if number < minimum:
            notes.append(f"{name}={number}: below the minimum {minimum} on {model_name}, raised to it")
            return minimum
        return number

    values["arm_freq"] = at_least("arm_freq", wanted("arm_freq"), model.arm[1], model.arm[0])
    # overclocking: gpu_freq "Sets core_freq, h264_freq, isp_freq, v3d_freq
    # and hevc_freq together"; the others are each an "individual override
    # of the gpu_freq setting", and so, in the lab, is core_freq (lab's
    # choice). gpu_freq's minimum is gpu_freq_min's row, its default the
    # core clock's.
    gpu = wanted("gpu_freq")
    values["gpu_freq"] = at_least("gpu_freq", gpu, model.gpu_min, model.core[0])
    core = wanted("core_freq")
    if core is None and gpu is not None:
        values["core_freq"] = at_least("core_freq", gpu, model.core[1], model.core[0])
    else:
        values["core_freq"] = at_least("core_freq", core, model.core[1], model.core[0])
    sdram = wanted("sdram_freq")
    if model.sdram is None:
        # overclocking: "The SDRAM frequency is not configurable on
        # Raspberry Pi 4 or later devices": the line is ignored; get_config
        # reports 0 for it (lab's choice).
        if sdram is not None:
            notes.append(f"sdram_freq={sdram}: not configurable on {model_name}, ignored")
        values["sdram_freq"] = 0
    else:
        values["sdram_freq"] = at_least("sdram_freq", sdram, model.sdram[1], model.sdram[0])
    over_voltage = wanted("over_voltage")
    if over_voltage is None:
        over_voltage = 0
    low, high = OVER_VOLTAGE_RANGE
    if settings_in_force(text or "", model_name).get("force_turbo") != "1":
        high = OVER_VOLTAGE_WITHOUT_TURBO
    if not low <= over_voltage <= high:
        # Outside the documented range the lab's firmware takes the nearest
        # end of it (lab's choice).
        kept = min(max(over_voltage, low), high)
        notes.append(f"over_voltage={over_voltage}: outside [{low},{high}], {kept} applied")
        over_voltage = kept
    values["over_voltage"] = over_voltage
    # arm_control is deprecated; the lab's firmware keeps its value as
    # written and does nothing with it (lab's choice: on a real board the
    # documented way to run one core is maxcpus=1 in cmdline.txt).
    arm_control = wanted("arm_control")
    values["arm_control"] = 0 if arm_control is None else arm_control
    return Applied(values, notes)


def core_volts(over_voltage, model_name):
    """The core voltage for over_voltage, on overclocking's scale. The lab's
    board runs at the limit over_voltage sets (lab's choice: the firmware
    "uses Adaptive Voltage Scaling (AVS) to determine the optimum CPU/GPU
    core voltage in the range defined by over_voltage and
    over_voltage_min", which QEMU cannot show). On the Pi 4 and later the
    documentation describes DVFS instead (frequency management: "If
    over_voltage is specified in config.txt then dynamic voltage scaling is
    disabled causing the system to revert to dvfs=2"); the lab uses the
    same scale there (lab's choice). The documentation names only the
    Raspberry Pi 1 for the lower scale; the lab's Zero takes the other one
    as written."""
    base = VOLTS_AT_ZERO_PI1 if MODELS[model_name].pi1_volts else VOLTS_AT_ZERO
    return base + VOLTS_STEP * over_voltage


# --- vcgencmd -----------------------------------------------------------------
# utilities, "vcgencmd": get_throttled "Returns the throttled state of the
# system. This is a bit pattern" (0x1 undervoltage detected, 0x2 Arm
# frequency capped, 0x4 currently throttled, 0x8 soft temperature limit
# active, 0x10000 to 0x80000 the same "has occurred"); measure_clock "returns
# the current frequency of the specified clock", which overclocking says
# "is displayed in Hertz"; measure_volts "Displays the current voltages used
# by the specific block"; get_config "Displays the value of the
# configuration setting specified". The documentation gives no output
# line; the lab prints the forms vcgencmd prints on boards, as public reports
# quote them: "throttled=0x50005", "frequency(48)=600000000",
# "volt=1.2000V", "arm_freq=600".


def vcgencmd_answers(applied, model_name, throttled=0):
    """{arguments: line} for the lab's vcgencmd stand-in: get_config of every
    name of SETTINGS, measure_clock arm and core, measure_volts core and
    get_throttled. The ARM runs at arm_freq (lab's choice: with the
    kernel's ondemand governor a real board's idle ARM runs at
    arm_freq_min, overclocking)."""
    model = MODELS[model_name]
    values = applied.values
    answers = {f"get_config {name}": f"{name}={values[name]}" for name in SETTINGS}
    answers["measure_clock arm"] = f"frequency({model.arm_clock_id})={values['arm_freq'] * 1000000}"
    answers["measure_clock core"] = f"frequency(1)={values['core_freq'] * 1000000}"
    answers["measure_volts core"] = f"volt={core_volts(values['over_voltage'], model_name):.4f}V"
    answers["get_throttled"] = f"throttled={throttled:#x}"
    return answers


def answers_text(answers):
    """The answers as the stand-in reads them: "ARGUMENTS<TAB>LINE" lines."""
    return "".join(f"{asked}\t{line}\n" for asked, line in answers.items())


# --- the reboot command -------------------------------------------------------
# bootflow, "Fail-safe OS updates (tryboot)": "To set the tryboot flag add
# tryboot after the partition number in the reboot command. Normally, the
# partition number defaults to zero but it must be specified if extra
# arguments are added" (sudo reboot '0 tryboot'). The argument reaches the
# firmware through the kernel's restart (LINUX_REBOOT_CMD_RESTART2), which
# the kernel prints on the console before the reset:
#   reboot: Restarting system with command '0 tryboot'
# (a restart without an argument prints "reboot: Restarting system").

RESTART_LINE = re.compile(r"reboot: Restarting system(?: with command '([^'\r\n]*)')?")


def restart_command(console):
    """The argument of the board's last restart as its console shows it: ""
    for a restart without one, None when the console shows no restart (a
    power-off, a reset, a hang, a pulled plug)."""
    found = None
    for match in RESTART_LINE.finditer(console):
        found = match.group(1) or ""
    return found


def sets_tryboot(command):
    """Whether a restart's argument sets the tryboot flag: a partition number
    first, then the word tryboot (bootflow, above). "tryboot" without the
    partition number sets nothing in the lab (lab's choice: the
    documentation says the number must be given)."""
    words = (command or "").split()
    return len(words) >= 2 and words[0].isdigit() and "tryboot" in words[1:]


# --- the power-on -------------------------------------------------------------
# bootflow: "The bootloader/firmware provide a one-shot flag which, if set, is
# cleared but causes tryboot.txt to be loaded instead of config.txt ... Since
# the flag is cleared before starting the firmware, a crash or reset will
# cause the original config.txt file to be loaded on the next reboot." The
# flag lives across a restart only: on older Pi 4Bs, which "have to reset
# the power supply (losing the tryboot state)", it is kept in the EEPROM
# instead; so a power-off, a pulled plug or a watchdog reset of a hung board
# leaves no flag in the lab.


def boot_file(tryboot):
    """The file the firmware reads at a power-on with or without the flag.
    A missing file is read as empty, every setting at its default (lab's
    choice: the documentation does not say what the firmware does without
    tryboot.txt under the flag)."""
    return "tryboot.txt" if tryboot else "config.txt"


# autoboot, "[tryboot] filter": "If tryboot is active
# (/proc/device-tree/chosen/bootloader/tryboot == 1)". The firmware puts the
# flag into the device tree it passes; the lab writes a 32-bit big-endian
# cell (fdtput -t u), 1 in a trial and 0 otherwise, which the board reads
# as 4 bytes (00 00 00 01). The lab's own node /chosen/bootclock-lab carries
# vcgencmd's answers to the stand-in.
LAB_NODE = "/chosen/bootclock-lab"


def dtb_edits(tryboot, answers, bootloader=True):
    """The fdtput runs that make the board's device tree for a boot:
    [arguments after "fdtput DTB"]. Without BOOTLOADER (a firmware without
    tryboot, below) no /chosen/bootloader node."""
    node = [["-c", "-p", "/chosen/bootloader"],
            ["-t", "u", "/chosen/bootloader", "tryboot", "1" if tryboot else "0"]] if bootloader else []
    return node + [["-c", "-p", LAB_NODE],
                   ["-t", "s", LAB_NODE, "vcgencmd", answers_text(answers)]]


def make_dtb(source, target, tryboot, answers, bootloader=True):
    """A copy of the device tree SOURCE at TARGET with the boot's edits."""
    data = pathlib.Path(source).read_bytes()
    pathlib.Path(target).write_bytes(data)
    # Room for the edits: fdtput grows the blob as needed.
    for edit in dtb_edits(tryboot, answers, bootloader):
        subprocess.run(["fdtput", str(target), *edit], check=True, capture_output=True, text=True)


# --- a firmware without tryboot -------------------------------------------------
# bootflow: "All Raspberry Pi models support tryboot" with current firmware,
# the Pi 3 and earlier since the firmware of December 2020; the reboot
# argument reaches the firmware through the kernel's Raspberry Pi firmware
# driver. A board whose firmware or kernel lacks it (marked with the file
# NO_TRYBOOT in its directory, fleet_board.py) boots config.txt after every
# restart, and its device tree has no /chosen/bootloader node (lab's
# choice: the node is the firmware's; the documentation names no firmware
# that writes it without tryboot).
NO_TRYBOOT = "no-tryboot"


# --- a board that cannot take some settings ------------------------------------


def parse_lines(text):
    """key=value lines (blank lines and # comments skipped): {key: value}."""
    found = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, _, value = line.partition("=")
            found[key.strip()] = value.strip()
    return found


def hangs(mark, requested):
    """Whether a board marked with MARK ({key: value}: the settings it cannot
    take) hangs with the settings the file it read sets (REQUESTED, the
    values in force as written, before any minimum): when every marked
    setting is set to that value. An empty mark hangs at every boot."""
    return all(requested.get(key) == value for key, value in mark.items())


# --- the watchdog -------------------------------------------------------------
# systemd-system.conf(5): RuntimeWatchdogSec= in [Manager] of
# /etc/systemd/system.conf or of a drop-in *.conf in system.conf.d
# directories (/etc, /run, /usr/local/lib, /usr/lib), read in the order of
# their file names, a name in /etc hiding the same name further down; the
# last assignment wins. "off" or 0 turns the watchdog off; a time span sets
# its timeout. QEMU's BCM2835 watchdog does not count down (arming it
# resets the emulated board at once), so the lab's boards never arm it
# (systemd.watchdog_device= on their kernel command line names no device)
# and the host plays it: a hung board whose systemd would have armed the
# watchdog is reset after the timeout.

CONF_DIRS = ("/etc/systemd/system.conf.d", "/run/systemd/system.conf.d", "/usr/local/lib/systemd/system.conf.d",
             "/usr/lib/systemd/system.conf.d")
# The drop-in the role writes to turn the watchdog on.
ROLE_DROP_IN = "/etc/systemd/system.conf.d/bootclock-watchdog.conf"

_UNITS = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "s": 1, "sec": 1, "second": 1, "seconds": 1,
          "m": 60, "min": 60, "minute": 60, "minutes": 60, "h": 3600, "hr": 3600, "hour": 3600, "hours": 3600,
          "d": 86400, "day": 86400, "days": 86400, "w": 604800, "week": 604800, "weeks": 604800}
# "default" leaves the hardware's own timeout: the BCM2835's longest, about
# 15 s (lab's choice).
DEFAULT_WATCHDOG_SECONDS = 15.0


def parse_timespan(text):
    """A systemd time span in seconds (systemd.time(7): "2min 30s", "15",
    "500ms"); None when it is not one."""
    text = text.strip()
    if not text:
        return None
    total = 0.0
    for number, unit in re.findall(r"\s*([0-9]+(?:\.[0-9]+)?)\s*([a-z]*)", text):
        if unit and unit not in _UNITS:
            return None
        total += float(number) * (_UNITS[unit] if unit else 1)
    if re.sub(r"\s*[0-9]+(?:\.[0-9]+)?\s*[a-z]*", "", text):
        return None
    return total


def watchdog_seconds(value):
    """RuntimeWatchdogSec='s value: the timeout in seconds, None for off
    (also "infinity", and what the lab cannot read)."""
    value = value.strip()
    if value in ("off", "infinity", ""):
        return None
    if value == "default":
        return DEFAULT_WATCHDOG_SECONDS
    seconds = parse_timespan(value)
    return seconds if seconds else None


def runtime_watchdog(files):
    """The watchdog timeout systemd would arm from its configuration FILES
    ({path on the board: text}), None when off."""
    drop_ins = {}
    for directory in reversed(CONF_DIRS):
        for path in files:
            parent, _, name = path.rpartition("/")
            if parent == directory and name.endswith(".conf"):
                drop_ins[name] = path
    ordered = ["/etc/systemd/system.conf"] + [drop_ins[name] for name in sorted(drop_ins)]
    value = None
    for path in ordered:
        if path not in files:
            continue
        section = None
        for line in files[path].splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif section == "Manager" and line.startswith("RuntimeWatchdogSec="):
                value = line.partition("=")[2]
    return None if value is None else watchdog_seconds(value)


# --- the card -----------------------------------------------------------------


class CardError(Exception):
    """The card cannot be read as the lab needs it."""


class Card:
    """A board's SD card IMAGE: the FAT boot partition from byte BOOT and the
    ext4 root partition from byte ROOT, read with mtools and debugfs (this
    machine's kernel mounts neither), never written."""

    def __init__(self, image, boot, root):
        self.image, self.boot, self.root = str(image), boot, root

    def boot_file(self, name):
        """The text of a file of the boot partition's top directory, None when
        there is none. FAT names match whatever their case, as mtools and
        the firmware read them."""
        run = subprocess.run(["mtype", "-i", f"{self.image}@@{self.boot}", f"::{name}"], capture_output=True)
        if run.returncode == 0:
            return run.stdout.decode("utf-8", "surrogateescape")
        if b"not found" in run.stderr:
            return None
        raise CardError(f"cannot read {name} from the boot partition of {self.image}: "
                        f"{run.stderr.decode(errors='replace').strip()}")

    def _debugfs(self, request):
        run = subprocess.run(["debugfs", "-R", request, f"{self.image}?offset={self.root}"], capture_output=True)
        if run.returncode != 0:
            raise CardError(f"debugfs '{request}' on the root partition of {self.image}: "
                            f"{run.stderr.decode(errors='replace').strip()}")
        return run.stdout.decode("utf-8", "surrogateescape"), run.stderr.decode(errors="replace")

    def root_names(self, directory):
        """The names of the regular files in a directory of the root
        partition (none when it is missing). The root is read as the card
        holds it, its journal not replayed: after a clean shutdown, which
        every reboot and power-off of the lab's boards is, that is what the
        board mounts."""
        out, err = self._debugfs(f"ls -p {directory}")
        if "not found" in err:
            return []
        names = []
        for line in out.splitlines():
            fields = line.split("/")
            # /inode/mode/uid/gid/name/size/
            if len(fields) >= 7 and fields[2].startswith("10"):
                names.append(fields[5])
        return names

    def root_file(self, path):
        """The text of a file of the root partition, None when there is none."""
        out, err = self._debugfs(f"cat {path}")
        if "not found" in err:
            return None
        return out

    def systemd_configuration(self):
        """{path: text} of systemd's manager configuration on the card."""
        files = {}
        text = self.root_file("/etc/systemd/system.conf")
        if text is not None:
            files["/etc/systemd/system.conf"] = text
        for directory in CONF_DIRS:
            if directory.startswith("/run/"):
                continue  # a tmpfs on the board, empty at boot
            for name in self.root_names(directory):
                if name.endswith(".conf"):
                    text = self.root_file(f"{directory}/{name}")
                    if text is not None:
                        files[f"{directory}/{name}"] = text
        return files


# --- one power-on -------------------------------------------------------------


@dataclasses.dataclass
class PowerOn:
    """What the lab's firmware did at one power-on of a board: the flag it
    found (and cleared), the file it read and its text (None: missing), the
    settings of SETTINGS as that text sets them ({name: value as written}),
    what it applied, vcgencmd's answers, whether the board hangs and, then, the
    watchdog's timeout (None: off, the board stays hung)."""

    tryboot: bool
    file: str
    text: object
    requested: dict
    applied: Applied
    answers: dict
    hangs: bool
    watchdog: object

    def record(self):
        """The power-on as the lab keeps it in the board's directory
        (firmware.N, JSON)."""
        return {"tryboot": self.tryboot, "file": self.file, "file_missing": self.text is None,
                "requested": self.requested, "applied": self.applied.values, "notes": self.applied.notes,
                "vcgencmd": self.answers, "hangs": self.hangs, "watchdog_seconds": self.watchdog}


def power_on(card, model_name, tryboot, hang_mark=None, throttled=0):
    """The firmware's part of a power-on: CARD (a Card), the board's model,
    the one-shot flag as the last restart left it, the board's HANG_MARK
    ({key: value}, None: not marked) and the throttled bits its
    get_throttled shows."""
    name = boot_file(tryboot)
    text = card.boot_file(name)
    applied = applied_settings(text, model_name)
    requested = settings_in_force(text or "", model_name)
    hung = hang_mark is not None and hangs(hang_mark, requested)
    watchdog = runtime_watchdog(card.systemd_configuration()) if hung else None
    # The settings of SETTINGS as the file sets them, before any minimum.
    asked = {key: requested[key] for key in SETTINGS if key in requested}
    return PowerOn(tryboot, name, text, asked, applied, vcgencmd_answers(applied, model_name, throttled), hung,
                   watchdog)


def main(argv):
    """firmware.py settings MODEL FILE: what the lab's firmware applies from
    FILE on MODEL, as JSON (for a look by hand)."""
    if len(argv) == 3 and argv[0] == "settings" and argv[1] in MODELS:
        text = pathlib.Path(argv[2]).read_text(errors="surrogateescape")
        applied = applied_settings(text, argv[1])
        print(json.dumps({"applied": applied.values, "notes": applied.notes,
                          "vcgencmd": vcgencmd_answers(applied, argv[1])}, indent=2))
        return 0
    print(main.__doc__, file=__import__("sys").stderr)
    return 2


if __name__ == "__main__":
    import sys

    sys.exit(main(sys.argv[1:]))
