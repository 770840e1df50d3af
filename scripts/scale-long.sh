#!/usr/bin/env bash
# scale-long.sh [bench.py's options]: the scale lab's long run, as root (the
# labs' cases scale.bench and scale.failures-50, scripts/lab):
#   1. the benchmark (tests/scale/bench.py): the example playbook over 20,
#      50 and 200 simulated boards at forks 10 and 50 (the first rollout,
#      the unchanged run, --check --diff of a profile change, absent) against
#      Ansible's own floor, one raw task; its table is printed at the end and
#      kept in build/scale-long/bench.md (and .json);
#   2. the run with sick boards over 50 boards (tests/scale/test_failures.py).
# Builds the collection into build/packages (the role as it is now) and the
# amd64 package when it is missing. About 20 minutes on a 2-core machine; run it alone, as the
# figures are the machine's. Exit status: 0 when both passed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/need-packages.sh cmake make g++ mmdebstrap ansible-core e2fsprogs util-linux mount openssh-client \
    python3 python3-pytest
[[ -n $(compgen -G 'build/packages/bootclock_*_amd64.deb') ]] || cmake --workflow --preset package-amd64
cmake --workflow --preset package-collection

mkdir -p build/scale-long
status=0
scripts/lab run scale.bench -- "$@" | tee build/scale-long/bench.log || status=1
sed -n '/^| boards /,$p' build/scale-long/bench.log | grep -v '^=== lab: ' >build/scale-long/bench.md || true
scripts/lab run scale.failures-50 || status=1
exit "$status"
