#!/usr/bin/env bash
# plain-build.sh: the plain build, `cmake -B build && cmake --build build`,
# of this repository's HEAD on fresh Debian 12 roots:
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
# Each root is a plain mmdebstrap root of the apt variant from the machine's
# own mirror, made with the steps the labs' root builders share
# (../boards/roots.sh) and cached in $BOOTCLOCK_BOARDS_CACHE (default
# /var/cache/bootclock-boards) as bookworm-plain-KEY and bookworm-libs-KEY,
# KEY a hash of this script, roots.sh and the candidate versions of the
# root's packages (the roots of other keys go once no run used them for a
# day). The commit is cloned into a directory under /tmp for each build,
# and entered by chroot in a mount namespace of its own, which sees this
# machine's /dev, /proc, /sys and that directory; the build never touches
# this tree. Needs root, mmdebstrap and the Debian mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$here/../boards/roots.sh"

if [[ $EUID -ne 0 ]]; then
    echo "plain-build.sh: needs root: the Debian 12 roots are built with mmdebstrap and entered with chroot." >&2
    exit 1
fi

# root_dir NAME PACKAGE...: build the root NAME of Debian 12 with PACKAGE...,
# or reuse the cached one; print its directory. Called in a subshell, whose
# end releases the apt state's lock.
root_dir() {
    local name=$1 key
    shift
    roots_label="$name root"
    roots_apt "$(dpkg --print-architecture)" "$boards_host_release"
    roots_candidates "$@"
    key=$(roots_key "$roots_versions" "$0")
    if roots_built "$boards_cache/$name" "$key" unused; then
        touch "$roots_dir/used"
        echo "$roots_dir"
        return
    fi
    roots_start
    roots_mmdebstrap "$roots_dir/mmdebstrap.log" --variant=apt \
        --include="$(IFS=,; echo "$*")" "$boards_host_release" "$roots_dir/root" \
        "$(boards_debian_sources "$boards_host_release")"
    roots_done
}

commit=$(git -C "$repo" rev-parse HEAD)
work=$(mktemp -d /tmp/bootclock-plain.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0

# in_root ROOT LOG COMMAND: COMMAND (sh) in a fresh clone of the commit,
# in the root directory ROOT; its output in LOG. Returns COMMAND's status.
in_root() {
    local root=$1/root log=$2 command=$3 tree
    tree=$(mktemp -d "$work/tree.XXXXXX")
    git clone --quiet "$repo" "$tree"
    git -C "$tree" checkout --quiet --detach "$commit"
    # shellcheck disable=SC2016 # the inner shell expands these, not this one
    unshare --mount --propagation private -- bash -euc '
        root=$1 tree=$2 command=$3
        for dir in /dev /proc /sys "$tree"; do
            mkdir -p "$root$dir"
            mount --rbind "$dir" "$root$dir"
        done
        exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 /bin/sh -c "cd \"\$1\" && $command" sh "$tree"
    ' bash "$root" "$tree" "$command" >"$log" 2>&1
}

lacks() { # TEXT FILE: no line of FILE holds TEXT
    ! grep -qF -- "$1" "$2"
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
plain_root=$(root_dir bookworm-plain build-essential cmake)
libs_root=$(root_dir bookworm-libs build-essential cmake libgtest-dev libbenchmark-dev python3 python3-pytest)

echo "bookworm-plain (build-essential, cmake): $plain"
log=$work/plain.log
status=0
in_root "$plain_root" "$log" "$plain && ls build" || status=$?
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
    in_root "$plain_root" "$work/required.log" "cmake -B build -D${option%%:*}=ON" || status=$?
    check "-D${option%%:*}=ON stops the configure (status $status)" test "$status" -ne 0
    check "  ... naming ${option#*:}" grep -q "${option#*:}" "$work/required.log"
done

echo "bookworm-libs (build-essential, cmake, libgtest-dev, libbenchmark-dev, python3-pytest): $plain"
log=$work/libs.log
status=0
in_root "$libs_root" "$log" \
    "$plain && ls build build/tests build/tests/e2e build/bench && build/tests/unit_tests --gtest_brief=1" ||
    status=$?
check "the plain build and the unit tests succeed (status $status)" test "$status" -eq 0
check "nothing is left out" lacks "left out" "$log"
for binary in bootclock bootclock-plan unit_tests e2e_tests bootclock_bench; do
    check "it builds $binary" grep -qx "$binary" "$log"
done
tail -n 3 "$log" | sed 's/^/    /'

if [[ $failed -ne 0 ]]; then
    echo "plain-build.sh: FAILED"
    exit 1
fi
echo "plain-build.sh: passed"
