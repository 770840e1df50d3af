#!/usr/bin/env bash
# concurrent.sh: a launcher for board.sh (--launcher) that starts several
# bootclock runs on the same board at once, or one run while another process
# holds the run lock.
#
#   concurrent.sh OUT runs N BOOTCLOCK [ARGS...]
#       starts N runs together: odd-numbered ones with --extreme added, even
#       ones as given, all released at the same moment; then waits for them.
#   concurrent.sh OUT held SECONDS BOOTCLOCK [ARGS...]
#       takes /run/bootclock.lock (flock) for SECONDS, then starts one run.
#
# Each run's exit status, standard output and standard error go to
# OUT/N.status, OUT/N.out and OUT/N.err (OUT must lie under /tmp to be seen
# outside the board). Exits 0 once every run has ended.
set -u
out=$1 mode=$2 count=$3
shift 3
mkdir -p "$out"

run() {
    local n=$1
    shift
    local status=0
    "$@" >"$out/$n.out" 2>"$out/$n.err" </dev/null || status=$?
    echo "$status" >"$out/$n.status"
}

case $mode in
runs)
    # The runs queue for a shared lock on a gate file that this script holds
    # exclusively, and leave the starting line together when it lets go.
    gate=$out/gate
    exec {gate_fd}>"$gate"
    flock -x "$gate_fd"
    for ((n = 1; n <= count; n++)); do
        if ((n % 2)); then extra=(--extreme); else extra=(); fi
        (flock -s "$gate" true && run "$n" "$@" "${extra[@]}") {gate_fd}>&- &
    done
    sleep 0.5
    flock -u "$gate_fd"
    exec {gate_fd}>&-
    wait
    rm -f "$gate"
    ;;
held)
    flock /run/bootclock.lock -c "touch '$out/locked'; sleep $count" &
    holder=$!
    until [[ -e $out/locked ]]; do sleep 0.01; done
    run 1 "$@"
    wait "$holder"
    ;;
*)
    echo "concurrent.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
