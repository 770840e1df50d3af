#!/usr/bin/env bash
# fsck-classes-test.sh: the two readers of fsck-classes.txt, lab_fsck_class
# (lab.sh) and replay.py, give every report in fixtures/fsck the class its
# name begins with. The reports are fsck.fat's own: -n on the host, and -a
# at a board's boot (NAME.at-boot.txt), with the lines it adds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for report in "$here"/fixtures/fsck/*.txt; do
    name=${report##*/}
    expected=${name%%.*}
    cp "$report" "$work/report.fsck"
    shell=$(lab_fsck_class "$work/report")
    python=$(/usr/bin/python3 "$here/replay.py" class "$report")
    if [[ $shell == "$expected" && $python == "$expected" ]]; then
        pass "$name: $expected"
    else
        fail "$name: lab_fsck_class says $shell, replay.py $python, expected $expected"
    fi
done
echo "$failed check(s) failed"
[[ $failed -eq 0 ]]
