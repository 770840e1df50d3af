#!/usr/bin/env bash
# ci-scale.sh: the scale lab in CI (tests/scale, run with pytest): the
# simulated boards' own tests, and the example playbook over 20 simulated
# boards of which 9 are sick (5 unreachable, 2 with a read-only card, 1 with
# a full boot partition, 1 with a config.txt that is not UTF-8): each sick
# board fails naming its cause, the others complete, the report shows each
# board as it is, and once they are mended a rerun converges. As root; takes the amd64
# package and the collection from build/packages (scripts/ci-packages.sh).
# scripts/scale-long.sh runs the benchmark's table and the run over 50.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/need-packages.sh mmdebstrap ansible-core e2fsprogs util-linux mount openssh-client python3 python3-pytest
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -v -rA tests/scale --scale-boards 20
