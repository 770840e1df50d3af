# checks.sh: the packaging checks' verdicts. Sourced, never run.
# shellcheck shell=bash
#   check DESCRIPTION COMMAND...  runs COMMAND; prints "ok: DESCRIPTION" when
#                                 it succeeds, "FAIL: DESCRIPTION" otherwise
#   pass TEXT / fail TEXT         print a verdict; fail counts in $failures
failures=0
pass() { echo "ok: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
