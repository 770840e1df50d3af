#!/usr/bin/env bash
# run.sh COMMAND [ARG...]: run COMMAND in the Debian 13 tools root
# (build-root.sh, built first when it is not cached) through chroot, in a
# mount namespace of its own, so nothing it mounts outlives it.
#
# The root sees this machine's /dev, /proc, /sys and /tmp, the lab's cache
# and the project's tree, each at its own path, and runs COMMAND in the
# caller's working directory. It shares the machine's network: the fleet
# lab's boards answer on their loopback ports inside it as outside. Set
# TRIXIE_BIND to more directories to show it (separated by colons).
# Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$here/../boards/boards.sh"

(($# > 0)) || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
root_dir=$("$here/build-root.sh")
root=$root_dir/root

binds=(/dev /proc /sys /tmp "$boards_cache" "$top" "$PWD")
if [[ -n ${TRIXIE_BIND:-} ]]; then
    IFS=: read -r -a more <<<"$TRIXIE_BIND"
    binds+=("${more[@]}")
fi

# The inner shell gets the root, the binds and the command as arguments:
# no path is ever pasted into its text.
# shellcheck disable=SC2016 # the inner shells expand these, not this one
exec unshare --mount --propagation private -- bash -euc '
root=$1 cwd=$2 nbinds=$3
shift 3
binds=("${@:1:nbinds}")
shift "$nbinds"
for dir in "${binds[@]}"; do
    [[ -d $dir ]] || continue
    mkdir -p "$root$dir"
    mount --rbind "$dir" "$root$dir"
done
exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
    /bin/sh -c '\''cd "$1" && shift && exec "$@"'\'' sh "$cwd" "$@"
' bash "$root" "$PWD" "${#binds[@]}" "${binds[@]}" "$@"
