#!/usr/bin/env bash
# fleet-long.sh [--boards pi3,pi2,pi0]: the whole matrix of the fleet lab:
# the Ansible role bootclock proven (tests/fleet/proof/proof.py and the
# trial boots, tests/fleet/proof/trial.py, in one pytest run) with each controller (Ansible core 2.14, this Debian 12 machine's
# ansible; 2.19, Debian 13's ansible-core; 2.22, Debian unstable's) over the
# boards (default the Pi 3, the Pi 2 and the Zero) running each Debian
# release (Debian 12 with kernel 6.1, Debian 13 with kernel 6.12): six
# proofs, one after another,
# each over all the boards at once that can run its release here
# (tests/fleet/fleetlab.py proofs: no Debian 13 Zero, whose armel packages
# the mirror here lacks).
# scripts/ci-fleet.sh runs one cell of this matrix a day with a good trial,
# and the rollout with a trial's fallback.
#
# Each proof is the labs' case fleet.proof.CONTROLLER.RELEASE (scripts/lab).
# Prints each proof's steps as pytest reports them (each step's result, its
# checks' ok/FAIL lines, the summary line), then each playbook run's counts
# and the verdict per cell (controller x release x board); each proof's
# files are left in build/fleet-long/CONTROLLER-RELEASE. About three hours
# on a 2-core machine without KVM. Needs root and what scripts/ci-fleet.sh
# installs; the packages (and the collection, when the playbook names it)
# in build/packages. Exit status: 0 when every proof passed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

boards=pi3,pi2,pi0
case ${1:-} in
"") ;;
--boards) [[ $# -eq 2 ]] || { echo "usage: $0 [--boards pi3,pi2,pi0]" >&2; exit 2; }
    boards=$2 ;;
*) echo "usage: $0 [--boards pi3,pi2,pi0]" >&2; exit 2 ;;
esac

# The controllers and releases of the matrix, in its order.
mapfile -t proofs < <(python3 tests/fleet/fleetlab.py proofs "$boards")
status=0
works=()
started_all=$SECONDS
for proof in "${proofs[@]}"; do
    read -r controller release boards <<<"$proof"
    printf '\n=== Ansible core %s, boards running Debian %s (%s)\n' "$controller" "$release" "$boards"
    work=build/fleet-long/$controller-$release
    works+=("$work")
    started=$SECONDS
    # The lab's case of this proof (over every board that can run its
    # release), on the boards asked for.
    scripts/lab run "fleet.proof.$controller.$release" -- --boards "$boards" || status=1
    echo "proof: $((SECONDS - started)) s"
done

printf '\n=== each playbook run'"'"'s counts per cell (%s s in all)\n' $((SECONDS - started_all))
python3 tests/fleet/fleetlab.py recaps "${works[@]}"
exit "$status"
