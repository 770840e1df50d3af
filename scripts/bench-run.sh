#!/usr/bin/env bash
# bench-run.sh: what a whole bootclock run costs on a simulated board.
#
#   sudo scripts/bench-run.sh [BOOTCLOCK_BINARY]      (default: build/default/bootclock)
#
# On a simulated board (tests/e2e/board.sh: a private mount namespace, a tmpfs
# boot partition at /boot/firmware already mounted read-write, a 2 KB
# config.txt without a settings block), hyperfine times, in the same call and
# in ten alternating rounds (so that a drift of the machine's speed hits both
# alike):
#   bootclock     "bootclock --extreme": the typical run, which makes exactly
#                 two mount executions (the listing and the read-only remount)
#   two mounts    those two executions alone: "mount >/dev/null" and
#                 "mount -o remount,ro /boot/firmware"
# Before every timed run the partition is remounted read-write and config.txt
# restored (not timed). hyperfine starts both through a shell and subtracts
# the shell's start-up. bootclock's own work is the difference of the two
# medians; the goal is that it stays below 20% of the two mounts.
#
# Then /usr/bin/time -v gives the peak memory (maximum resident set size) of
# one run on a 2 KB and on a 64 MB config.txt, once without a settings block
# (the block is added) and once with one (it is replaced). Goal: below three
# times the file's size plus 4 MB.
#
# Where perf is installed (apt-get install linux-perf), it also counts the CPU
# time and page faults of the bootclock process alone (perf stat --no-inherit)
# and of each of the two mount executions: the split of the wall time above.
#
# Needs root; installs hyperfine, GNU time and python3 when they are missing
# (scripts/need-packages.sh).
# BENCH_RUNS sets the timed runs per command (default 200, in 10 rounds).
set -euo pipefail

if [[ ${1-} == --inside ]]; then
    # -----------------------------------------------------------------------
    # Inside the board, as board.sh's launcher:
    #   --inside WORK RUNS BOOTCLOCK [switches]
    work=$2
    runs=$3
    bin=$4
    boot=/boot/firmware
    restore="mount -o remount,rw $boot && cp $work/config-2k $boot/config.txt"
    run=("$bin --extreme")
    mounts=("mount >/dev/null; mount -o remount,ro $boot")
    for round in 0 1 2 3 4 5 6 7 8 9; do
        if ((round % 2 == 0)); then
            order=(--command-name bootclock "${run[0]}" --command-name "two mounts" "${mounts[0]}")
        else
            order=(--command-name "two mounts" "${mounts[0]}" --command-name bootclock "${run[0]}")
        fi
        hyperfine --style basic --warmup 3 --runs $(((runs + 9) / 10)) \
            --prepare "$restore" --export-json "$work/timing-$round.json" "${order[@]}" \
            >>"$work/hyperfine.txt" 2>&1
    done

    # CPU time and page faults: bootclock's process alone, and each mount.
    if command -v perf >/dev/null; then
        for i in $(seq 20); do
            eval "$restore"
            perf stat --no-inherit -x, -e task-clock,page-faults -o "$work/perf-own-$i" \
                "$bin" --extreme
            mount -o remount,rw "$boot"
            perf stat -x, -e task-clock,page-faults -o "$work/perf-listing-$i" mount >/dev/null
            perf stat -x, -e task-clock,page-faults -o "$work/perf-remount-$i" \
                mount -o remount,ro "$boot"
        done
    fi

    # Peak memory: a partition large enough for twice the big file.
    mount -o remount,rw,size=512m "$boot"
    for input in 2k 2k-block 64m 64m-block; do
        mount -o remount,rw "$boot"
        cp "$work/config-$input" "$boot/config.txt"
        sync
        /usr/bin/time -v -o "$work/time-$input.txt" "$bin" --extreme
        cp "$boot/config.txt" "$work/after-$input"
    done
    exit 0
fi

# ---------------------------------------------------------------------------
# Outside: prepare the inputs, run the board, report.
cd "$(dirname "$0")/.."
bin=$(readlink -f "${1:-build/default/bootclock}")
[[ -x $bin ]] || {
    echo "bench-run.sh: no bootclock binary at $bin (build it: cmake --workflow --preset default)" >&2
    exit 2
}
[[ $EUID -eq 0 ]] || {
    echo "bench-run.sh: needs root for the simulated board (sudo $0)" >&2
    exit 2
}
scripts/need-packages.sh hyperfine time python3

work=$(mktemp -d /tmp/bootclock-bench.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
cp "$0" "$work/bench-run.sh"
fixture=tests/e2e/fixtures/config-rpios.txt
# The standard block a run appends (the labs' model of bootclock's text).
block=$(/usr/bin/python3 tests/model/bootclock_model.py block standard --timestamp 20261215080000 && printf x)
block=${block%x}
# 2 KB: the sample file, padded with comment lines.
cp "$fixture" "$work/config-2k"
while [[ $(stat -c %s "$work/config-2k") -lt 2048 ]]; do
    echo "# note: overlays for the sensor HAT are listed in /boot/firmware/overlays/README" >>"$work/config-2k"
done
truncate -s 2048 "$work/config-2k"
echo >>"$work/config-2k"
{ cat "$work/config-2k"; printf '%s' "$block"; } >"$work/config-2k-block"
# 64 MB: the sample file repeated.
python3 - "$fixture" "$work/config-64m" <<'EOF'
import sys
chunk = open(sys.argv[1], "rb").read() * 64
with open(sys.argv[2], "wb") as out:
    while out.tell() < 64 << 20:
        out.write(chunk)
EOF
{ cat "$work/config-64m"; printf '%s' "$block"; } >"$work/config-64m-block"

BOOTCLOCK_BIN=$bin tests/e2e/board.sh --out "$work/out" --mode rw \
    --model "Raspberry Pi 4 Model B Rev 1.4" --config "$work/config-2k" \
    --launcher "$work/bench-run.sh --inside $work ${BENCH_RUNS:-200}" -- --extreme
if [[ $(cat "$work/out/status") != 0 ]]; then
    echo "bench-run.sh: the run on the board failed:" >&2
    cat "$work/out/stderr" "$work/hyperfine.txt" >&2 || true
    exit 1
fi

python3 - "$work" <<'EOF'
import glob, json, os, statistics, sys
work = sys.argv[1]
times = {"bootclock": [], "two mounts": []}
for path in sorted(glob.glob(f"{work}/timing-*.json")):
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
run, mounts = times["bootclock"], times["two mounts"]
own = statistics.median(run) - statistics.median(mounts)
print("Whole run on a simulated board (hyperfine, 10 alternating rounds, shell start-up subtracted):")
for name, t in (("bootclock --extreme", run), ("its two mount executions", mounts)):
    q = statistics.quantiles(t, n=4)
    print(f"  {name:<26} median {statistics.median(t)*1e3:7.3f} ms  "
          f"quartiles {q[0]*1e3:7.3f} .. {q[2]*1e3:7.3f} ms  ({len(t)} runs)")
print(f"  bootclock's own work: {own*1e3:.3f} ms = {own / statistics.median(mounts) * 100:.1f}% "
      f"of the two mounts (goal: < 20%)")
perf = {}
for kind in ("own", "listing", "remount"):
    for path in glob.glob(f"{work}/perf-{kind}-*"):
        for line in open(path):
            fields = line.split(",")
            if len(fields) > 2 and fields[2] in ("task-clock", "page-faults"):
                perf.setdefault((kind, fields[2]), []).append(float(fields[0]))
if perf:
    print("CPU time and page faults (perf stat, median of 20):")
    for kind, name in (("own", "bootclock's own process"), ("listing", "mount (listing)"),
                       ("remount", "mount -o remount,ro")):
        cpu = statistics.median(perf[(kind, "task-clock")])
        faults = statistics.median(perf[(kind, "page-faults")])
        print(f"  {name:<26} {cpu:6.2f} ms CPU  {faults:5.0f} page faults")
    own = statistics.median(perf[("own", "task-clock")])
    two = statistics.median(perf[("listing", "task-clock")]) + statistics.median(perf[("remount", "task-clock")])
    print(f"  bootclock's own CPU time: {own / two * 100:.1f}% of the two mounts'")
print("Peak memory (/usr/bin/time -v, maximum resident set size):")
for name in ("2k", "2k-block", "64m", "64m-block"):
    size = os.path.getsize(f"{work}/config-{name}")
    rss = None
    status = None
    for line in open(f"{work}/time-{name}.txt"):
        if "Maximum resident set size" in line:
            rss = int(line.split(":")[1]) * 1024
        if "Exit status" in line:
            status = int(line.split(":")[1])
    limit = 3 * size + (4 << 20)
    kind = "block replaced" if name.endswith("block") else "block added"
    print(f"  config.txt {size:>9} bytes, {kind:<14}: {rss / 2**20:7.1f} MiB"
          f"  (goal < {limit / 2**20:.1f} MiB; exit {status})")
EOF
