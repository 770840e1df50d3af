#!/usr/bin/env bash
# Runs inside a simulated board as board.sh's launcher:
#
#   inject.sh CASE_DIR /.board/bin/bootclock [switches...]
#
# CASE_DIR/recipe (sourced) describes the case:
#   partition=/boot/firmware   where config.txt lives
#   prepare=(WORDS)            how to spoil the board before the run:
#       shrink SIZE            remount the partition with a tmpfs size of SIZE
#       big-config FILE        grow the partition to 256 MB and put FILE there
#                              as config.txt
#       config-directory       config.txt is an (empty) directory
#       config-dangling        config.txt is a symbolic link to nowhere
#       model-directory        /proc/device-tree/model is a directory
#   trace=1                    run the first bootclock under strace (-o CASE_DIR/trace)
#   strace_opts=(OPTIONS)      further strace options, e.g. an -e inject=... rule
#   followup=1                 afterwards run bootclock again, plainly; board.sh
#                              records that second run
#   watch=NAME                 a further file of the partition whose state after
#                              the first run is recorded, as config.txt's is
#                              (first-watch, first-watch-kind): what
#                              bootclock-plan --write NAME writes
# The first run's results go to CASE_DIR/first-{status,stdout,stderr,config,
# kind,dir,mount}. Without followup this script ends with the first run's status.
set -u
case_dir=$1
shift
partition=/boot/firmware
prepare=()
trace=0
strace_opts=()
followup=0
watch=""
# shellcheck source=/dev/null
source "$case_dir/recipe"
config=$partition/config.txt

writable() {
    mount -o "remount,$1" "$partition"
}

case ${prepare[0]-} in
"") ;;
shrink)
    mount -o "remount,ro,size=${prepare[1]}" "$partition" || exit 90
    ;;
big-config)
    writable rw,size=256m || exit 90
    cp "${prepare[1]}" "$config" || exit 90
    writable ro || exit 90
    ;;
config-directory)
    writable rw && rm -f "$config" && mkdir "$config" && writable ro || exit 90
    ;;
config-dangling)
    writable rw && rm -f "$config" && ln -s config.txt.missing "$config" && writable ro || exit 90
    ;;
model-directory)
    rm -f /proc/device-tree/model && mkdir -p /proc/device-tree/model || exit 90
    ;;
*)
    echo "inject.sh: unknown preparation '${prepare[0]}'" >&2
    exit 90
    ;;
esac

status=0
# bash reports a killed job on its own standard error: keep that out of what
# board.sh records for the follow-up run.
exec 3>&2 2>/dev/null
if [[ $trace == 1 ]]; then
    # LeakSanitizer cannot run under ptrace; the plain follow-up run keeps it.
    ASAN_OPTIONS=detect_leaks=0 strace -o "$case_dir/trace" "${strace_opts[@]}" "$@" \
        >"$case_dir/first-stdout" 2>"$case_dir/first-stderr" || status=$?
else
    "$@" >"$case_dir/first-stdout" 2>"$case_dir/first-stderr" || status=$?
fi
exec 2>&3 3>&-
echo "$status" >"$case_dir/first-status"

# record FILE NAME: what FILE is (first-NAME-kind... see below) and, for a
# regular file, its bytes.
record() {
    local file=$1 kind=$2 copy=$3
    if [[ -L $file ]]; then
        echo link >"$case_dir/$kind"
    elif [[ -d $file ]]; then
        echo directory >"$case_dir/$kind"
    elif [[ -f $file ]]; then
        echo file >"$case_dir/$kind"
        cp "$file" "$case_dir/$copy"
    else
        echo missing >"$case_dir/$kind"
    fi
}
record "$config" first-kind first-config
if [[ -n $watch ]]; then
    record "$partition/$watch" first-watch-kind first-watch
fi
(cd "$partition" && LC_ALL=C ls -A) >"$case_dir/first-dir"
findmnt -n -o VFS-OPTIONS --mountpoint "$partition" | cut -d, -f1 >"$case_dir/first-mount"

# board.sh copies config.txt as a file afterwards: take the directory away
# again once its outcome is recorded.
if [[ ${prepare[0]-} == config-directory && -d $config ]]; then
    writable rw && rmdir "$config" && writable ro || exit 90
fi

if [[ $followup == 1 ]]; then
    exec "$@"
fi
exit "$status"
