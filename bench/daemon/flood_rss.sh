#!/usr/bin/env bash
# Memory of one quorvex worker across connection floods: its resident size when idle, while
# COUNT TLS connections (one request each) are held, and a few seconds after they all closed,
# for FLOODS floods in a row. The figure that matters is "after / idle": memory a flood took
# must come back (target: at most 2).
#
# usage: bench/daemon/flood_rss.sh [BUILD_DIR]            (6 floods of 8000 connections)
#        COUNT=2000 FLOODS=3 bench/daemon/flood_rss.sh    (quicker)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
bench_name=flood-rss
[ -x "$bin" ] || { echo "flood_rss.sh: no quorvex binary in $build" >&2; exit 1; }
COUNT=${COUNT:-8000}
FLOODS=${FLOODS:-6}
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/hostile_lib.sh"

start_peer_backend || exit 1
start_soak_quorvex "" /dev/null || exit 1
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$W/status"; }

flood() {  # count: opens, holds, samples, closes; sets held peak
  local fifo=$tmp/go
  rm -f "$fifo"; mkfifo "$fifo"
  python3 "$peers" flood "$QV" "$1" < "$fifo" > "$tmp/flood.out" 2>&1 &
  local fp=$!
  exec 3>"$fifo"
  for _ in $(seq 1 1200); do [ -s "$tmp/flood.out" ] && break; sleep 0.1; done
  held=$(head -1 "$tmp/flood.out")
  peak=$(rss)
  echo >&3
  exec 3>&-
  for _ in $(seq 1 300); do kill -0 $fp 2>/dev/null || break; sleep 0.1; done
}

flood 100  # warm-up: the first connections' one-time allocations
sleep 3
idle=$(rss)
printf "%-6s %10s %12s %12s %12s %8s\n" flood held "idle KiB" "peak KiB" "after KiB" after/idle
for i in $(seq 1 "$FLOODS"); do
  flood "$COUNT"
  sleep 3
  after=$(rss)
  printf "%-6s %10s %12s %12s %12s %8s\n" "$i" "$held" "$idle" "$peak" "$after" \
    "$(awk -v a="$after" -v b="$idle" 'BEGIN { printf "%.2f", a / b }')"
done
