#!/usr/bin/env bash
# Reloads under load: wrk keep-alive clients and wrk new-connection clients (one connection per
# request) through quorvex while it is sent SIGHUP RELOADS times, one every PERIOD seconds; the
# configuration file changes `workers` between 2 and 3 on every reload, so each reload starts a
# new generation of a different size. Prints the requests served, the errors (socket errors of
# any kind, non-2xx answers), the time each reload took (as the daemon logs it, and from SIGHUP
# until the manager logged the start of the new generation), and whether any worker of an old
# generation is left once the load has ended. Backend: nginx on loopback.
#
# usage: bench/daemon/reload.sh [BUILD_DIR]      (default build; about 20 s)
#        RELOADS=N PERIOD=SECONDS ...            (defaults 20 and 0.5)
#        RENEW=1 ...                             (the certificate file is touched before each
#                                                 reload, so every reload rebuilds its context)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
bench_name=reload
RELOADS=${RELOADS:-20}
PERIOD=${PERIOD:-0.5}
. "$(dirname "$0")/lib.sh"
need_files "$bin"
need_cmds wrk nginx openssl

# The backend: nginx answering a small body on kept-alive connections.
mkdir -p "$tmp/www" "$tmp/be"
head -c 512 /dev/zero | tr '\0' 'r' >"$tmp/www/index.html"
chmod -R a+rX "$tmp/www"
free_port
BE=$port
cat >"$tmp/be/nginx.conf" <<EOF
$nginx_user
worker_processes 2;
daemon off;
pid $tmp/be/nginx.pid;
error_log $tmp/be/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$BE backlog=4096; root $tmp/www; }
}
EOF
nginx -c "$tmp/be/nginx.conf" -p "$tmp/be" &
pids+=($!)
wait_port "$BE" || exit 1

# quorvex from a configuration file, in a firewall home with an empty rules directory.
home=$tmp/qv
mkdir -p "$home/rules" "$home/train"
cp "$bin" "$home/quorvex"
free_port
QV=$port
log=$home/quorvex.log
write_cfg() {  # workers
  {
    echo "frontend = \"[127.0.0.1]:$QV\""
    echo "backend = \"[127.0.0.1]:$BE\""
    echo "pem-file = \"$tmp/server.pem\""
    echo "workers = $1"
    echo "log-level = 1"
    echo "log-filename = \"$log\""
    echo "ocsp-dir = \"$home/no-ocsp/\""
    if [ "$(id -u)" -eq 0 ]; then echo 'user = "nobody"'; fi
  } >"$home/quorvex.cfg.new"
  mv "$home/quorvex.cfg.new" "$home/quorvex.cfg"
}
write_cfg 2
chmod -R a+rwX "$home"
"$home/quorvex" --config="$home/quorvex.cfg" >/dev/null 2>"$home/stderr.txt" &
QV_PID=$!
pids+=($QV_PID)
wait_port "$QV" || { cat "$home/stderr.txt" >&2; exit 1; }

# Log lines the daemon writes whatever the log level.
count() { grep -c -- "$1" "$log" 2>/dev/null || true; }

dur=$(awk -v n="$RELOADS" -v p="$PERIOD" 'BEGIN { printf "%d", n * p + 4 }')
wrk -t2 -c32 -d"${dur}s" --timeout 10s "https://127.0.0.1:$QV/index.html" >"$tmp/wrk_ka.txt" 2>&1 &
wrk_ka=$!
wrk -t1 -c8 -d"${dur}s" --timeout 10s -H "Connection: close" "https://127.0.0.1:$QV/index.html" \
  >"$tmp/wrk_new.txt" 2>&1 &
wrk_new=$!
sleep 1.5

printf "%-7s %-8s %12s %12s\n" reload workers "logged (s)" "observed (ms)"
failed_reloads=0
for i in $(seq 1 "$RELOADS"); do
  w=$((2 + i % 2))
  write_cfg "$w"
  if [ -n "${RENEW:-}" ]; then touch "$tmp/server.pem"; fi
  before=$(count "Starting new child processes.")
  t0=$(date +%s%N)
  kill -HUP "$QV_PID"
  ok=0
  for _ in $(seq 1 500); do  # at most 5 s
    if [ "$(count "Starting new child processes.")" -gt "$before" ]; then ok=1; break; fi
    if [ "$(count "Config reload failed")" -gt "$failed_reloads" ]; then break; fi
    sleep 0.01
  done
  t1=$(date +%s%N)
  if [ $ok = 1 ]; then
    secs=$(grep -o 'Config reloaded in [0-9.]* seconds' "$log" | tail -1 | awk '{print $4}')
    printf "%-7s %-8s %12s %12d\n" "$i" "$w" "$secs" $(( (t1 - t0) / 1000000 ))
  else
    failed_reloads=$(count "Config reload failed")
    printf "%-7s %-8s %12s %12s\n" "$i" "$w" failed -
  fi
  sleep "$PERIOD"
done
wait $wrk_ka $wrk_new

# Errors as wrk counts them: connect/read/write/timeout socket errors and non-2xx answers.
wrk_figures() {  # file -> "requests errors"
  awk '/requests in/ { r = $1 }
       /Socket errors/ { gsub(",", ""); e += $4 + $6 + $8 + $10 }
       /Non-2xx/ { e += $NF }
       END { printf "%d %d\n", r, e }' "$1"
}
read -r ka_req ka_err < <(wrk_figures "$tmp/wrk_ka.txt")
read -r new_req new_err < <(wrk_figures "$tmp/wrk_new.txt")

# Every worker of an older generation leaves once its connections have ended.
last=$((2 + RELOADS % 2))
left=-1
for _ in $(seq 1 100); do  # at most 10 s
  left=$(( $(ps --ppid "$QV_PID" -o pid= | wc -l) - last ))
  [ "$left" -le 0 ] && break
  sleep 0.1
done

echo
printf "%-26s %10s %8s\n" load requests errors
printf "%-26s %10d %8d\n" "keep-alive (32 conns)" "$ka_req" "$ka_err"
printf "%-26s %10d %8d\n" "new connection each (8)" "$new_req" "$new_err"
echo
echo "reloads applied:              $(count "Starting new child processes.") of $RELOADS"
echo "old workers told to drain:    $(count "State EXITING")"
echo "old workers exited when idle: $(count "in state EXITING is now exiting.")"
echo "old-generation workers left:  $left"
echo "warnings logged:              $(count "WARNING")"
if [ "$ka_err" -ne 0 ] || [ "$new_err" -ne 0 ] || [ "$left" -gt 0 ]; then
  echo "--- wrk keep-alive"; cat "$tmp/wrk_ka.txt"
  echo "--- wrk new connections"; cat "$tmp/wrk_new.txt"
  exit 1
fi
