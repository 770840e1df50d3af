#!/usr/bin/env bash
# lint.sh: lint the project with Debian 13's tools (tests/trixie/run.sh):
#   - shellcheck -x: every shell script git tracks, *.sh, *.bash and every file
#                  whose first line is a sh, bash or busybox sh shebang
#                  (the settings are .shellcheckrc's);
#   - yamllint -s: the Ansible collection bootclock.rpi as it is built (the
#                  copy the workflow preset package-collection stages in
#                  build/pkg-collection) and the example playbooks
#                  (settings: .yamllint);
#   - ansible-lint: the same, with the production profile
#                  (ansible/ansible-lint.yml); a deprecation or other
#                  warning ansible-core prints while it runs counts as a
#                  finding too.
#
#   scripts/lint.sh                          all three
#   scripts/lint.sh --shellcheck-only        shellcheck over every script
#   scripts/lint.sh --shellcheck-only FILE…  shellcheck over these files only
#   scripts/lint.sh --ansible-only           yamllint and ansible-lint
#
# Prints each tool's findings and a line of counts per tool. Exit status 0
# when no tool found anything, 1 otherwise, 2 for a usage error. Needs root
# (the Debian 13 root is entered through chroot) and installs mmdebstrap,
# which makes that root, when missing; for the collection also cmake, make
# and g++ (scripts/need-packages.sh).
# Leaves the tools' reports in build/lint.
set -euo pipefail

usage() {
    echo "usage: $0 [--shellcheck-only [FILE...] | --ansible-only]" >&2
    exit 2
}

shell=true ansible=true
files=()
case ${1:-} in
"") ;;
--shellcheck-only)
    # FILE arguments are taken from the caller's directory.
    ansible=false
    shift
    for file; do files+=("$(realpath -e -- "$file")") || { echo "$0: no file $file" >&2; exit 2; }; done
    ;;
--ansible-only) shell=false; shift; (($# == 0)) || usage ;;
*) usage ;;
esac
cd "$(dirname "$0")/.."
top=$PWD

# The Debian 13 root the tools run in is made with mmdebstrap.
scripts/need-packages.sh mmdebstrap

trixie=$top/tests/trixie/run.sh
# The Debian 13 root, built first when it is not cached yet: run.sh would
# otherwise build it inside the first tool's run, and its builder's progress
# lines would be read as that tool's findings.
TRIXIE_ROOT_DIR=$("$top/tests/trixie/build-root.sh")
export TRIXIE_ROOT_DIR
out=$top/build/lint
mkdir -p "$out"
findings=0

# shell_scripts: the shell scripts git tracks, one a line.
shell_scripts() {
    local file first
    git ls-files | while IFS= read -r file; do
        [[ -f $file ]] || continue
        case $file in
        *.sh | *.bash) echo "$file"; continue ;;
        esac
        IFS= read -r first <"$file" || true
        if [[ $first =~ ^\#!.*(/|[[:space:]])(sh|bash|dash)([[:space:]]|$) ]]; then
            echo "$file"
        fi
    done
}

# report TOOL FILE: show the tool's findings (one a line in FILE), count them.
report() {
    local tool=$1 file=$2 count
    count=$(grep -c . "$file" || true)
    if ((count > 0)); then
        cat "$file"
    fi
    findings=$((findings + count))
    printf '%s: %d finding(s)%s\n' "$tool" "$count" "${3:+ $3}"
}

if $shell; then
    if ((${#files[@]} == 0)); then
        mapfile -t files < <(shell_scripts)
    fi
    # With -f gcc each finding is one line. An exit status above 1 says
    # that the tool could not run (a file missing, say): the lint stops.
    status=0
    "$trixie" shellcheck -x -f gcc "${files[@]}" >"$out/shellcheck.txt" 2>"$out/shellcheck.err" || status=$?
    if ((status > 1)); then
        cat "$out/shellcheck.err" >&2
        echo "shellcheck failed with exit status $status" >&2
        exit 1
    fi
    cat "$out/shellcheck.err" >>"$out/shellcheck.txt"
    in_files=$(cut -d: -f1 "$out/shellcheck.txt" | sort -u | grep -c . || true)
    report shellcheck "$out/shellcheck.txt" "in $in_files of ${#files[@]} script(s)"
fi

if $ansible; then
    # Staging the collection configures the project: cmake and a compiler.
    scripts/need-packages.sh cmake make g++
    # The collection as it is built: galaxy.yml made from its template with
    # bootclock's version, the role, the collection's README and meta.
    if ! { cmake --preset package-collection && cmake --build --preset collection-stage; } \
        >"$out/stage.log" 2>&1; then
        cat "$out/stage.log" >&2
        echo "cannot stage the collection" >&2
        exit 1
    fi
    collections=$top/build/pkg-collection/collections
    collection=$collections/ansible_collections/bootclock/rpi

    "$trixie" yamllint -s -f parsable -c "$top/.yamllint" "$collection" "$top/ansible/playbook.yml" "$top/ansible/report.yml" \
        >"$out/yamllint.txt" 2>&1 || true
    report yamllint "$out/yamllint.txt"

    # ansible-lint lints the staged collection as a project of its own, then
    # the example playbook, which finds the role by its name in that
    # collection, in a copy of its own (ansible-lint leaves a cache,
    # .ansible, in the project it lints: no part of the collection).
    example=$out/example
    rm -rf "$example"
    mkdir -p "$example"
    cp ansible/playbook.yml ansible/report.yml ansible/inventory.ini "$example/"
    : >"$out/ansible-lint.txt"
    : >"$out/ansible-lint.err"
    for project in "$collection" "$example"; do
        (
            cd "$project"
            "$trixie" env ANSIBLE_COLLECTIONS_PATH="$collections" ansible-lint --offline --nocolor \
                -f pep8 -c "$top/ansible/ansible-lint.yml" -i "$top/ansible/ansible-lint-ignore.txt" \
                --project-dir "$project" >>"$out/ansible-lint.txt" 2>>"$out/ansible-lint.err"
        ) || true
        rm -rf "$project/.ansible"
    done
    # The findings (path:line: rule: message; those of the ignore file end
    # in "(warning)"), and what ansible-core itself warns of while
    # ansible-lint loads the files.
    {
        grep -E '^[^ :]+:[0-9]+' "$out/ansible-lint.txt" | grep -v ' (warning)$' || true
        grep -E 'DEPRECATION WARNING|\[WARNING\]|^WARNING ' "$out/ansible-lint.err" |
            grep -v 'marked as ignored' || true
    } >"$out/ansible-lint.findings"
    accepted=$(grep -c ' (warning)$' "$out/ansible-lint.txt" || true)
    report ansible-lint "$out/ansible-lint.findings" \
        "(profile production; $accepted accepted in ansible/ansible-lint-ignore.txt)"
fi

if ((findings > 0)); then
    echo "lint: $findings finding(s)"
    exit 1
fi
echo "lint: no findings"
