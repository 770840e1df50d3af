#!/usr/bin/env bash
# Checks scripts/need-packages.sh (given as $1), the installer every command of
# the README runs first, against fake apt-get, apt-config and dpkg-query put
# first on PATH: which packages it installs, when it refreshes the package
# lists, that it stays silent and changes nothing when all are installed, and
# that it refuses without root or without apt. The machine's own packages are
# never touched. The cases need root (the script refuses without it); as
# another user only the refusal is checked and the test reports a skip.
set -uo pipefail
need_packages=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fakes=$work/fakes
state=$work/state
mkdir "$fakes"

# dpkg-query -W -f=... PACKAGE: "installed" for the packages listed in
# state/installed, as the real one answers with ${db:Status-Status}.
cat >"$fakes/dpkg-query" <<EOF
#!/bin/bash
package=\${!#}
while read -r name; do
    [[ \$name == "\$package" ]] && { printf installed; exit 0; }
done <"$state/installed"
echo "dpkg-query: no packages found matching \$package" >&2
exit 1
EOF
# apt-config shell lists Dir::State::lists/d: the fake lists directory.
cat >"$fakes/apt-config" <<EOF
#!/bin/bash
echo "lists='$state/lists/'"
EOF
# apt-get [-q] [-o OPTION]... update | install ARGS...: records each call in
# state/calls without -q and -o; update writes fresh lists; install marks its
# packages installed, or fails when state/install-fails holds "always" or
# "before-update" (and no update ran yet); state/update-fails fails update.
cat >"$fakes/apt-get" <<EOF
#!/bin/bash
words=()
while [[ \$# -gt 0 ]]; do
    case \$1 in
    -o) shift ;;
    -q) ;;
    *) words+=("\$1") ;;
    esac
    shift
done
frontend=""
[[ \${DEBIAN_FRONTEND-} == noninteractive ]] || frontend="(interactive) "
echo "\$frontend\${words[*]}" >>"$state/calls"
case \${words[0]} in
update)
    [[ ! -e "$state/update-fails" ]] || exit 100
    touch "$state/lists/deb_dists_bookworm_main_binary-amd64_Packages" \\
        "$state/lists/deb_dists_bookworm_InRelease"
    ;;
install)
    fails=\$(cat "$state/install-fails" 2>/dev/null)
    if [[ \$fails == always ]] ||
        { [[ \$fails == before-update ]] && ! grep -qx update "$state/calls"; }; then
        echo "E: Unable to locate package \${words[-1]}"
        exit 100
    fi
    for word in "\${words[@]:1}"; do
        [[ \$word == -* ]] || echo "\$word" >>"$state/installed"
    done
    ;;
esac
EOF
chmod 755 "$fakes"/*

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# run NAME INSTALLED WANTED LISTS FAULT EXPECTED_STATUS EXPECTED_OUTPUT EXPECTED_CALLS
#   INSTALLED, WANTED: blank-separated package names
#   LISTS: none (no lists) or fresh (lists just refreshed)
#   FAULT: "", before-update, always (install) or update
#   EXPECTED_OUTPUT: the beginning of a line the output must hold, or "" for
#                    no output at all
#   EXPECTED_CALLS: the apt-get calls, separated by "; "
run() {
    local name=$1 installed=$2 wanted=$3 lists=$4 fault=$5
    local want_status=$6 want_output=$7 want_calls=$8
    rm -rf "$state"
    mkdir -p "$state/lists/partial"
    # shellcheck disable=SC2086 # one package name a line
    printf '%s\n' $installed >"$state/installed"
    : >"$state/calls"
    if [[ $lists == fresh ]]; then
        touch "$state/lists/deb_dists_bookworm_main_binary-amd64_Packages" \
            "$state/lists/deb_dists_bookworm_InRelease"
    fi
    case $fault in
    update) touch "$state/update-fails" ;;
    ?*) echo "$fault" >"$state/install-fails" ;;
    esac
    local output status calls
    # shellcheck disable=SC2086 # the package names are separate words
    output=$(unset DEBIAN_FRONTEND && PATH=$fakes:$PATH TMPDIR=$work "$need_packages" $wanted 2>&1)
    status=$?
    calls=$(paste -sd';' "$state/calls" | sed 's/;/; /g')
    if [[ $status -ne $want_status ]]; then
        fail "$name: status $status, expected $want_status; output: $output"
    fi
    if [[ -z $want_output && -n $output ]]; then
        fail "$name: expected no output, got: $output"
    elif [[ -n $want_output ]]; then
        local line found=false
        while IFS= read -r line; do
            [[ $line == "$want_output"* ]] && found=true
        done <<<"$output"
        $found || fail "$name: output lacks a line beginning '$want_output'; got: $output"
    fi
    if [[ $calls != "$want_calls" ]]; then
        fail "$name: apt-get calls '$calls', expected '$want_calls'"
    fi
    if [[ $status -eq 0 ]]; then
        for package in $wanted; do
            grep -qxF "$package" "$state/installed" || fail "$name: $package not installed"
        done
    fi
}

# Without root: refused before anything else, whoever runs it. nobody gets a
# copy it can read wherever the clone is.
copy=$work/need-packages.sh
cp "$need_packages" "$copy"
as_user=()
if [[ $EUID -eq 0 ]]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
mkdir -p "$state/lists"
: >"$state/installed"
: >"$state/calls"
chmod -R a+rwX "$state"
output=$(cd / && PATH=$fakes:$PATH "${as_user[@]}" "$copy" cmake g++ 2>&1)
status=$?
if [[ $status -ne 1 || $output != "need-packages.sh: needs root: "*"cmake g++" || -s $state/calls ]]; then
    fail "without root: expected a refusal naming the packages and no apt-get call; status $status: $output"
fi
if [[ $EUID -ne 0 ]]; then
    [[ $failed -eq 0 ]] || exit 1
    echo "SKIP: the other cases need root (running as uid $EUID)"
    exit 77
fi

installing='need-packages.sh: installing with apt-get: g++ strace'
install='install -y --no-install-recommends g++ strace'
run all_installed_no_lists "cmake g++" "cmake g++" none "" 0 "" ""
run all_installed_fresh_lists "cmake g++" "g++" fresh "" 0 "" ""
run missing_fresh_lists "cmake" "cmake g++ strace" fresh "" 0 "$installing" "$install"
run missing_no_lists "cmake" "g++ cmake strace" none "" 0 \
    'need-packages.sh: installing with apt-get: g++ strace' "update; $install"
run missing_from_fresh_lists_then_found "" "g++ strace" fresh before-update 0 "$installing" \
    "$install; update; $install"
run install_fails_after_refresh "" "g++ strace" fresh always 1 \
    "need-packages.sh: apt-get install failed; the end of its output (all of it in $work/" \
    "$install; update; $install"
run install_fails_no_lists "" "g++ strace" none always 1 "E: Unable to locate package strace" \
    "update; $install"
run update_fails "" "g++ strace" none update 1 "need-packages.sh: apt-get update failed" update

# Without apt: a PATH with the tools the script runs, but no apt-get.
tools=$work/tools
mkdir "$tools"
for tool in bash env find mktemp tail rm dpkg-query; do
    ln -s "$(command -v "$tool")" "$tools/$tool"
done
output=$(PATH=$tools "$need_packages" cmake 2>&1)
status=$?
if [[ $status -ne 1 || $output != "need-packages.sh: 'apt-get' not found"* ]]; then
    fail "without apt: expected a refusal; status $status: $output"
fi
exit $failed
