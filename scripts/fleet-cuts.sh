#!/usr/bin/env bash
# fleet-cuts.sh [--cuts N] [--seed S] [--boards pi3,pi2,pi0] [--controller 2.14|2.19|2.22] [--lanes N]
# fleet-cuts.sh --ci [--date YYYY-MM-DD]
#
# Power cuts inside runs of the Ansible role bootclock on the fleet lab's
# emulated boards (tests/fleet/proof/cuts.py, run with pytest): a board's
# plug pulled while the role installs the package, while dpkg runs inside
# the install, during bootclock's write or during an ordinary reboot, or in a
# run with a trial boot: during the write of tryboot.txt, the trial reboot
# and boot, the commit or the removal of tryboot.txt; then the board is
# powered on again and the playbook rerun. Each cut passes when config.txt
# after the cut is one of the two whole texts (before the run, or the one it
# writes), tryboot.txt absent or whole after a trial's cut,
# the rerun succeeds with no step of a person's, the text is then the one
# the run writes, a third run changes nothing and the runs leave nothing in
# the board's temporary directories.
#
# Default: 40 cuts spread over the eight phases and the three boards running
# Debian 12, seeded (a seed drawn and printed unless --seed), with Ansible
# core 2.14, in two lanes side by side (--lanes: labs of their own, each
# with its share of the schedule, its own emulated boards, work directory
# WORK/laneI and ports; one emulated board on at a time in each); about two
# hours on a 2-core machine without KVM.
# With --ci: what .ci/run runs after the board lab, beside the day's fleet
# proof and rollout (scripts/ci-fleet.sh, which builds the roots): a few cuts
# (CI_CUTS, 2) seeded by the date (default today, UTC), on the day's board
# when it runs Debian 12, else on the Pi 2 running Debian 12, with the day's
# controller (scripts/lab picks).
#
# Prints the cuts as pytest reports them (each cut's checks, ok/FAIL; with
# lanes, each lane's output once the lanes are done, kept in
# WORK/laneI.log), then the table of phases and outcomes, kept in
# WORK/cuts.md with each cut's line and the phases' lengths (WORK:
# build/fleet-cuts, or build/fleet/cuts with --ci). Needs root and what scripts/ci-fleet.sh
# installs; the packages (and the collection) in build/packages.
# Exit status: 0 when every cut passed, 1 otherwise, 77 when the lab cannot
# run here.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--cuts N] [--seed S] [--boards LIST] [--controller 2.14|2.19|2.22] [--lanes N] | --ci [--date YYYY-MM-DD]"
cuts=40 seed="" boards=pi3,pi2,pi0 controller=2.14 ci=false date="" lanes=2
while (($# > 0)); do
    [[ $1 == --ci || $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
    case $1 in
    --cuts) cuts=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --boards) boards=$2; shift 2 ;;
    --controller) controller=$2; shift 2 ;;
    --lanes) lanes=$2; shift 2 ;;
    --date) date=$2; shift 2 ;;
    --ci) ci=true; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done

work=build/fleet-cuts
port=23630
if $ci; then
    date=${date:-$(date -u +%F)}
    work=build/fleet/cuts
    ci_cuts=""
    read -r _ boards controller seed ci_cuts < <(scripts/lab picks --day "$date" cuts) || true
    [[ -n $ci_cuts ]] || { echo "no power cuts picked for $date" >&2; exit 1; }
    cuts=${CI_CUTS:-$ci_cuts}
    lanes=1
    printf '\n=== power cuts of %s: %d on %s (Debian 12), Ansible core %s, seed %s\n' \
        "$date" "$cuts" "$boards" "$controller" "$seed"
fi

[[ $lanes =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
# The lanes share one schedule: one seed for all.
[[ -n $seed ]] || seed=$(((RANDOM * 32768 + RANDOM) % 1000000))

# cuts LANE WORK PORT: the pytest of one lane.
cuts() {
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -v -rA \
        tests/fleet/proof/cuts.py --controller "$controller" --release bookworm --boards "$boards" \
        --cuts "$cuts" --seed "$seed" --lane "$1/$lanes" --work "$2" --port "$3" --junitxml "$2/junit.xml"
}

status=0
started=$SECONDS
if ((lanes == 1)); then
    cuts 1 "$work" "$port" || status=$?
else
    printf '=== %d power cuts, seed %s, in %d lanes side by side; their output once they are done\n' \
        "$cuts" "$seed" "$lanes"
    mkdir -p "$work"
    pids=()
    for ((lane = 1; lane <= lanes; lane++)); do
        cuts "$lane" "$work/lane$lane" $((port + 100 * (lane - 1))) >"$work/lane$lane.log" 2>&1 &
        pids+=("$!")
    done
    for ((lane = 1; lane <= lanes; lane++)); do
        lane_status=0
        wait "${pids[lane - 1]}" || lane_status=$?
        printf '\n=== lane %d of %d: exit status %d\n' "$lane" "$lanes" "$lane_status"
        cat "$work/lane$lane.log"
        # A lane that could not run here (77) makes the whole 77 only
        # when every lane is so.
        if ((lane_status == 77 && (lane == 1 || status == 77))); then
            status=77
        elif ((lane_status != 0)); then
            status=1
        fi
    done
    jsons=()
    for ((lane = 1; lane <= lanes; lane++)); do
        [[ ! -f $work/lane$lane/cuts.json ]] || jsons+=("$work/lane$lane/cuts.json")
    done
    if ((${#jsons[@]} > 0)); then
        printf '\n=== the lanes as one\n'
        /usr/bin/python3 tests/fleet/cuts_lab.py merge "${jsons[@]}" >"$work/cuts.md" || status=1
        cat "$work/cuts.md"
    fi
fi
printf '\n=== power cuts: %d s, exit status %d; the table above is in %s/cuts.md\n' \
    $((SECONDS - started)) "$status" "$work"
exit "$status"
