#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its seed corpus; new inputs go to a
# temporary directory so the committed seeds stay as they are.
set -eu
bin=$1; seeds=$2; secs=${QUORVEX_FUZZ_SECONDS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$seeds"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$work" "$seeds"
