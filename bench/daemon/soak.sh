#!/usr/bin/env bash
# Soak run of one quorvex worker under mixed hostile load, bounded in time: wrk keep-alive and
# new-connection load, slow-head clients, random client aborts, backend resets in the middle of
# a body and attacks (alert mode, attack log to a file), all at once. Every INTERVAL seconds it
# samples the worker's resident memory and open descriptors; at the end it prints the requests
# served, the errors and that table. Memory and descriptors should stay flat. In the mischief
# line, slow_closed counts slow heads the daemon closed (client-header-timeout 5 s here) and
# cut_seen_unclean responses cut by a backend reset that reached the client as cut.
#
# usage: bench/daemon/soak.sh [BUILD_DIR]          (default build; about ten minutes)
#        SHORT=1 bench/daemon/soak.sh [BUILD_DIR]  (one minute, for CI or a quick look)
#        DURATION=SECONDS INTERVAL=SECONDS ...      (explicit bounds)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
bench_name=soak
if [ -n "${SHORT:-}" ]; then
  DURATION=${DURATION:-60}; INTERVAL=${INTERVAL:-5}
else
  DURATION=${DURATION:-600}; INTERVAL=${INTERVAL:-30}
fi
. "$(dirname "$0")/lib.sh"
need_files "$bin"
need_cmds wrk python3 openssl
. "$(dirname "$0")/hostile_lib.sh"

start_peer_backend || exit 1
start_soak_quorvex 'MainRule "str:evil" "msg:evil arg" "mz:ARGS" id:1100;' "$tmp/attacks.log" \
  --log-level=1 --log-filename="$tmp/quorvex.log" \
  --client-header-timeout=5 --client-idle-timeout=10 --backend-read-timeout=10 || exit 1

sample() {  # t: one line "t rss_kib fds"
  local rss fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$W/status" 2>/dev/null)
  fds=$(ls "/proc/$W/fd" 2>/dev/null | wc -l)
  echo "$1 ${rss:-?} ${fds:-?}"
}
sample 0 > "$tmp/samples"

# The load, all bounded by DURATION.
wrk -t2 -c32 -d"${DURATION}s" --timeout 10s "https://127.0.0.1:$QV/ka" > "$tmp/wrk_ka.txt" 2>&1 &
wrk_ka=$!
wrk -t1 -c8 -d"${DURATION}s" --timeout 10s -H "Connection: close" "https://127.0.0.1:$QV/new" \
  > "$tmp/wrk_new.txt" 2>&1 &
wrk_new=$!
python3 "$peers" mischief "$QV" "$DURATION" > "$tmp/mischief.txt" 2>&1 &
mis=$!

start=$(date +%s)
while :; do
  sleep "$INTERVAL"
  now=$(( $(date +%s) - start ))
  sample "$now" >> "$tmp/samples"
  kill -0 "$W" 2>/dev/null || { echo "soak.sh: the worker died" >&2; break; }
  [ "$now" -ge "$DURATION" ] && break
done
wait $wrk_ka $wrk_new
for _ in $(seq 1 60); do kill -0 $mis 2>/dev/null || break; sleep 1; done
kill $mis 2>/dev/null
# Quiet again: what the worker holds once the load has gone.
sleep $(( INTERVAL < 12 ? 12 : INTERVAL ))
sample "$(( $(date +%s) - start ))-idle" >> "$tmp/samples"

reqs() { awk '/requests in/ {print $1}' "$1"; }
errs() { awk '/Socket errors/ {gsub(",",""); n+=$4+$6+$8+$10} /Non-2xx/ {n+=$4} END {print n+0}' "$1"; }
echo "soak: ${DURATION}s, one worker, samples every ${INTERVAL}s"
printf "%-28s %12s %10s\n" "load" "requests" "errors"
printf "%-28s %12s %10s\n" "wrk keep-alive (32 conns)" "$(reqs "$tmp/wrk_ka.txt")" "$(errs "$tmp/wrk_ka.txt")"
printf "%-28s %12s %10s\n" "wrk new connections (8)" "$(reqs "$tmp/wrk_new.txt")" "$(errs "$tmp/wrk_new.txt")"
echo "mischief: $(cat "$tmp/mischief.txt")"
echo "attack-log entries: $(grep -c 'ALERT' "$tmp/attacks.log"), lost-entry lines: $(grep -c 'LOST' "$tmp/attacks.log")"
printf "%-14s %12s %8s\n" "t (s)" "worker KiB" "fds"
while read -r t rss fds; do printf "%-14s %12s %8s\n" "$t" "$rss" "$fds"; done < "$tmp/samples"
kill -0 "$W" 2>/dev/null && echo "worker alive" || echo "WORKER GONE"
# A sanitized build (BUILD_DIR of ./run sanitize) reports on standard error.
echo "sanitizer reports: $(grep -c -E 'ERROR: AddressSanitizer|runtime error:' "$home/stderr.txt")"
