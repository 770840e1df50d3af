#!/usr/bin/env bash
# run.sh RELEASE COMMAND [ARG...]: run COMMAND in the tools root of Debian
# RELEASE (trixie or sid; build-root.sh, built first when it is not cached)
# through chroot, in a mount namespace of its own, so nothing it mounts
# outlives it.
#
# The root sees this machine's /dev, /proc, /sys and /tmp, the lab's cache
# and the project's tree, each at its own path, and runs COMMAND in the
# caller's working directory with a clean environment. It shares the
# machine's network: the fleet lab's boards answer on their loopback ports
# inside it as outside. Set TRIXIE_BIND (SID_BIND) to more directories to
# show it (separated by colons), and TRIXIE_ROOT_DIR (SID_ROOT_DIR) to the
# directory build-root.sh printed to skip asking it again (it takes seconds;
# the board lab starts QEMU there for every boot). Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$here/../boards/boards.sh"

(($# > 1)) || { echo "usage: $0 trixie|sid COMMAND [ARG...]" >&2; exit 2; }
release=$1
shift
case $release in
trixie) root_dir=${TRIXIE_ROOT_DIR:-} bind=${TRIXIE_BIND:-} ;;
sid) root_dir=${SID_ROOT_DIR:-} bind=${SID_BIND:-} ;;
*) echo "usage: $0 trixie|sid COMMAND [ARG...]" >&2; exit 2 ;;
esac
root_dir=${root_dir:-$("$here/build-root.sh" "$release")}
root=$root_dir/root

binds=(/dev /proc /sys /tmp "$boards_cache" "$top" "$PWD")
if [[ -n $bind ]]; then
    IFS=: read -r -a more <<<"$bind"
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
