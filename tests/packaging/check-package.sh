#!/usr/bin/env bash
# check-package.sh: unpack a bootclock Debian package and check what it holds.
#
# Usage: tests/packaging/check-package.sh PACKAGE.deb ARCH
#   ARCH is the Debian architecture the package is for: amd64, arm64, armhf
#   or armel.
#
# Checks the control fields, the file list with owners and modes, the time
# stamps and the ar archive's members (reproducible builds), the ELF
# headers of the binaries bootclock and bootclock-plan (machine, class,
# interpreter or static, stripped; for armhf and armel the processor they
# need), that they start (under qemu-user for a board architecture, on each
# processor they are for), that bootclock behaves as it does before it
# touches anything and bootclock-plan plans over a config.txt, the manual
# pages (compressed as Debian wants, same text as doc/, render without
# warnings; bootclock's points to the firmware settings page and the
# recovery steps, which the package holds compressed) and the bash
# completions. Prints one line per
# check; exits 1 if any failed.
set -uo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 PACKAGE.deb amd64|arm64|armhf|armel" >&2
    exit 2
fi
deb=$(realpath "$1")
arch=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)

source "$repo/tests/packaging/checks.sh"
# lacks PATTERN TEXT: no line of TEXT matches the extended regular expression.
lacks() {
    ! grep -Eq "$1" <<<"$2"
}

# launchers: how the binary is started, one command prefix per processor it
# must run on (blank-separated words; empty for the build machine's own).
case $arch in
amd64)
    machine='Advanced Micro Devices X86-64' class=ELF64
    interpreter=/lib64/ld-linux-x86-64.so.2 launchers=('')
    ;;
arm64)
    machine=AArch64 class=ELF64
    interpreter=/lib/ld-linux-aarch64.so.1 launchers=('qemu-aarch64 -L /usr/aarch64-linux-gnu')
    ;;
armhf | armel)
    # Static, for every 32-bit board: the ARM1176 (ARMv6) of the Pi 1 and
    # Zero, the Cortex-A7 (ARMv7) of the Pi 2, and ARMv8 cores in 32-bit
    # state (qemu-arm's max processor; it has no Cortex-A53 model). The
    # armel package holds the armhf package's binary under Debian's name
    # for the port that runs on the Pi 1 and Zero.
    machine=ARM class=ELF32 interpreter=
    launchers=('qemu-arm -cpu arm1176' 'qemu-arm -cpu cortex-a7' 'qemu-arm -cpu max')
    ;;
*)
    echo "unknown architecture: $arch" >&2
    exit 2
    ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- control fields ---------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' "$repo/CMakeLists.txt")
changelog_version=$(sed -n '1s/^bootclock (\([^)]*\)).*/\1/p' "$repo/doc/changelog")
check "project version $version is the changelog's ($changelog_version)" \
    test "$version" = "$changelog_version"
check "file name is bootclock_${version}_${arch}.deb" \
    test "$(basename "$deb")" = "bootclock_${version}_${arch}.deb"
check "Package: bootclock" test "$(field Package)" = bootclock
check "Version: $version" test "$(field Version)" = "$version"
check "Architecture: $arch" test "$(field Architecture)" = "$arch"
check "Section: admin" test "$(field Section)" = admin
check "Priority: optional" test "$(field Priority)" = optional
check "Maintainer is a name and an address" \
    grep -Eq '^[^<>]+ <[^<>@ ]+@[^<> ]+>$' <<<"$(field Maintainer)"
description=$(field Description)
check "Description has a summary and an extended text" \
    test "$(wc -l <<<"$description")" -ge 3
check "Description says the settings take effect at the next boot" \
    grep -q 'next boot' <<<"$description"

# --- files ------------------------------------------------------------------
dpkg-deb --contents "$deb" >"$work/contents"
listing=$(awk '{ print $1, $2, $6 }' "$work/contents" | sort)
expected_listing=$(sort <<EOT
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/bootclock
-rwxr-xr-x root/root ./usr/sbin/bootclock-plan
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/bootclock
-rw-r--r-- root/root ./usr/share/bash-completion/completions/bootclock-plan
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/bootclock/
-rw-r--r-- root/root ./usr/share/doc/bootclock/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/bootclock/copyright
-rw-r--r-- root/root ./usr/share/doc/bootclock/firmware-settings.md.gz
-rw-r--r-- root/root ./usr/share/doc/bootclock/recovery.md.gz
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/bootclock-plan.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/bootclock.8.gz
EOT
)
# The static armhf and armel binary comes with the lintian override that
# says why.
if [[ -z $interpreter ]]; then
    expected_listing=$(sort <<EOT
$expected_listing
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/bootclock
EOT
    )
fi
if [[ $listing == "$expected_listing" ]]; then
    pass "files, owners and modes"
else
    fail "files, owners and modes differ:"
    diff <(echo "$expected_listing") <(echo "$listing") | sed 's/^/    /'
fi

# --- time stamps and archive members ----------------------------------------
# Every file, directory and archive member carries one time, that of the
# sources: SOURCE_DATE_EPOCH if set, else the last commit of a git checkout,
# else the last entry of doc/changelog (what cpack took when it built it).
if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
    epoch=$SOURCE_DATE_EPOCH
elif [[ -e $repo/.git ]] && epoch=$(git -c safe.directory="$repo" -C "$repo" log -1 --format=%ct 2>/dev/null); then
    :
else
    epoch=$(dpkg-parsechangelog --file "$repo/doc/changelog" --show-field Timestamp)
fi
stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
tar_times() { TZ=UTC tar --list --verbose --full-time | awk '{ print $4, $5 }' | sort -u; }
data_times=$(dpkg-deb --fsys-tarfile "$deb" | tar_times)
control_times=$(dpkg-deb --ctrl-tarfile "$deb" | tar_times)
check "every file and directory has the time of the sources, $stamp ($data_times)" \
    test "$data_times" = "$stamp"
check "control files have the time of the sources ($control_times)" test "$control_times" = "$stamp"

# The members of the ar archive: name, time, owner, group and mode from each
# 60-byte member header.
ar_members() {
    local offset=8 size header name time owner group mode member_size
    size=$(stat -c %s "$deb")
    while ((offset < size)); do
        header=$(dd if="$deb" bs=1 skip="$offset" count=60 status=none)
        read -r name time owner group mode member_size <<<"${header:0:58}"
        echo "$name $time $owner $group $mode"
        offset=$((offset + 60 + member_size + member_size % 2))
    done
}
members=$(ar_members)
expected_members="debian-binary $epoch 0 0 100644
control.tar.gz $epoch 0 0 100644
data.tar.gz $epoch 0 0 100644"
if [[ $members == "$expected_members" ]]; then
    pass "archive members in order, with the time of the sources, root's, mode 644"
else
    fail "archive members differ:"
    diff <(echo "$expected_members") <(echo "$members") | sed 's/^/    /'
fi

root=$work/root
dpkg-deb --extract "$deb" "$root"
depends=$(field Depends)
# --- the binaries -----------------------------------------------------------
for program in bootclock bootclock-plan; do
    binary=$root/usr/sbin/$program
    header=$(readelf --file-header "$binary" 2>&1)
    check "$program: ELF class $class" grep -q "Class: *$class\$" <<<"$header"
    check "$program: ELF machine $machine" grep -q "Machine: *$machine\$" <<<"$header"
    sections=$(readelf --section-headers --wide "$binary")
    check "$program: binary is stripped" lacks ' \.(symtab|debug_info) ' "$sections"
    program_headers=$(readelf --program-headers --dynamic "$binary")
    if [[ -n $interpreter ]]; then
        check "$program: interpreter $interpreter" \
            grep -qF "[Requesting program interpreter: $interpreter]" <<<"$program_headers"
    else
        check "$program: binary is static: no interpreter, no shared libraries" \
            lacks 'INTERP|NEEDED|DYNAMIC' "$program_headers"
    fi
    if [[ $arch == armhf || $arch == armel ]]; then
        # What the ARM1176 of the Pi 1 and Zero runs: an architecture up to
        # ARMv6 (v6K and v6KZ included, not v6T2), ARM code or Thumb-1, no NEON,
        # floating point (if any) in VFPv2.
        attributes=$(readelf --arch-specific "$binary")
        cpu_arch=$(sed -n 's/^ *Tag_CPU_arch: //p' <<<"$attributes")
        check "$program: CPU architecture at most ARMv6 ($cpu_arch)" \
            grep -Eqx 'v4|v4T|v5T|v5TE|v5TEJ|v6|v6KZ|v6K' <<<"$cpu_arch"
        check "$program: no Thumb-2 code ($(sed -n 's/^ *Tag_THUMB_ISA_use: //p' <<<"$attributes"))" \
            lacks 'Tag_THUMB_ISA_use: Thumb-2' "$attributes"
        check "$program: no NEON, no VFP beyond VFPv2" \
            lacks 'Tag_Advanced_SIMD_arch|Tag_FP_arch: (VFPv[3-9]|FP for ARMv8)' "$attributes"
    fi
done
if [[ -n $interpreter ]]; then
    check "Depends names libc6, libgcc-s1 and libstdc++6 ($depends)" \
        grep -Eq '^libc6 \(>= [0-9.]+\), libgcc-s1( \([^)]*\))?, libstdc\+\+6( \([^)]*\))?$' \
        <<<"$depends"
else
    check "static binaries, no Depends ($depends)" test -z "$depends"
fi
binary=$root/usr/sbin/bootclock
planner=$root/usr/sbin/bootclock-plan

# The binary runs, and stops where bootclock stops before touching anything,
# on every processor it is for.
run() { # run EXPECTED_STATUS ARGS...: no output on either stream
    local expected=$1
    shift
    # shellcheck disable=SC2086 # the launcher is a list of words
    $launcher "$binary" "$@" >"$work/out" 2>"$work/err"
    local status=$?
    check "${launcher:+$launcher: }bootclock $* exits $expected and prints nothing (status $status)" \
        test "$status" -eq "$expected" -a ! -s "$work/out" -a ! -s "$work/err"
}
# The planner prints its help, refuses a bad command line with status 2, and
# plans over a config.txt without root's boot directory: a JSON report whose
# "after" holds the extreme block.
printf 'dtparam=audio=on\n[all]\n' >"$work/config.txt"
plan() { # plan EXPECTED_STATUS ARGS...: the planner's status, output in $work/out and err
    local expected=$1
    shift
    # shellcheck disable=SC2086 # the launcher is a list of words
    $launcher "$planner" "$@" >"$work/out" 2>"$work/err"
    local status=$?
    check "${launcher:+$launcher: }bootclock-plan $* exits $expected (status $status)" \
        test "$status" -eq "$expected"
}
for launcher in "${launchers[@]}"; do
    run 0 --help
    run 0 -h
    run 0 --debug --help
    run 1 --bogus
    run 1 --bogus --help
    plan 0 --help
    check "  and prints its help" grep -q '^Usage: bootclock-plan' "$work/out"
    plan 2 --bogus
    check "  and prints the usage line on standard error" grep -q '^usage: bootclock-plan' "$work/err"
    plan 0 --config "$work/config.txt" --extreme
    check "  and reports the extreme block to be written" \
        grep -qF '"after": "dtparam=audio=on\n[all]\n\n#UC8776832\n#' "$work/out"
    check "  and changes nothing" cmp -s "$work/config.txt" <(printf 'dtparam=audio=on\n[all]\n')
done

# --- manual pages -----------------------------------------------------------
for page_name in bootclock bootclock-plan; do
    page=$root/usr/share/man/man8/$page_name.8.gz
    title=${page_name^^}
    check "$page_name.8: gzip with maximum compression" \
        grep -q "max compression" <<<"$(file "$page")"
    check "$page_name.8: no file name or time stamp (gzip -n)" \
        test "$(od -An -tx1 -j3 -N5 "$page" | tr -d ' \n')" = 0000000000
    check "$page_name.8 is doc/$page_name.8" cmp -s <(gzip -dc "$page") "$repo/doc/$page_name.8"
    check "$page_name.8 names version $version" \
        grep -q "^\.TH $title 8 [0-9-]* \"bootclock $version\"" <(gzip -dc "$page")
    warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
    check "$page_name.8 renders without warnings${warnings:+: $warnings}" test -z "$warnings"
    if command -v man >/dev/null; then
        rendered=$(MANWIDTH=80 man -l "$page" 2>&1 | col -b)
        check "man -l shows $page_name.8" grep -Eq "$page_name +- +" <<<"$rendered"
        for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' FILES EXAMPLES 'SEE ALSO'; do
            check "$page_name.8 has $section" grep -q "^$section" <<<"$rendered"
        done
    fi
done
if command -v man >/dev/null; then
    see_also() { MANWIDTH=80 man -l "$root/usr/share/man/man8/$1.8.gz" 2>&1 | col -b | sed -n '/^SEE ALSO/,$p'; }
    check "bootclock.8 names bootclock-plan(8)" grep -qF 'bootclock-plan(8)' <(see_also bootclock)
    check "bootclock-plan.8 names bootclock(8)" grep -qF 'bootclock(8)' <(see_also bootclock-plan)
    check "bootclock.8 has RECOVERY" grep -q '^RECOVERY' <(MANWIDTH=80 man -l "$root/usr/share/man/man8/bootclock.8.gz" 2>&1 | col -b)
fi
check "changelog.gz is doc/changelog" \
    cmp -s <(gzip -dc "$root/usr/share/doc/bootclock/changelog.gz") "$repo/doc/changelog"
check "copyright is doc/copyright" \
    cmp -s "$root/usr/share/doc/bootclock/copyright" "$repo/doc/copyright"
# The firmware settings page is over 4 KiB, so Debian wants it compressed
# (gzip -9n, like the manual page); the manual page names it where it is.
settings=usr/share/doc/bootclock/firmware-settings.md.gz
check "firmware-settings.md.gz is docs/firmware-settings.md" \
    cmp -s <(gzip -dc "$root/$settings") "$repo/docs/firmware-settings.md"
check "firmware-settings.md.gz is gzip with maximum compression, no name or time stamp" \
    test "$(od -An -tx1 -j3 -N6 "$root/$settings" | tr -d ' \n')" = 000000000002
check "bootclock.8 points to /$settings" \
    grep -qF "/$settings" <(gzip -dc "$root/usr/share/man/man8/bootclock.8.gz" | groff -man -Tascii -rLL=200n 2>/dev/null | col -b)
# The recovery steps of a board that does not come back, the same way; the
# manual page's RECOVERY section and its SEE ALSO both name them.
recovery=usr/share/doc/bootclock/recovery.md.gz
check "recovery.md.gz is docs/recovery.md" \
    cmp -s <(gzip -dc "$root/$recovery") "$repo/docs/recovery.md"
check "recovery.md.gz is gzip with maximum compression, no name or time stamp" \
    test "$(od -An -tx1 -j3 -N6 "$root/$recovery" | tr -d ' \n')" = 000000000002
rendered_page=$(gzip -dc "$root/usr/share/man/man8/bootclock.8.gz" | groff -man -Tascii -rLL=200n 2>/dev/null | col -b)
check "bootclock.8's RECOVERY points to /$recovery" \
    grep -qF "/$recovery" <(sed -n '/^RECOVERY/,/^[A-Z]/p' <<<"$rendered_page")
check "bootclock.8's SEE ALSO names /$recovery" \
    grep -qF "/$recovery" <(sed -n '/^SEE ALSO/,$p' <<<"$rendered_page")
# doc/copyright states the licence of LICENSE: the same holder and year, and
# its text as the License paragraph ("." for an empty line, one blank indent).
copyright_holder=$(sed -n 's/^Copyright (c) //p' "$repo/LICENSE")
check "copyright names the holder of LICENSE ($copyright_holder)" \
    grep -qxF "Copyright: $copyright_holder" "$repo/doc/copyright"
check "copyright's License: MIT paragraph is the text of LICENSE" cmp -s \
    <(awk 'text && /^$/ { exit } text { sub(/^ /, ""); sub(/^\.$/, ""); print }
           previous == "" && $0 == "License: MIT" { text = 1 } { previous = $0 }' "$repo/doc/copyright") \
    <(sed -n '/^Permission/,$p' "$repo/LICENSE")

# --- bash completion --------------------------------------------------------
completion=$root/usr/share/bash-completion/completions/bootclock
check "completion is completion/bootclock.bash" cmp -s "$completion" "$repo/completion/bootclock.bash"
offered=$(bash -c 'source "$1"; COMP_WORDS=(bootclock --); COMP_CWORD=1; _bootclock; echo "${COMPREPLY[*]}"' \
    _ "$completion")
check "completion offers the switches (${offered})" \
    test "$offered" = "--undo --extreme --lotto --force --singlecore --debug --help"
completion=$root/usr/share/bash-completion/completions/bootclock-plan
check "completion is completion/bootclock-plan.bash" \
    cmp -s "$completion" "$repo/completion/bootclock-plan.bash"
offered=$(bash -c 'source "$1"; COMP_WORDS=(bootclock-plan --extreme --); COMP_CWORD=2; _bootclock_plan
    echo "${COMPREPLY[*]}"' _ "$completion")
check "bootclock-plan completion offers the rest (${offered})" \
    test "$offered" = "--config --undo --lotto --force --singlecore --outcome --write --against --help"

# --- lintian ----------------------------------------------------------------
if command -v lintian >/dev/null; then
    lintian --allow-root --fail-on error,warning "$deb" >"$work/lintian" 2>&1
    status=$?
    check "lintian finds no errors or warnings" test "$status" -eq 0
    sed 's/^/    /' "$work/lintian"
else
    echo "skip: lintian is not installed"
fi

checks_end "$(basename "$deb")"
