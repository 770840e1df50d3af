# -*- coding: utf-8 -*-
# Copyright: (c) 2027, bootclock maintainers
# MIT License (see LICENSE in the collection's root)

"""The stand-ins' side of the unit tests' board (conftest.py): they find the
board through BOOTCLOCK_UNIT_BOARD and do what its behaviour.json says."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

# The board's boot id, and that of an earlier boot.
BOOT_ID = "5b3a2c4e-0d7f-4c1e-9a58-2f7c1c0e9b11"
OTHER_BOOT_ID = "0f1e2d3c-4b5a-4968-8776-655443322110"


def board_dir():
    return os.environ["BOOTCLOCK_UNIT_BOARD"]


def behaviour():
    with open(os.path.join(board_dir(), "behaviour.json"), encoding="utf-8") as how:
        return json.load(how)


def log(name, args):
    with open(os.path.join(board_dir(), "log"), "a", encoding="utf-8") as out:
        out.write(" ".join([name] + args) + "\n")


def set_mount(state):
    """Rewrites the board's mount table with the boot directory mounted so."""
    how = behaviour()
    with open(os.path.join(board_dir(), "mountinfo"), "w", encoding="utf-8") as mounts:
        mounts.write(mountinfo(how["boot"], state))


def mountinfo(boot, state):
    if state == "none":
        return "22 1 0:21 / / rw,relatime - tmpfs root rw\n"
    escaped = boot.replace("\\", "\\134").replace(" ", "\\040")
    return ("22 1 0:21 / / rw,relatime - tmpfs root rw\n"
            "36 22 179:1 / %s %s,relatime - vfat /dev/mmcblk0p1 rw,fmask=0022\n" % (escaped, state))


def state_of(text):
    """A stand-in for the planner's state of a text."""
    lines = text.split("\n")
    stamp = None
    for index, line in enumerate(lines[:-1]):
        if line == "#UC8776832" and lines[index + 1][1:].isdigit() and lines[index + 2:index + 3] != ["mm_update=3"]:
            stamp = lines[index + 1][1:]
    profile = "extreme" if "mm_update=2" in text else "standard" if "mm_update=1" in text else "none"
    return {"profile": profile, "singlecore": "arm_control=0x1" in text, "lotto": "mm_update=3" in text,
            "timestamp": stamp, "lines": block_lines(lines)}


def block_lines(lines):
    """A stand-in for the planner's lines of the (last) settings block."""
    found = []
    for index, line in enumerate(lines):
        if line == "#UC8776832" and lines[index + 2:index + 3] != ["mm_update=3"]:
            found = []
            for inner in lines[index + 2:]:
                if inner.startswith("mm_update="):
                    break
                if inner and not inner.startswith("#"):
                    name, dummy, value = inner.partition("=")
                    found.append({"name": name, "value": value})
    return found


def firmware_lines(text):
    """A stand-in for the planner's lines the firmware reads: neither blank,
    nor comments, nor the state line."""
    lines = (line.strip(" \t") for line in text.split("\n"))
    return [line for line in lines if line and not line.startswith(("#", "mm_update="))]
