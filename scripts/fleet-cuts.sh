#!/usr/bin/env bash
# fleet-cuts.sh [--cuts N] [--seed S] [--boards pi3,pi2,pi0] [--controller 2.14|2.19]
# fleet-cuts.sh --ci [--date YYYY-MM-DD]
#
# Power cuts inside runs of the Ansible role bootclock on the fleet lab's
# emulated boards (tests/fleet/proof/cuts.py, run with pytest): a board's
# plug pulled while the role installs the package, during its dry run,
# during bootclock's write or during the reboot; then the board is powered
# on again and the playbook rerun. Each cut passes when config.txt after the
# cut is one of the two whole texts (before the run, or the one it writes),
# the rerun succeeds with no step of a person's, the text is then the one
# the run writes, a third run changes nothing and the runs leave nothing in
# the board's temporary directories.
#
# Default: 40 cuts spread over the four phases and the three boards running
# Debian 12, seeded (a seed drawn and printed unless --seed), with Ansible
# core 2.14; several hours on a 2-core machine without KVM.
# With --ci: what .ci/run runs after the board lab, beside the day's fleet
# proof and rollout (scripts/ci-fleet.sh, which builds the roots): a few cuts
# (CI_CUTS, 2) seeded by the date (default today, UTC), on the day's board
# when it runs Debian 12, else on the Pi 2 running Debian 12, with the day's
# controller (tests/fleet/fleetlab.py day).
#
# Prints the cuts as pytest reports them (each cut's checks, ok/FAIL), then
# (pytest's summary) the table of phases and outcomes, kept in WORK/cuts.md with each
# cut's line and the phases' lengths (WORK: build/fleet-cuts, or
# build/fleet/cuts with --ci). Needs root and what scripts/ci-fleet.sh
# installs; the packages (and the collection) in build/packages.
# Exit status: 0 when every cut passed, 1 otherwise, 77 when the lab cannot
# run here.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--cuts N] [--seed S] [--boards LIST] [--controller 2.14|2.19] | --ci [--date YYYY-MM-DD]"
cuts=40 seed="" boards=pi3,pi2,pi0 controller=2.14 ci=false date=""
while (($# > 0)); do
    [[ $1 == --ci || $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
    case $1 in
    --cuts) cuts=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --boards) boards=$2; shift 2 ;;
    --controller) controller=$2; shift 2 ;;
    --date) date=$2; shift 2 ;;
    --ci) ci=true; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done

work=build/fleet-cuts
port=23630
if $ci; then
    date=${date:-$(date -u +%F)}
    cuts=${CI_CUTS:-2}
    seed=${date//-/}
    work=build/fleet/cuts
    read -r controller release boards < <(python3 tests/fleet/fleetlab.py day "$date" | head -n 1)
    if [[ $release != bookworm ]]; then
        boards=pi2
    fi
    boards=${boards%%,*}
    printf '\n=== power cuts of %s: %d on %s (Debian 12), Ansible core %s, seed %s\n' \
        "$date" "$cuts" "$boards" "$controller" "$seed"
fi

seed_args=()
[[ -z $seed ]] || seed_args=(--seed "$seed")
status=0
started=$SECONDS
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -v -rA \
    tests/fleet/proof/cuts.py --controller "$controller" --release bookworm --boards "$boards" \
    --cuts "$cuts" "${seed_args[@]}" --work "$work" --port "$port" --junitxml "$work/junit.xml" || status=$?
printf '\n=== power cuts: %d s, exit status %d; the table above is in %s/cuts.md\n' \
    $((SECONDS - started)) "$status" "$work"
exit "$status"
