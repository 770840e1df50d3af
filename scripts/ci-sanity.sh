#!/usr/bin/env bash
# ci-sanity.sh [--controllers 2.14,2.19,2.22]: the sanity runner's own tests
# (pytest tests/collection), then ansible-test sanity and units over the
# collection bootclock.rpi with each controller (Ansible core 2.14, this
# Debian 12 machine's ansible; 2.19, Debian 13's; 2.22, Debian unstable's),
# offline, the tests' requirements from Debian (tests/collection/sanity.py,
# which says what it prints). The runs' output is left in
# build/sanity/CONTROLLER.
#
# Needs root; it first installs the Debian packages it needs and the machine
# lacks (scripts/need-packages.sh): ansible-core 2.14 with what its sanity
# and unit tests take, mmdebstrap for the Debian 13 and unstable roots (built
# when they are not cached, about a minute each), and what staging the
# collection takes (cmake). Exit status: 0 when every test that can run passed, 1
# otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/need-packages.sh ansible python3 python3-venv python3-pytest python3-pytest-xdist \
    python3-pytest-mock python3-pytest-forked python3-mock python3-yaml python3-jinja2 \
    python3-voluptuous python3-tomli pylint pycodestyle yamllint shellcheck git mmdebstrap \
    cmake
export PYTHONDONTWRITEBYTECODE=1
printf '\n=== the sanity runner'"'"'s own tests (pytest)\n'
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/collection
printf '\n=== ansible-test sanity and units\n'
exec /usr/bin/python3 tests/collection/sanity.py "$@"
