#!/usr/bin/env bash
# build-root.sh: make the Debian 12 amd64 root that the scale lab's simulated
# boards share (each board is an overlay over it: simboards.py), or reuse the
# cached one, and print its directory.
#
# The root is mmdebstrap's minbase variant of the machine's own release and
# architecture, from the machine's mirror, with what a board is reached and
# changed through: OpenSSH's server, sudo, Python 3 (Ansible's modules),
# mount and passwd; no systemd, nothing boots it. On top of it:
#   - the fleet lab's user (fleet_user, uid 1000) who logs in with the fleet
#     lab's key (fleet_ssh_key) and may sudo without a password, so that the
#     fleet lab's inventory style works unchanged;
#   - /etc/fstab mounting /boot/firmware (a tmpfs on these boards, named
#     bootfs) read-write, as Raspberry Pi OS's fstab does its FAT partition;
#   - /.board, where each board mounts its own proc and device-tree model;
#   - sshd settings for key logins only; the host keys are the ones the
#     package made, the same on every board.
#
# It lives in $BOOTCLOCK_BOARDS_CACHE (default /var/cache/bootclock-boards)
# as scale-bookworm-amd64-KEY/root, KEY being a hash of the candidate
# versions of the packages below (and of what minbase brings: the package
# list is the key), this script, ../boards/roots.sh and the lab's public key;
# a new key builds a new root and removes the older ones. Needs root,
# mmdebstrap and apt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../fleet/fleet.sh"
source "$here/../boards/roots.sh"

# The packages besides minbase's: the first six are the ones the boards
# need (python3-apt for ansible.builtin.apt, which installs the package);
# the others are minbase's own, named so that a new version of any of
# them changes the key.
scale_root_packages=(openssh-server sudo python3 python3-apt mount passwd
                     dpkg apt util-linux libc6 coreutils bash)
scale_release=$boards_host_release
scale_arch=$(dpkg --print-architecture)
roots_label="scale build-root $scale_release $scale_arch"

# scale_candidates PACKAGE...: roots_candidates with one apt-cache run for
# all the packages: each run loads the package lists, a second or more on a
# busy machine, and every start of the boards asks for the root.
scale_candidates() {
    local package version
    local -A candidate=()
    while read -r package version; do
        candidate[$package]=$version
    done < <(apt-cache "${roots_apt_options[@]}" policy "$@" |
        awk '/^[^ ]/ { name = $1; sub(/:$/, "", name) } /^ *Candidate:/ { print name, $2 }')
    roots_versions=""
    for package; do
        version=${candidate[$package]:-}
        if [[ -z $version || $version == "(none)" ]]; then
            roots_log "no candidate for $package"
            return 1
        fi
        roots_versions+="$package $version"$'\n'
    done
    roots_versions=${roots_versions%$'\n'}
}

mkdir -p "$boards_cache"
exec 9>"$boards_cache/lock-scale-$scale_release-$scale_arch"
flock 9

fleet_make_ssh_key
public_key=$(cat "$(fleet_ssh_key).pub")
roots_apt "$scale_arch" "$scale_release"
scale_candidates "${scale_root_packages[@]}"
roots_apt_unlock
settings=$(
    echo "$public_key"
    declare -p fleet_user scale_root_packages
)
key=$(roots_key "$roots_versions"$'\n'"$settings" "$0")
if roots_built "$boards_cache/scale-$scale_release-$scale_arch" "$key" all; then
    roots_reuse
fi

roots_start
root=$roots_dir/root
include=$(IFS=,; echo "${scale_root_packages[*]}")
mapfile -t sources < <(boards_debian_sources "$scale_release")
roots_log "mmdebstrap $scale_release $scale_arch"
roots_mmdebstrap "$roots_work/mmdebstrap.log" --verbose --variant=minbase --architectures="$scale_arch" \
    --include="$include" "$scale_release" "$root" "${sources[@]}"

mkdir -p "$root/boot/firmware" "$root/.board"
# The boards' boot partition: the firmware's FAT partition on a real board, a
# tmpfs here (the lab's kernel may have no vfat); read-write as Raspberry Pi
# OS mounts it.
printf '# <file system>  <mount point>   <type>  <options>                      <dump>  <pass>\n' >"$root/etc/fstab"
printf 'bootfs           /boot/firmware  tmpfs   defaults,mode=0755,size=16m    0       0\n' >>"$root/etc/fstab"
echo raspberrypi >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\traspberrypi\n' \
    >"$root/etc/hosts"
cat >"$root/etc/ssh/sshd_config.d/scale-lab.conf" <<'EOT'
# The scale lab's boards: keys only, no name lookups of the client. The
# address and port are the board's own, on sshd's command line.
PasswordAuthentication no
KbdInteractiveAuthentication no
UseDNS no
EOT
# No login records: the boards run no systemd and keep no utmp of their own.
# pam_loginuid would fail a session where the audit login id cannot be set.
sed -i 's/^session\s\+required\s\+pam_loginuid\.so/session    optional     pam_loginuid.so/' "$root/etc/pam.d/sshd"
chroot "$root" useradd --create-home --uid 1000 --shell /bin/bash --groups sudo "$fleet_user"
install -d -m 700 -o 1000 -g 1000 "$root/home/$fleet_user/.ssh"
install -m 600 -o 1000 -g 1000 "$(fleet_ssh_key).pub" "$root/home/$fleet_user/.ssh/authorized_keys"
echo "$fleet_user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/010_$fleet_user-nopasswd"
chmod 440 "$root/etc/sudoers.d/010_$fleet_user-nopasswd"
ls "$root"/etc/ssh/ssh_host_*_key >/dev/null || { roots_log "no host keys in the root"; exit 1; }

roots_done
