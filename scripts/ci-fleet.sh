#!/usr/bin/env bash
# ci-fleet.sh [--roots-only] [--date YYYY-MM-DD]: the Ansible role bootclock
# proven on emulated Raspberry Pi boards reached over SSH (the fleet proof,
# tests/fleet/proof/proof.py, run with pytest), as .ci/run does: one proof
# a day, over one board, chosen by the date (default today, UTC;
# scripts/lab picks). The three controllers (Ansible core
# 2.14, this Debian 12 machine's ansible; 2.19, Debian 13's ansible-core;
# 2.22, Debian unstable's) take turns day by day, and each goes through the
# boards (Pi 3, Pi 2, Zero) and their Debian releases (Debian 12 with kernel
# 6.1, Debian 13 with kernel 6.12), so that any fifteen days run every cell
# of the matrix; after the proof's steps, a good trial boot on the same
# board (tests/fleet/proof/trial.py's trial1). Then the rollout (the proof's
# step 7) with the day's controller over a Pi 3 and a Pi 2 on Debian 12: the
# Pi 3, the first batch, does not come back from its reboot, and the
# rollout must stop there; and a trial's fallback (trial2): the Pi 3 cannot
# take its new settings, its trial hangs, the lab's watchdog brings it back
# on its old ones, and the rollout stops before the Pi 2.
# scripts/fleet-long.sh runs the whole matrix at once.
#
# Runs the packages in build/packages, which scripts/ci-packages.sh leaves
# behind; a missing one is built first (package-arm64 / -armhf / -armel, and
# the collection's preset package-collection when the example playbook names
# the collection). The boards' Debian roots and the tools roots of Debian 13
# and unstable (tests/toolroot; the controllers 2.19 and 2.22, and what
# scripts/ci-sanity.sh and the lint take) are built with mmdebstrap (all
# that the day needs at once, before the proofs)
# and cached in /var/cache/bootclock-boards (BOOTCLOCK_BOARDS_CACHE); each
# proof's files go to build/fleet/CONTROLLER-RELEASE (with pytest's JUnit
# report, junit.xml). Prints what the date picked, the proof's steps as
# pytest reports them (each step's result, its checks' ok/FAIL lines, the
# summary line), then each playbook run's counts per cell. (.ci/run runs the
# power cuts inside role runs, scripts/fleet-cuts.sh --ci, after the board
# lab, beside this script.)
# With --roots-only it only installs what it needs and builds the day's
# roots (.ci/run does that in the background from its start).
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/need-packages.sh): QEMU, qemu-user-static, mmdebstrap and
# arch-test for the roots, ansible, pytest for the lab's own tests, the FAT
# and ext4 tools, and what building a missing package takes. The boards' own
# packages and the tools roots' come from the Debian mirror.
# Exit status: 0 when the proof and the rollout passed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--roots-only] [--date YYYY-MM-DD]"
date_args=()
roots_only=false
while (($# > 0)); do
    case $1 in
    --roots-only) roots_only=true; shift ;;
    --date) [[ $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
        date_args=("$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done

scripts/need-packages.sh cmake make g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabi \
    dpkg-dev git qemu-system-arm qemu-user-static mmdebstrap arch-test ansible dosfstools \
    mtools fdisk e2fsprogs device-tree-compiler cpio kmod xz-utils openssh-client util-linux mount apt \
    python3 python3-pytest

# The lab's own tests and the packages the proof installs; a --roots-only
# run needs neither.
if ! $roots_only; then
    printf '\n=== the fleet lab'"'"'s own tests (pytest)\n'
    # Debian's python3, which python3-pytest serves, whatever else PATH holds.
    # The proof itself (tests/fleet/proof/proof.py) is not among the files
    # pytest collects from the directory. This is the only run of these tests
    # (scripts/lab run fleet.selftest is the same): test_firmware.py checks
    # the lab's firmware against the view that the default suite builds in
    # build/default, which .ci/run has run before.
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/fleet

    version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
    for arch in arm64 armhf armel; do
        if [[ ! -f build/packages/bootclock_${version}_$arch.deb ]]; then
            printf '\n=== Debian package for %s (missing)\n' "$arch"
            cmake --workflow --preset "package-$arch"
        fi
    done
    if grep -q 'bootclock\.rpi\.bootclock' ansible/playbook.yml &&
        ! compgen -G 'build/packages/bootclock-rpi-*.tar.gz' >/dev/null; then
        printf '\n=== the collection bootclock.rpi (missing)\n'
        cmake --workflow --preset package-collection
    fi
fi

date=${date_args[0]:-$(date -u +%F)}
mapfile -t proofs < <(scripts/lab picks --day "$date" fleet | sed -n 's/^fleet //p')
((${#proofs[@]} > 0)) || { echo "no fleet proof picked for $date" >&2; exit 1; }
printf '\n=== the fleet proofs of %s (controller, Debian release of the boards, boards)\n' "$date"
for proof in "${proofs[@]}"; do
    read -r controller release boards <<<"$proof"
    printf '    Ansible core %s, boards running Debian %s: %s\n' "$controller" "$release" "$boards"
done

# The roots of the day, all at once: on a fresh machine each takes minutes
# under qemu-user, and the board's and the tools' build side by side better
# than one after the other.
printf '\n=== the roots of the boards and the tools of Debian 13 and unstable\n'
started=$SECONDS
mkdir -p build/fleet
pids=()
for proof in "${proofs[@]}"; do
    read -r _ release boards <<<"$proof"
    for board in ${boards//,/ }; do
        tests/fleet/build-root.sh "$board" "$release" >/dev/null 2>"build/fleet/root-$board-$release.log" &
        pids+=($!)
    done
done
# The rollout's boards, where the day's proofs do not build them.
for board in pi3 pi2; do
    if ! printf '%s\n' "${proofs[@]}" | grep -q -E "^[^ ]+ bookworm .*\b$board\b"; then
        tests/fleet/build-root.sh "$board" bookworm >/dev/null 2>"build/fleet/root-$board-bookworm.log" &
        pids+=($!)
    fi
done
for tools in trixie sid; do
    tests/toolroot/build-root.sh "$tools" >/dev/null 2>"build/fleet/root-$tools-tools.log" &
    pids+=($!)
done
roots_ok=true
for pid in "${pids[@]}"; do wait "$pid" || roots_ok=false; done
grep -h -E 'cached|built in|failed' build/fleet/root-*.log || true
echo "roots: $((SECONDS - started)) s"
$roots_ok || { echo "a root failed to build (logs: build/fleet/root-*.log)"; exit 1; }
$roots_only && exit 0

# Each proof of the day has its own work directory and loopback ports; its
# output is kept in build/fleet/CONTROLLER-RELEASE.out and printed when it is
# done.
status=0
works=()
pids=()
port=22230
started=$SECONDS
for proof in "${proofs[@]}"; do
    read -r controller release boards <<<"$proof"
    work=build/fleet/$controller-$release
    works+=("$work")
    # The proof's steps, then a good trial (the trial steps' first) on the
    # same board.
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -v -rA \
        tests/fleet/proof/proof.py tests/fleet/proof/trial.py -k 'step or trial1' \
        --controller "$controller" --release "$release" --boards "$boards" \
        --work "$work" --port "$port" --junitxml "$work/junit.xml" >"$work.out" 2>&1 &
    pids+=($!)
    port=$((port + 100))
done
for i in "${!pids[@]}"; do
    proof_status=0
    wait "${pids[i]}" || proof_status=$?
    read -r controller release boards <<<"${proofs[i]}"
    printf '\n=== the Ansible role with Ansible core %s on boards running Debian %s (%s): status %d\n' \
        "$controller" "$release" "$boards" "$proof_status"
    cat "${works[i]}.out"
    ((proof_status == 0)) || status=1
done
echo "proofs: $((SECONDS - started)) s"

# The rollout with the controller of the day's proof, then the
# fallback of a trial that hangs (the trial steps' second): the Pi 3, the
# first batch, cannot take its new settings, its watchdog brings it back on
# its old ones, and the rollout stops before the Pi 2.
read -r _ controller _ < <(scripts/lab picks --day "$date" rollout)
work=build/fleet/rollout-$controller
works+=("$work")
printf '\n=== the rollout and a trial'"'"'s fallback with Ansible core %s on boards running Debian 12 (pi3,pi2)\n' \
    "$controller"
started=$SECONDS
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -v -rA \
    tests/fleet/proof/proof.py tests/fleet/proof/trial.py -k 'step0 or step7 or trial2' \
    --controller "$controller" --release bookworm \
    --boards pi3,pi2 --work "$work" --port "$port" --junitxml "$work/junit.xml" || status=1
echo "rollout: $((SECONDS - started)) s"

printf '\n=== each playbook run'"'"'s counts per cell\n'
python3 tests/fleet/fleetlab.py recaps "${works[@]}"
exit "$status"
