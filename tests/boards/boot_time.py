#!/usr/bin/python3
"""boot_time.py BOARD PACKAGE [--release bookworm|trixie] [--boots N] [--work DIR]:
how long an emulated board (boards.sh) takes to boot and run bootclock from
the Debian package PACKAGE once, N times (default 3) on a fresh card of the
lab (rpios-upgraded): for each boot, the seconds from starting QEMU to the
first line of the guest's /init, and to the end of QEMU after the run
("bootclock --extreme", which must exit 0) and a clean power-off.

Prints a line per boot and the fastest of each; writes times.tsv in the work
directory (default: a new one under /tmp). Exit status 0 when every boot ran
bootclock successfully, 1 otherwise, 77 (skipped) without root or QEMU. The
times depend on the host's load: compare boards measured on the same machine
one after the other. A benchmark, not a test: nothing here asserts a time.
"""

import argparse
import os
import sys
import tempfile

import lab
from lab import say


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("board")
    parser.add_argument("package")
    parser.add_argument("--release")
    parser.add_argument("--boots", type=int, default=3)
    parser.add_argument("--work")
    args = parser.parse_args()
    try:
        board_type = lab.BoardType.select(args.board, args.release)
    except ValueError as e:
        parser.error(str(e))
    reason = lab.requirement(board_type)
    if reason:
        say(f"skipped: {reason}")
        return 77
    if not os.path.isfile(args.package):
        sys.exit(f"no package {args.package}: build it first (scripts/ci-boards.sh does)")
    work = args.work or tempfile.mkdtemp(prefix=f"bootclock-boot-time-{board_type.tag}.", dir="/tmp")
    os.makedirs(work, exist_ok=True)
    work = os.path.realpath(work)
    board = lab.Board(board_type, lab.prepare(board_type), os.path.realpath(args.package), work)
    say(f"boot times of {board_type.name} ({board_type.model}, kernel {board_type.kernel_series}): {args.boots} boots; work in {work}")
    rows = []
    bad = 0
    try:
        for boot in range(1, args.boots + 1):
            lab.make_card("rpios-upgraded", os.path.join(work, "sd.img"), os.path.join(work, "card-files"))
            board.boot(f"boot-{boot}", "once run root --extreme\n")
            init = off = "-"
            if board.wait_for("@@init", 300):
                init = board.seconds()
                if board.wait_off(300):
                    off = board.seconds()
            else:
                board.kill()
            status = board.value("@@status run ")
            if status != "0" or off == "-":
                bad += 1
            rows.append((boot, init, off, status or "-"))
            say("\t".join(str(field) for field in rows[-1]))
    finally:
        board.kill()
    with open(os.path.join(work, "times.tsv"), "w") as f:
        f.write("boot\tinit_s\toff_s\tstatus\n")
        f.writelines("\t".join(str(field) for field in row) + "\n" for row in rows)

    def fastest(column):
        times = [float(row[column]) for row in rows if row[column] != "-"]
        return f"{min(times):.1f}" if times else "-"
    say(f"boot times of {board_type.name} (kernel {board_type.kernel_series}), fastest of {args.boots}: first /init {fastest(1)} s, "
        f"run to power-off {fastest(2)} s; {bad} bad boot(s)")
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
