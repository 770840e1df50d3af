#!/bin/sh
# stale.sh MODULE DEB OUT: runs inside a simulated board (tests/e2e/board.sh,
# as its launcher), for the test of the module's clean-up of what runs cut
# short by a power cut left behind. Makes, from before the boot (mtime 1970)
# and from now, the role's temporary directories in /tmp and Ansible's own in
# root's ~/.ansible/tmp: holding the module, the package DEB as the copy's
# "source", an empty "source", the module's arguments alone, or another
# file. Runs the module's state command, then lists
# which of them are left in OUT (one name a line) and its result in
# OUT.result.
module=$1 deb=$2 out=$3
made=""
make() { # make NAME OLD FILE [CONTENT]: a directory, old or new, with a file
    mkdir -p "$1"
    if [ -n "$4" ]; then cp "$4" "$1/$3"; else : >"$1/$3"; fi
    [ "$2" = old ] && touch -d @1 "$1"
    made="$made $1"
}
old_role=$(mktemp -d /tmp/bootclock-role.XXXXXXXXXX)
new_role=$(mktemp -d /tmp/bootclock-role.XXXXXXXXXX)
make "$old_role" old deb "$deb"
make "$new_role" new deb "$deb"
tmp=/root/.ansible/tmp
make $tmp/ansible-tmp-1-module old AnsiballZ_bootclock_board
make $tmp/ansible-tmp-1-package old source "$deb"
make $tmp/ansible-tmp-1-other old source /etc/hostname
make $tmp/ansible-tmp-2-package new source "$deb"
# A copy cut short: the power went before the file's data reached the card.
make $tmp/ansible-tmp-1-emptied old source
make $tmp/ansible-tmp-2-emptied new source
# The module's arguments alone (the module itself lost with the power), as
# Ansible writes them; and another module's.
printf '%s' "command=plan _ansible_verbosity=0 _ansible_module_name=bootclock.rpi.bootclock_board _ansible_x=1 " >"$out.ours"
printf '%s' "name=x _ansible_module_name=other.collection.bootclock_board_not _ansible_x=1 " >"$out.theirs"
make $tmp/ansible-tmp-1-arguments old args "$out.ours"
make $tmp/ansible-tmp-1-other-arguments old args "$out.theirs"
make $tmp/ansible-tmp-2-arguments new args "$out.ours"
echo "command=state versions='' pinned=False " >"$out.args"
/bin/sh "$module" "$out.args" >"$out.result" 2>&1
: >"$out"
for dir in $made; do
    if [ -e "$dir" ]; then
        case $dir in
        "$old_role") echo "old role directory" ;;
        "$new_role") echo "new role directory" ;;
        *) basename "$dir" ;;
        esac >>"$out"
    fi
done
rm -rf "$new_role"
