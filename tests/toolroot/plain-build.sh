#!/usr/bin/env bash
# plain-build.sh: the plain build, `cmake -B build && cmake --build build`,
# of this repository's HEAD on Debian 12 machines:
#   bookworm-plain  nothing but build-essential and cmake: the configure
#                   says that the tests and the benchmarks which need a
#                   library are left out, and the build makes bootclock and
#                   bootclock-plan; -DBOOTCLOCK_BUILD_TESTS=ON and
#                   -DBOOTCLOCK_BUILD_BENCH=ON stop the configure, naming
#                   what is missing;
#   bookworm-libs   with GoogleTest, Google Benchmark and pytest as well:
#                   nothing is left out, the build makes the unit and
#                   end-to-end test binaries and the benchmarks, and the
#                   unit tests pass.
# The roots are tests/toolroot/build-root.sh's, cached like the others. The
# commit is cloned into a directory under /tmp (which the roots see), so the
# build never touches this tree. Needs root, mmdebstrap and the Debian
# mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [[ $EUID -ne 0 ]]; then
    echo "plain-build.sh: needs root: the Debian 12 roots are built with mmdebstrap and entered with chroot." >&2
    exit 1
fi
commit=$(git -C "$repo" rev-parse HEAD)
work=$(mktemp -d /tmp/bootclock-plain.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0

# in_root ROOT LOG COMMAND: COMMAND in a fresh clone of the commit, in ROOT;
# its output in LOG. Returns COMMAND's status.
in_root() {
    local root=$1 log=$2 command=$3 tree
    tree=$(mktemp -d "$work/tree.XXXXXX")
    git clone --quiet "$repo" "$tree"
    git -C "$tree" checkout --quiet --detach "$commit"
    (cd "$tree" && "$here/run.sh" "$root" /bin/sh -c "$command") >"$log" 2>&1
}

check() { # WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "  ok: $what"
    else
        echo "  FAIL: $what"
        failed=1
    fi
}

plain='cmake -B build && cmake --build build -j 4'
echo "plain-build.sh: commit $commit"

for root in bookworm-plain bookworm-libs; do
    "$here/build-root.sh" "$root" >/dev/null
done

echo "bookworm-plain (build-essential, cmake): $plain"
log=$work/plain.log
status=0
in_root bookworm-plain "$log" "$plain && ls build" || status=$?
check "the plain build succeeds (status $status)" test "$status" -eq 0
for binary in bootclock bootclock-plan; do
    check "it builds $binary" grep -qx "$binary" "$log"
done
check "it says the unit and end-to-end tests are left out" \
    grep -q 'Unit and end-to-end tests: left out, GoogleTest not found' "$log"
check "it says the benchmarks are left out" \
    grep -q 'Benchmarks: left out, Google Benchmark not found' "$log"
check "it says the fault matrix and the model tests are left out" \
    grep -q 'Fault matrix and model tests: left out, Python 3 not found' "$log"
grep -- '-- .*left out' "$log" | sed 's/^/    /'
for option in BOOTCLOCK_BUILD_TESTS:GTest BOOTCLOCK_BUILD_BENCH:benchmark; do
    status=0
    in_root bookworm-plain "$work/required.log" "cmake -B build -D${option%%:*}=ON" || status=$?
    check "-D${option%%:*}=ON stops the configure naming ${option#*:} (status $status)" \
        grep -q "${option#*:}" "$work/required.log"
    check "  ... with a failure status" test "$status" -ne 0
done

echo "bookworm-libs (build-essential, cmake, libgtest-dev, libbenchmark-dev, python3-pytest): $plain"
log=$work/libs.log
status=0
in_root bookworm-libs "$log" "$plain && ls build build/tests build/tests/e2e build/bench && build/tests/unit_tests --gtest_brief=1" ||
    status=$?
check "the plain build and the unit tests succeed (status $status)" test "$status" -eq 0
check "nothing is left out" bash -c '! grep -q "left out" "$1"' _ "$log"
for binary in bootclock bootclock-plan unit_tests e2e_tests bootclock_bench; do
    check "it builds $binary" grep -qx "$binary" "$log"
done
tail -n 3 "$log" | sed 's/^/    /'

if [[ $failed -ne 0 ]]; then
    echo "plain-build.sh: FAILED"
    exit 1
fi
echo "plain-build.sh: passed"
