#!/usr/bin/env bash
# test.sh: build bootclock and run every test of the default suite (unit
# tests, the end-to-end cases on simulated boards, the fault matrix, the
# labs' model of bootclock's text against the binary).
#
# Installs the Debian packages the build and the tests need and the machine
# lacks (scripts/need-packages.sh), then runs the CMake workflow preset
# "default" (configure, build and test in build/default) on every core.
# Once the packages are there, `cmake --workflow --preset default` does the
# same, one job at a time unless CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL say otherwise.
#
# Needs root: the end-to-end cases and the fault matrix run the real binary
# on simulated boards, which take mounts in private mount namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $EUID -ne 0 ]]; then
    echo "test.sh: needs root: the end-to-end tests build simulated boards with mounts in private mount namespaces." >&2
    echo "test.sh: run it as root, e.g.: sudo $0" >&2
    exit 1
fi

# Build: cmake, make, g++, GoogleTest and Google Benchmark. Tests: python3 and
# strace for the fault matrix; python3-pytest for the model's tests;
# ansible-core for the collection's module, which they run on simulated
# boards as Ansible does; unshare, setpriv, findmnt and mount for the
# simulated boards; diff and cmp for try.sh's report.
scripts/need-packages.sh cmake make g++ libgtest-dev libbenchmark-dev python3 python3-pytest strace \
    ansible-core util-linux mount diffutils

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
exec cmake --workflow --preset default
