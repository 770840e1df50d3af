#!/usr/bin/env bash
# check-collection.sh: check the Ansible collection tarball that the workflow
# preset package-collection builds.
#
# Usage: tests/packaging/check-collection.sh bootclock-rpi-VERSION.tar.gz
#
# Checks that MANIFEST.json names the collection bootclock.rpi with the
# package's version (CMakeLists.txt's project()), the tarball's name too;
# that the tarball holds exactly the collection's files (the role, its
# board-side script executable and its action, the README, meta/runtime.yml, CHANGELOG.md,
# LICENSE) and no build litter; that FILES.json's checksums match the files;
# and that the host's ansible-galaxy installs it and the installed role
# bootclock.rpi.bootclock answers ansible-doc. Needs python3, tar, and
# ansible-core. Prints one line per check; exits 1 if any failed, 2 for a
# usage error. Leaves nothing behind (its work directory is removed).
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 bootclock-rpi-VERSION.tar.gz" >&2
    exit 2
fi
tarball=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' "$repo/CMakeLists.txt")

source "$repo/tests/packaging/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check "tarball is named bootclock-rpi-$version.tar.gz" test "$(basename "$tarball")" = "bootclock-rpi-$version.tar.gz"

mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked" || { fail "tar cannot unpack $tarball"; exit 1; }

# manifest KEY: a field of MANIFEST.json's collection_info.
manifest() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["collection_info"][sys.argv[2]])' \
        "$work/unpacked/MANIFEST.json" "$1"
}
check "MANIFEST.json: namespace bootclock" test "$(manifest namespace)" = bootclock
check "MANIFEST.json: name rpi" test "$(manifest name)" = rpi
check "MANIFEST.json: version $version, the package's ($(manifest version))" test "$(manifest version)" = "$version"

# Every member of the tarball, directories with a trailing slash.
tar -tzf "$tarball" | sed 's|^\./||' | sort >"$work/members"
sort >"$work/expected" <<EOF
CHANGELOG.md
FILES.json
LICENSE
MANIFEST.json
README.md
meta/
meta/runtime.yml
playbooks/
playbooks/report.yml
plugins/
plugins/module_utils/
plugins/module_utils/bootclock.py
plugins/modules/
plugins/modules/bootclock.py
plugins/modules/bootclock_info.py
plugins/modules/bootclock_trial.py
roles/
roles/bootclock/
roles/bootclock/README.md
roles/bootclock/defaults/
roles/bootclock/defaults/main.yml
roles/bootclock/meta/
roles/bootclock/meta/argument_specs.yml
roles/bootclock/meta/main.yml
roles/bootclock/tasks/
roles/bootclock/tasks/after.yml
roles/bootclock/tasks/check.yml
roles/bootclock/tasks/main.yml
roles/bootclock/tasks/package.yml
roles/bootclock/tasks/trial.yml
roles/bootclock/tasks/tryboot.yml
roles/bootclock/tasks/watchdog.yml
roles/bootclock/vars/
roles/bootclock/vars/main.yml
tests/
tests/sanity/
tests/sanity/ignore-2.14.txt
tests/sanity/ignore-2.19.txt
tests/sanity/ignore-2.20.txt
tests/sanity/ignore-2.21.txt
tests/sanity/ignore-2.22.txt
tests/unit/
tests/unit/conftest.py
tests/unit/fake_board.py
tests/unit/plugins/
tests/unit/plugins/module_utils/
tests/unit/plugins/module_utils/test_module_utils_bootclock.py
tests/unit/plugins/modules/
tests/unit/plugins/modules/test_bootclock.py
tests/unit/plugins/modules/test_bootclock_trial.py
EOF
if cmp -s "$work/expected" "$work/members"; then
    pass "the tarball holds exactly the collection's $(wc -l <"$work/members") files and directories"
else
    fail "the tarball's files differ from the collection's (- expected, + found):"
    diff "$work/expected" "$work/members" | sed -n 's/^</    -/p; s/^>/    +/p'
fi
check "the role's files are those of ansible/roles/bootclock" \
    diff -r "$repo/ansible/roles/bootclock" "$work/unpacked/roles/bootclock"

# FILES.json: a sha256 for every file; each must match.
python3 - "$work/unpacked" >"$work/files-json" 2>&1 <<'EOF'
import hashlib, json, os, sys
top = sys.argv[1]
bad = 0
for entry in json.load(open(os.path.join(top, "FILES.json")))["files"]:
    if entry["ftype"] != "file":
        continue
    with open(os.path.join(top, entry["name"]), "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != entry["chksum_sha256"]:
            print("checksum differs:", entry["name"])
            bad += 1
sys.exit(1 if bad else 0)
EOF
check "FILES.json's checksums match the files" test $? -eq 0
sed 's/^/    /' "$work/files-json"

# Installed as a fleet operator installs it.
if command -v ansible-galaxy >/dev/null; then
    export ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_HOME=$work/ansible-home
    export ANSIBLE_COLLECTIONS_PATH=$work/collections
    ansible-galaxy collection install -p "$work/collections" "$tarball" >"$work/install.log" 2>&1
    check "ansible-galaxy collection install takes it" test $? -eq 0
    sed 's/^/    /' "$work/install.log"
    check "ansible-doc knows the role bootclock.rpi.bootclock" \
        ansible-doc -t role bootclock.rpi.bootclock >/dev/null
else
    echo "skip: ansible-galaxy is not installed"
fi

checks_end "$(basename "$tarball")"
