#!/usr/bin/env bash
# Runs every libFuzzer target of the "fuzz" preset for SECONDS (default 25)
# each, starting from the seed corpus in tests/fuzz/corpus and from what
# earlier runs found (build/fuzz/work/<target>, kept between runs). Inputs
# that break a property are saved in build/fuzz/artifacts/. Prints the
# executions of each target and their total; exits non-zero on any finding.
#
#   cmake --workflow --preset fuzz && scripts/fuzz.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
build=build/fuzz
targets=$build/fuzz_targets.txt
if [[ ! -f $targets ]]; then
    echo "fuzz.sh: $targets is missing; run: cmake --workflow --preset fuzz" >&2
    exit 2
fi
mkdir -p "$build/artifacts"
total=0
failed=0
while read -r name corpus; do
    work=$build/work/${name#fuzz_}
    log=$build/$name.log
    mkdir -p "$work"
    # -rss_limit_mb: the machine is shared; -timeout: a slow input is a finding.
    if "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
        "$work" "tests/fuzz/corpus/$corpus" >"$log" 2>&1; then
        status=ok
    else
        status=FAILED
        failed=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    runs=${runs:-0}
    total=$((total + runs))
    printf '%-20s %-6s %10s executions in %s s\n' "$name" "$status" "$runs" "$seconds"
    if [[ $status != ok ]]; then
        grep -E 'property failed|ERROR|SUMMARY|Test unit written' "$log" | head -20 || true
    fi
done <"$targets"
echo "fuzzing: $total executions in total"
exit "$failed"
