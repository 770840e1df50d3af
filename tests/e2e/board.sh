#!/usr/bin/env bash
# board.sh: run bootclock once on a simulated Raspberry Pi board.
#
# Usage (as root):
#   BOOTCLOCK_BIN=path/to/bootclock tests/e2e/board.sh --out DIR [board options] [-- bootclock arguments]
# for example
#   BOOTCLOCK_BIN=build/default/bootclock tests/e2e/board.sh --out /tmp/run \
#       --model "Raspberry Pi 4 Model B Rev 1.4" --mode ro \
#       --config tests/e2e/fixtures/config-rpios.txt --path tests/e2e/fakes/chatty \
#       -- --extreme --debug
#   cat /tmp/run/status /tmp/run/stdout /tmp/run/mount-state
# From C++, tests/e2e/board_runner.h wraps this script (run_on_board); the
# table of cases in tests/e2e/e2e_test.cpp uses it, and it runs whole under a
# launcher or another binary when BOARD_LAUNCHER / BOOTCLOCK_BIN are set.
#
# Every run builds a fresh board in a private mount namespace
# (unshare --mount --propagation private) and changes root into it, so the
# machine's own /boot and /proc are never touched. Inside the board:
#   /            a tmpfs; /usr, /etc, /tmp and /dev are bind mounts of the
#                machine's own, /bin, /sbin, /lib* the usual symbolic links
#                into /usr (or bind mounts where they are directories)
#   /proc        a tmpfs holding the fake device-tree/model and cpuinfo given
#                below (neither exists unless given); every other entry is a
#                symbolic link into a fresh proc mounted at /.board/proc, so
#                /proc/self, /proc/mounts, /proc/sys, /proc/<pid> ... work for
#                mount, setpriv, strace, qemu and the sanitizers
#   /boot        a plain directory of the root tmpfs (not a mount point)
#   /run         a tmpfs of its own, as on a real system (bootclock's run lock
#                lives there)
#   partition    a tmpfs mounted read-only or read-write at /boot/firmware,
#                /boot/efi or /boot itself (source name "bootfs")
#   config.txt   in the partition, or in the directory given by --config-dir
#   further      tmpfs mounts (--mount), links (--link) and special files
#                (--node), as a strange image or a mistake would set them up
# bootclock runs as /.board/bin/bootclock (a copy of the binary) with the
# environment PATH, HOME=/root, LANG=C.UTF-8 (and TZ, ASAN_OPTIONS,
# UBSAN_OPTIONS, LSAN_OPTIONS when set) and stdin from /dev/null; `mount` is
# the machine's real one unless a fake comes first on PATH. Where the kernel
# allows, the board has its own pid namespace and /proc/<pid> works too.
#
# Board options:
#   --out DIR             results go here (created; required)
#   --model TEXT          /proc/device-tree/model holds TEXT and a NUL byte,
#                         as on a real board
#   --model-file FILE     /proc/device-tree/model holds exactly FILE's bytes
#   --cpuinfo TEXT        /proc/cpuinfo holds TEXT and a line feed
#   --cpuinfo-file FILE   /proc/cpuinfo holds exactly FILE's bytes
#   --partition DIR       where the boot partition is mounted: /boot/firmware
#                         (default), /boot/efi, /boot, or "none"
#   --mode ro|rw          the partition's mount state before the run (default ro)
#   --config FILE         config.txt holds exactly FILE's bytes
#   --config-dir DIR      the directory that holds config.txt (default: the
#                         partition); /boot/firmware, /boot or /boot/efi
#   --user root|nobody    nobody runs bootclock through
#                         setpriv --reuid=65534 --regid=65534 --clear-groups
#   --path DIR            a directory of fake executables put first on PATH
#                         (repeatable; the first given comes first); each is
#                         bind-mounted at /.board/path/N, writable if DIR is
#   --bind PATH           make a further host file or directory visible at the
#                         same path inside the board (repeatable; paths under
#                         /usr, /etc, /tmp and /dev are visible anyway). It
#                         shows in the mount listing: a path containing "/boot"
#                         changes what bootclock finds there
#   --file DEST=SOURCE    put a copy of the file SOURCE at DEST on the board
#                         before the run (repeatable; e.g. a second config.txt
#                         at /boot/config.txt, or /proc/device-tree/compatible);
#                         DEST must not lie in the machine's own directories
#   --mount DIR           a further tmpfs mounted at DIR on the board (source
#                         name "board-extra"; repeatable), after the partition
#                         and before any --file, --link or --node, so that
#                         those can lie in it; e.g. /srv, or a directory inside
#                         the partition
#   --link DEST=TARGET    DEST on the board is a symbolic link to TARGET
#                         (repeatable; e.g. /boot/firmware/config.txt=/srv/x);
#                         made after every --file, replacing what was there
#   --node DEST=KIND      DEST on the board is a special file (repeatable), made
#                         like --link: KIND is fifo, socket, directory, or
#                         null or zero, a character device of /dev/null's or
#                         /dev/zero's kind (1:3, 1:5)
#   --time-limit SECONDS  kill bootclock (SIGKILL, status 137) if it runs
#                         longer, so that a run that hangs ends
#   --collect DEST        record DEST after the run in files/DEST, as a --file
#                         is, when it is a regular file (repeatable; for files
#                         the run may create)
#   --launcher WORDS      command prefix for bootclock, split at blanks, no
#                         quoting (e.g. "strace -f -o /tmp/t -e inject=write:error=EIO"
#                         or "qemu-aarch64 -L /usr/aarch64-linux-gnu"); it
#                         runs inside the board, after setpriv for --user nobody.
#                         Files it writes must lie under /tmp (or a --bind path)
#                         to be seen outside. For anything that needs quoting,
#                         point it at a wrapper script.
#   --bootclock FILE      the binary to run (overrides BOOTCLOCK_BIN)
#
# Environment of this script (the test side only; bootclock never sees it):
#   BOOTCLOCK_BIN    the bootclock binary (default for --bootclock)
#   BOARD_LAUNCHER   default for --launcher (e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu")
#   BOARD_PATH       colon-separated fake-executable directories, put on PATH
#                    before those of --path
#   BOARD_BIND       colon-separated paths, as --bind
#
# Results in DIR (each file is rewritten by every run):
#   status         bootclock's exit status (128+N when killed by signal N)
#   stdout, stderr its standard output and standard error, byte for byte
#   command        the command line that ran inside the board
#   config-before  config.txt before the run (absent when there was none)
#   config-after   config.txt after the run, links followed on the board
#                  (absent when that is no regular file)
#   config-dir     the names in the config.txt directory after the run, one a
#                  line, sorted (shows leftover temporary files)
#   mount-state    "ro" or "rw": the partition's state after the run; "none"
#                  without a partition, "unmounted" if it went away
#   mounts         the board's mounts after the run, "TARGET OPTIONS" a line
#   files/DEST     each --file DEST after the run (absent when it went away),
#                  and each --collect DEST that is a regular file
#   tree           every entry of the config.txt directory and of the
#                  directories of every --file, --link and --node DEST and
#                  --mount DIR (none under /proc), one a line, sorted: its
#                  path, its kind (file, directory, link, fifo, socket, char,
#                  block) and, for a link, "-> TARGET", for a device
#                  "MAJOR:MINOR"
#   time-before, time-after
#                  the local time as 14 digits (YYYYMMDDhhmmss) just before and
#                  just after the run, to check timestamps bootclock wrote
#
# Exit status: 0 when bootclock ran (whatever its own status), 77 when the
# board cannot be built here (not root, no unshare, no namespaces; the reason
# is on standard error), 2 for a usage error, 1 for any other harness failure.
set -euo pipefail

# Absolute form of a path, into the variable named first (no process needed).
absolute() {
    if [[ $2 == /* ]]; then
        printf -v "$1" '%s' "$2"
    else
        printf -v "$1" '%s' "$PWD/$2"
    fi
}
self=${BASH_SOURCE[0]}
absolute self "$self"

die() {
    echo "board.sh: $*" >&2
    exit 1
}
usage_error() {
    echo "board.sh: $* (see the comment at the top of $self)" >&2
    exit 2
}
skip() {
    echo "board.sh: SKIP: $*" >&2
    exit 77
}

# resolve_all ARRAY TEST WHAT PATH...: each PATH made absolute, appended to
# the array ARRAY; one that fails "test TEST PATH" (-d, -e) ends the run,
# named as WHAT.
resolve_all() {
    local -n resolved=$1
    local test=$2 what=$3 path
    shift 3
    for path in "$@"; do
        test "$test" "$path" || die "$what $path does not exist"
        absolute path "$path"
        resolved+=("$path")
    done
}

in_namespace=false
out=""
model_text="" model_file="" have_model=false
cpuinfo_text="" cpuinfo_file="" have_cpuinfo=false
partition=/boot/firmware
mode=ro
config_file=""
config_dir=""
user=root
paths=()
binds=()
files=()
extra_mounts=()
link_specs=()
node_specs=()
collect=()
time_limit=""
launcher=${BOARD_LAUNCHER-}
bootclock=${BOOTCLOCK_BIN-}
if [[ -n ${BOARD_PATH-} ]]; then
    IFS=: read -r -a paths <<<"$BOARD_PATH"
fi
if [[ -n ${BOARD_BIND-} ]]; then
    IFS=: read -r -a binds <<<"$BOARD_BIND"
fi

need_value() {
    [[ $# -ge 2 ]] || usage_error "$1 needs a value"
}
while [[ $# -gt 0 ]]; do
    case $1 in
    --in-namespace) in_namespace=true ;;
    --out) need_value "$@"; out=$2; shift ;;
    --model) need_value "$@"; model_text=$2; model_file=""; have_model=true; shift ;;
    --model-file) need_value "$@"; model_file=$2; have_model=true; shift ;;
    --cpuinfo) need_value "$@"; cpuinfo_text=$2; cpuinfo_file=""; have_cpuinfo=true; shift ;;
    --cpuinfo-file) need_value "$@"; cpuinfo_file=$2; have_cpuinfo=true; shift ;;
    --partition) need_value "$@"; partition=$2; shift ;;
    --mode) need_value "$@"; mode=$2; shift ;;
    --config) need_value "$@"; config_file=$2; shift ;;
    --config-dir) need_value "$@"; config_dir=$2; shift ;;
    --user) need_value "$@"; user=$2; shift ;;
    --path) need_value "$@"; paths+=("$2"); shift ;;
    --bind) need_value "$@"; binds+=("$2"); shift ;;
    --file) need_value "$@"; files+=("$2"); shift ;;
    --mount) need_value "$@"; extra_mounts+=("$2"); shift ;;
    --link) need_value "$@"; link_specs+=("$2"); shift ;;
    --node) need_value "$@"; node_specs+=("$2"); shift ;;
    --time-limit) need_value "$@"; time_limit=$2; shift ;;
    --collect) need_value "$@"; collect+=("$2"); shift ;;
    --launcher) need_value "$@"; launcher=$2; shift ;;
    --bootclock) need_value "$@"; bootclock=$2; shift ;;
    --) shift; break ;;
    *) usage_error "unknown option '$1'" ;;
    esac
    shift
done
bootclock_args=("$@")

[[ -n $out ]] || usage_error "--out DIR is required"
[[ -n $bootclock ]] || usage_error "no bootclock binary: set BOOTCLOCK_BIN or give --bootclock"
case $partition in
/boot/firmware | /boot/efi | /boot | none) ;;
*) usage_error "--partition must be /boot/firmware, /boot/efi, /boot or none" ;;
esac
case $mode in ro | rw) ;; *) usage_error "--mode must be ro or rw" ;; esac
case $user in root | nobody) ;; *) usage_error "--user must be root or nobody" ;; esac
[[ -z $time_limit || $time_limit =~ ^[1-9][0-9]*$ ]] || usage_error "--time-limit needs a number of seconds"
if [[ -z $config_dir ]]; then
    config_dir=$partition
fi
if [[ -n $config_file ]]; then
    case $config_dir in
    /boot/firmware | /boot/efi | /boot) ;;
    *) usage_error "--config needs --config-dir /boot/firmware, /boot or /boot/efi (or a partition)" ;;
    esac
fi

# ---------------------------------------------------------------------------
# Outside: check what the board needs, then re-run this script in a private
# mount namespace.
if ! $in_namespace; then
    [[ $EUID -eq 0 ]] || skip "needs root to build the simulated board (running as uid $EUID)"
    for tool in unshare chroot setpriv findmnt mount env date; do
        command -v "$tool" >/dev/null || skip "'$tool' is not installed"
    done
    absolute bootclock "$bootclock"
    [[ -f $bootclock && -x $bootclock ]] || die "bootclock binary $bootclock is not an executable file"
    for file in "$model_file" "$cpuinfo_file" "$config_file"; do
        [[ -z $file || -f $file ]] || die "no such file: $file"
    done
    resolved_paths=() resolved_binds=()
    resolve_all resolved_paths -d "fake executable directory" "${paths[@]}"
    resolve_all resolved_binds -e "--bind path" "${binds[@]}"
    absolute out "$out"
    if [[ ! -d $out ]]; then
        mkdir -p "$out"
    elif [[ -e $out/status || -e $out/files ]]; then
        rm -rf "$out"/{status,stdout,stderr,command,config-before,config-after,config-dir} \
            "$out"/{mount-state,mounts,time-before,time-after,files,tree}
    fi
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/bootclock-board.XXXXXX")
    trap 'rm -rf -- "$scratch" "$scratch.stderr"' EXIT
    # Hand everything over as options again; the inner run reads them the same way.
    inner=(--in-namespace --out "$out" --partition "$partition" --mode "$mode" --user "$user"
        --bootclock "$bootclock" --launcher "$launcher")
    # hand_over NAME TEXT FILE: "--NAME-file FILE" (made absolute) when FILE
    # is given, "--NAME TEXT" otherwise.
    hand_over() {
        local name=$1 text=$2 file=$3
        if [[ -n $file ]]; then
            absolute file "$file"
            inner+=("--$name-file" "$file")
        else
            inner+=("--$name" "$text")
        fi
    }
    if $have_model; then hand_over model "$model_text" "$model_file"; fi
    if $have_cpuinfo; then hand_over cpuinfo "$cpuinfo_text" "$cpuinfo_file"; fi
    if [[ -n $config_file ]]; then
        absolute config_file "$config_file"
        inner+=(--config "$config_file" --config-dir "$config_dir")
    fi
    for dir in "${resolved_paths[@]}"; do inner+=(--path "$dir"); done
    for path in "${resolved_binds[@]}"; do inner+=(--bind "$path"); done
    # board_path_ok OPTION PATH: PATH may be made on the board.
    board_path_ok() {
        [[ $2 == /?* && $2 != */ ]] || usage_error "$1 needs an absolute path, not '$2'"
        case /${2#/} in
        /usr/* | /etc/* | /tmp/* | /dev/* | /bin/* | /sbin/* | /lib*/* | /.board/*)
            usage_error "$1 $2: that directory is the machine's own or the harness's" ;;
        esac
    }
    for file in "${files[@]}"; do
        dest=${file%%=*}
        source=${file#*=}
        [[ $file == *=* && -n $source ]] || usage_error "--file needs DEST=SOURCE, not '$file'"
        board_path_ok --file "$dest"
        [[ -f $source ]] || die "no such file: $source"
        absolute source "$source"
        inner+=(--file "$dest=$source")
    done
    for dir in "${extra_mounts[@]}"; do
        board_path_ok --mount "$dir"
        case $dir in /proc | /proc/* | /run | "$partition") usage_error "--mount $dir: the board has its own" ;; esac
        inner+=(--mount "$dir")
    done
    for link in "${link_specs[@]}"; do
        [[ $link == *=?* ]] || usage_error "--link needs DEST=TARGET, not '$link'"
        board_path_ok --link "${link%%=*}"
        inner+=(--link "$link")
    done
    for node in "${node_specs[@]}"; do
        case ${node#*=} in fifo | socket | directory | null | zero) ;; *)
            usage_error "--node needs DEST=fifo|socket|directory|null|zero, not '$node'" ;;
        esac
        board_path_ok --node "${node%%=*}"
        inner+=(--node "$node")
    done
    if [[ -n $time_limit ]]; then
        inner+=(--time-limit "$time_limit")
    fi
    for dest in "${collect[@]}"; do
        board_path_ok --collect "$dest"
        inner+=(--collect "$dest")
    done
    # A pid namespace as well where possible: its process ids are small and
    # predictable, so /proc/<pid> can be offered too (the sanitizers need it).
    # The inner run marks that it got in; without the mark unshare itself
    # failed, and the next, smaller set of namespaces is tried.
    for namespaces in "--mount --pid --fork" "--mount"; do
        status=0
        # shellcheck disable=SC2086 # the namespace options are separate words
        BOARD_PATH="" BOARD_BIND="" BOARD_SCRATCH="$scratch" \
            unshare $namespaces --propagation private -- "$BASH" "$self" "${inner[@]}" \
            -- "${bootclock_args[@]}" 2>"$scratch.stderr" || status=$?
        if [[ -e $scratch/.entered ]]; then
            if [[ -s $scratch.stderr ]]; then
                cat "$scratch.stderr" >&2
            fi
            rm -f "$scratch.stderr"
            exit "$status"
        fi
    done
    reason=$(<"$scratch.stderr")
    rm -f "$scratch.stderr"
    skip "cannot create a private mount namespace: ${reason:-unshare failed}"
fi

# ---------------------------------------------------------------------------
# Inside the private mount namespace: build the board under $root.
scratch=${BOARD_SCRATCH:?}
: >"$scratch/.entered"
root=$scratch
umask 022
mount -t tmpfs -o mode=755 board-root "$root"

# The machine's system directories, so that bash, mount, setpriv, strace and
# qemu work inside; /bin, /lib ... are usually links into /usr.
system_dirs=(usr etc tmp)
system_links=()
for name in bin sbin lib lib32 lib64 libx32; do
    if [[ -L /$name ]]; then
        system_links+=("/$name")
    elif [[ -d /$name ]]; then
        system_dirs+=("$name")
    fi
done
if [[ ${#system_links[@]} -gt 0 ]]; then
    cp -P "${system_links[@]}" "$root/"
fi
# Further host paths appear at their own path, unless already visible through
# the directories above (creating them there would create them on the machine).
same_path_dirs=()
same_path_files=()
visible_tops=" dev ${system_dirs[*]} ${system_links[*]//\//} "
for path in "${binds[@]}"; do
    top=${path#/}
    top=${top%%/*}
    [[ $visible_tops == *" $top "* ]] && continue
    case $top in proc | boot | run) usage_error "cannot bind $path: the board has its own /$top" ;; esac
    if [[ -d $path ]]; then
        same_path_dirs+=("$path")
    else
        same_path_files+=("$path")
    fi
done
board_dirs=(proc boot dev run .board/proc .board/bin "${system_dirs[@]}")
if $have_model; then
    board_dirs+=(.board/device-tree)
fi
for i in "${!paths[@]}"; do
    board_dirs+=(".board/path/$i")
done
for path in "${same_path_dirs[@]}"; do
    board_dirs+=("${path#/}")
done
for path in "${same_path_files[@]}"; do
    board_dirs+=("$(dirname "${path#/}")")
done
if [[ $partition != none ]]; then
    board_dirs+=("${partition#/}")
fi
(cd "$root" && mkdir -p "${board_dirs[@]}")
for path in "${same_path_files[@]}"; do
    : >"$root$path"
done
# A copy, not a bind mount: its path must not show up in the mount listing,
# and it must be executable by nobody whatever the directories above it allow.
cp "$bootclock" "$root/.board/bin/bootclock"

for dir in "${system_dirs[@]}"; do
    mount --bind "/$dir" "$root/$dir"
done
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=755 board-run "$root/run"
for path in "${same_path_dirs[@]}" "${same_path_files[@]}"; do
    mount --bind "$path" "$root$path"
done
board_path=""
for i in "${!paths[@]}"; do
    mount --bind "${paths[$i]}" "$root/.board/path/$i"
    board_path+="/.board/path/$i:"
done
board_path+=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# /proc: the fake board files, and the rest of a fresh proc through links.
mount -t proc proc "$root/.board/proc"
mount -t tmpfs -o mode=755 board-proc "$root/proc"
links=()
for entry in "$root"/.board/proc/*; do
    name=${entry##*/}
    case $name in
    cpuinfo | device-tree) ;; # the board's own, below
    *[!0-9]*) links+=("/.board/proc/$name") ;;
    *) ;; # process directories: below
    esac
done
proc_names=" ${links[*]##*/} "
if [[ $$ -eq 1 ]]; then
    # In our own pid namespace the processes of the run get small ids.
    for ((pid = 1; pid <= 1024; pid++)); do
        links+=("/.board/proc/$pid")
    done
fi
if $have_model; then
    # As on a real board, /proc/device-tree is a link to the tree's directory.
    links+=(/.board/device-tree)
fi
ln -s -t "$root/proc" "${links[@]}"
if $have_model; then
    if [[ -n $model_file ]]; then
        cp "$model_file" "$root/.board/device-tree/model"
    else
        printf '%s\0' "$model_text" >"$root/.board/device-tree/model"
    fi
fi
if $have_cpuinfo; then
    if [[ -n $cpuinfo_file ]]; then
        cp "$cpuinfo_file" "$root/proc/cpuinfo"
    else
        printf '%s\n' "$cpuinfo_text" >"$root/proc/cpuinfo"
    fi
fi

# The boot partition, further mounts and config.txt.
if [[ $partition != none ]]; then
    mount -t tmpfs -o mode=755,size=16m bootfs "$root$partition"
fi
for dir in "${extra_mounts[@]}"; do
    mkdir -p "$root$dir"
    mount -t tmpfs -o mode=755,size=1m board-extra "$root$dir"
done
if [[ -n $config_file ]]; then
    [[ -d $root$config_dir ]] || mkdir -p "$root$config_dir"
    cp "$config_file" "$root$config_dir/config.txt"
    cp "$config_file" "$out/config-before"
fi
# Where a board path lies as seen from outside the board's root: links that
# lead into /.board must not be followed from here.
outside_path() {
    if $have_model && [[ $2 == /proc/device-tree/* ]]; then
        printf -v "$1" '%s' "$root/.board/device-tree/${2#/proc/device-tree/}"
    else
        printf -v "$1" '%s' "$root$2"
    fi
}
for file in "${files[@]}"; do
    dest=${file%%=*}
    if [[ $dest == /proc/* ]]; then
        name=${dest#/proc/}
        name=${name%%/*}
        [[ $proc_names != *" $name "* && $name == *[!0-9]* ]] ||
            usage_error "--file $dest: /proc/$name belongs to the machine's proc"
    fi
    outside_path target "$dest"
    [[ -d ${target%/*} ]] || mkdir -p "${target%/*}"
    cp "${file#*=}" "$target"
done
for link in "${link_specs[@]}"; do
    dest=$root${link%%=*}
    [[ -d ${dest%/*} ]] || mkdir -p "${dest%/*}"
    rm -rf "$dest"
    ln -s "${link#*=}" "$dest"
done
for node in "${node_specs[@]}"; do
    dest=$root${node%%=*}
    [[ -d ${dest%/*} ]] || mkdir -p "${dest%/*}"
    rm -rf "$dest"
    case ${node#*=} in
    fifo) mkfifo "$dest" ;;
    directory) mkdir "$dest" ;;
    null) mknod "$dest" c 1 3 ;;
    zero) mknod "$dest" c 1 5 ;;
    socket)
        # perl-base is on every Debian system; the socket stays after it exits.
        perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die "$!\n"' \
            "$dest" ;;
    esac
done
if [[ $partition != none && $mode == ro ]]; then
    mount -o remount,ro "$root$partition"
fi

# ---------------------------------------------------------------------------
# Run bootclock.
run_env=(env -i "PATH=$board_path" HOME=/root LANG=C.UTF-8)
for name in TZ ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    if [[ -n ${!name-} ]]; then
        run_env+=("$name=${!name}")
    fi
done
command=("${run_env[@]}")
if [[ $user == nobody ]]; then
    command+=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
read -r -a launcher_words <<<"$launcher"
command+=("${launcher_words[@]}" /.board/bin/bootclock "${bootclock_args[@]}")
printf '%q ' "${command[@]}" >"$out/command"
echo >>"$out/command"

# bash's own clock formatting, in the same time zone as bootclock's.
printf '%(%Y%m%d%H%M%S)T\n' -1 >"$out/time-before"
runner=(chroot "$root")
if [[ -n $time_limit ]]; then
    runner=(timeout --signal=KILL "$time_limit" "${runner[@]}")
fi
status=0
"${runner[@]}" "${command[@]}" </dev/null >"$out/stdout" 2>"$out/stderr" || status=$?
printf '%(%Y%m%d%H%M%S)T\n' -1 >"$out/time-after"
echo "$status" >"$out/status"

# ---------------------------------------------------------------------------
# What the run left behind.
# Followed on the board (an absolute link means the board's path), and only
# when it leads to a regular file: a FIFO or a device is never read.
if chroot "$root" /usr/bin/test -f "$config_dir/config.txt"; then
    chroot "$root" /usr/bin/cat -- "$config_dir/config.txt" >"$out/config-after"
fi
LC_ALL=C
shopt -s dotglob nullglob
names=("$root$config_dir"/*)
printf '%s\n' "${names[@]##*/}" >"$out/config-dir"
[[ ${#names[@]} -gt 0 ]] || : >"$out/config-dir"
# The board's mounts as seen inside it: "TARGET OPTIONS" per line.
state=none
[[ $partition == none ]] || state=unmounted
while read -r target options; do
    target=/${target#"$root"}
    target=${target/#\/\//\/}
    printf '%s %s\n' "$target" "$options"
    if [[ $partition != none && $target == "$partition" ]]; then
        state=${options%%,*}
    fi
done < <(findmnt -R -n -l -o TARGET,VFS-OPTIONS "$root") >"$out/mounts"
echo "$state" >"$out/mount-state"
for file in "${files[@]}"; do
    dest=${file%%=*}
    outside_path target "$dest"
    if [[ -e $target ]]; then
        mkdir -p "$out/files${dest%/*}"
        cp "$target" "$out/files$dest"
    fi
done
for dest in "${collect[@]}"; do
    outside_path target "$dest"
    if [[ -f $target && ! -L $target ]]; then
        mkdir -p "$out/files${dest%/*}"
        cp "$target" "$out/files$dest"
    fi
done
# The tree of every directory involved, nothing in it followed or read.
tree_dirs=("$config_dir" "${extra_mounts[@]}")
for entry in "${files[@]}" "${link_specs[@]}" "${node_specs[@]}"; do
    dest=${entry%%=*}
    tree_dirs+=("${dest%/*}")
done
for dir in "${tree_dirs[@]}"; do
    dir=${dir:-/}
    [[ $dir == /proc || $dir == /proc/* || ! -d $root$dir ]] && continue
    for entry in "$root${dir%/}"/*; do
        path=${entry#"$root"}
        IFS='|' read -r kind major minor < <(stat -c '%F|%t|%T' -- "$entry")
        case $kind in
        "regular file" | "regular empty file") line="$path file" ;;
        directory) line="$path directory" ;;
        "symbolic link") line="$path link -> $(readlink -- "$entry")" ;;
        fifo) line="$path fifo" ;;
        socket) line="$path socket" ;;
        "character special file") line="$path char $((16#$major)):$((16#$minor))" ;;
        "block special file") line="$path block $((16#$major)):$((16#$minor))" ;;
        *) line="$path $kind" ;;
        esac
        printf '%s\n' "$line"
    done
done | sort -u >"$out/tree"
