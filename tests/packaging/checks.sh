# checks.sh: the packaging checks' verdicts. Sourced, never run.
# shellcheck shell=bash
#   check DESCRIPTION COMMAND...  runs COMMAND; prints "ok: DESCRIPTION" when
#                                 it succeeds, "FAIL: DESCRIPTION" otherwise
#   pass TEXT / fail TEXT         print a verdict; fail counts in $failures
#   checks_end NAME               the closing line for NAME; exits 1 when a
#                                 check failed, else returns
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
checks_end() { # checks_end NAME
    if ((failures > 0)); then
        echo "$failures check(s) failed for $1"
        exit 1
    fi
    echo "all checks passed for $1"
}
