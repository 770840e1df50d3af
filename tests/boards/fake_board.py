#!/usr/bin/python3
"""fake_board.py: a stand-in for QEMU in the protocol's tests (test_lab.py).

Called with the QEMU arguments lab.Board gives, it opens the console's
pipes (-serial pipe:PATH) as QEMU does, or the console's file (-serial
file:PATH, the fleet lab's boards: no input), and plays a script: the JSON file
named by FAKE_BOARD_SCRIPT holds one list of steps per boot (the Nth start
of the fake plays the Nth list; the count is kept beside the script):
  ["say", LINE]          LINE on the console, with a carriage return
  ["expect", LINE]       read a line from the console's input; on another
                         line, "@@fail ..." and power off
  ["poll_card", LINE]    wait until the card's sector 2049 begins with LINE
  ["sleep", SECONDS]
  ["hang"]               never go on (the host pulls the plug)
  ["quit"]               power off at once, without opening the console
The arguments go to FAKE_BOARD_SCRIPT.args.N, a copy of the initramfs to
FAKE_BOARD_SCRIPT.initrd.N. At the end of its list the fake powers off.
"""

import json
import os
import shutil
import sys
import time


def main():
    script = os.environ["FAKE_BOARD_SCRIPT"]
    counter = script + ".boots"
    boot = int(open(counter).read()) if os.path.exists(counter) else 0
    with open(counter, "w") as f:
        f.write(str(boot + 1))
    args = sys.argv[1:]
    with open(f"{script}.args.{boot}", "w") as f:
        json.dump(args, f)
    shutil.copy(args[args.index("-initrd") + 1], f"{script}.initrd.{boot}")
    drive = args[args.index("-drive") + 1]
    card = [part.split("=", 1)[1] for part in drive.split(",") if part.startswith(("file=", "file.filename="))][0]
    steps = json.load(open(script))[boot]
    if steps and steps[0] == ["quit"]:
        return 0
    chardev = [a for a in args if a.startswith(("pipe:", "file:"))][0]
    if chardev.startswith("file:"):
        out, console = open(chardev[len("file:"):], "ab", buffering=0), None
    else:
        pipe = chardev[len("pipe:"):]
        out = open(pipe + ".out", "wb", buffering=0)
        console = open(pipe + ".in", "rb", buffering=0)
    for step in steps:
        if step[0] == "say":
            out.write(step[1].encode() + b"\r\n")
        elif step[0] == "expect":
            line = console.readline().decode().rstrip("\n")
            if line != step[1]:
                out.write(f"@@fail host answered '{line}'\r\n".encode())
                return 0
        elif step[0] == "poll_card":
            want = step[1].encode() + b"\n"
            while True:
                with open(card, "rb") as f:
                    f.seek(2049 * 512)
                    if f.read(512).startswith(want):
                        break
                time.sleep(0.02)
        elif step[0] == "sleep":
            time.sleep(step[1])
        elif step[0] == "hang":
            while True:
                time.sleep(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
