#!/usr/bin/env bash
# need-packages.sh PACKAGE...: install, with apt-get, those of the given Debian
# packages that are not installed yet.
#
# When every package is installed it prints nothing and changes nothing.
# Otherwise it prints one line naming the missing packages and installs just
# those (apt-get install -y --no-install-recommends, no questions asked).
# apt-get's own output goes to a log that is shown only when it fails.
#
# The package lists are refreshed (apt-get update) before the install when
#   - there are none: a fresh debootstrap or mmdebstrap root, or a container
#     image, keeps no lists;
#   - or the last refresh is more than a day ago, judged by the change time of
#     the newest Release file in the lists directory (apt rewrites these on
#     every refresh).
# With lists that look fresh, a failed install is retried once after a
# refresh: the lists may lack a package (sources changed since) or name a
# version the mirror no longer has.
#
# Needs root and apt (a Debian-based system); without either it stops with a
# message before changing anything. Exit status: 0 when every package is
# installed afterwards, 1 when not, 2 for a usage error.
set -euo pipefail

me=${0##*/}
if [[ $# -eq 0 ]]; then
    echo "usage: $me PACKAGE..." >&2
    exit 2
fi
if [[ $EUID -ne 0 ]]; then
    echo "$me: needs root: it installs, with apt-get, those of these Debian packages that are missing: $*" >&2
    exit 1
fi
for tool in apt-get apt-config dpkg-query; do
    if ! command -v "$tool" >/dev/null; then
        echo "$me: '$tool' not found: installing the Debian packages $* needs apt (Debian 12 or a system based on it)" >&2
        exit 1
    fi
done

# One at a time: CI builds a root in the background while other steps
# install what they need, and two apt-get runs at once fight over apt's locks
# (apt-get update waits for none).
mkdir -p /run/lock
exec 9>/run/lock/bootclock-need-packages
flock 9

missing=()
for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) || status=""
    if [[ $status != installed ]]; then
        missing+=("$package")
    fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

lists=""
eval "$(apt-config shell lists Dir::State::lists/d)"
lists=${lists:-/var/lib/apt/lists/}
lists_fresh() {
    [[ -n $(find "$lists" -maxdepth 1 -name '*_Packages*' -print -quit 2>/dev/null) &&
        -n $(find "$lists" -maxdepth 1 -name '*Release' -cmin -1440 -print -quit 2>/dev/null) ]]
}

echo "$me: installing with apt-get: ${missing[*]}" >&2
log=$(mktemp "${TMPDIR:-/tmp}/need-packages.XXXXXX")
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -q -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0)
fail() {
    echo "$me: apt-get $1 failed; the end of its output (all of it in $log):" >&2
    tail -n 30 "$log" >&2
    exit 1
}
refresh() {
    "${apt[@]}" update >>"$log" 2>&1 || fail update
}
install() {
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1
}

refreshed=false
if ! lists_fresh; then
    refresh
    refreshed=true
fi
if ! install; then
    $refreshed && fail install
    refresh
    install || fail install
fi
rm -f "$log"
