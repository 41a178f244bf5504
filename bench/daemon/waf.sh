#!/usr/bin/env bash
# Firewall cost per request, quorvex with the OWASP Core Rule Set (Debian's modsecurity-crs)
# against nginx with Debian's ModSecurity v3 connector and the same rule set at paranoia
# level 1. Each proxy runs one worker on loopback, terminates TLS and passes requests to one
# nginx backend; wrk loads each with keep-alive connections on four workloads. The cost of
# the firewall is the per-request time of the proxy with it minus that of the same proxy
# without it (one worker: 1/throughput is its time per request).
#
# Both firewalls only detect (quorvex: alert mode, the default; ModSecurity: DetectionOnly),
# so every workload, the attack included, is inspected in full and answered by the backend.
#
#   bench/daemon/waf.sh BUILD_DIR [seconds per run]
set -euo pipefail

build=${1:?usage: waf.sh BUILD_DIR [seconds]}
secs=${2:-5}
conns=16
threads=2
crs=/usr/share/modsecurity-crs/rules
crs_setup=/etc/modsecurity/crs/crs-setup.conf
modsec_so=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so
bin=$build/quorvex

for need in "$bin" /usr/sbin/nginx /usr/bin/wrk /usr/bin/openssl "$crs" "$crs_setup" "$modsec_so"; do
  if [ ! -e "$need" ]; then
    echo "waf.sh: missing $need (./run bench installs the packages)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d /tmp/quorvex-wafbench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$p" 2>/dev/null || break
      [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Processes are started in this shell (never inside $(...)), so that every PID lands in
# pids and the exit trap stops it.
used_ports=" "
port=0
free_port() {  # sets port: a loopback port nothing listens on, not handed out before
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    case "$used_ports" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports+="$p "
      port=$p
      return 0
    fi
  done
  echo "waf.sh: no free port" >&2
  exit 1
}

wait_port() {  # port: waits (bounded) until something accepts on it
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "waf.sh: nothing listens on port $1" >&2
  return 1
}

user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--user=nobody); fi
nginx_user=""
if [ "$(id -u)" -eq 0 ]; then nginx_user="user nobody nogroup;"; fi

# Certificate for the frontends.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
cat "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/server.pem"
chmod 644 "$tmp"/*.pem

# Backend: answers every request with a short page.
free_port
be_port=$port
mkdir -p "$tmp/backend"
cat >"$tmp/backend/nginx.conf" <<EOF
$nginx_user
worker_processes 1;
daemon off;
pid $tmp/backend/nginx.pid;
error_log /dev/null crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/backend;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$be_port;
    location / { return 200 "ok\n"; }
  }
}
EOF
/usr/sbin/nginx -p "$tmp/backend" -c "$tmp/backend/nginx.conf" &
pids+=($!)
wait_port "$be_port"

# quorvex homes: one with the Core Rule Set in its rules directory, one with none.
start_quorvex() {  # name with_rules; sets port
  local home=$tmp/$1
  mkdir -p "$home/rules" "$home/train"
  cp "$bin" "$home/quorvex"
  if [ "$2" = yes ]; then cp "$crs"/*.conf "$crs"/*.data "$home/rules/"; fi
  chmod -R a+rwX "$home"
  free_port
  "$home/quorvex" "--frontend=[127.0.0.1]:$port" "--backend=[127.0.0.1]:$be_port" \
    "${user_args[@]}" "$tmp/server.pem" >/dev/null 2>"$home/stderr.txt" &
  pids+=($!)
  wait_port "$port"
}

# nginx peers: TLS frontend, proxy to the backend over kept-alive connections, with or
# without ModSecurity.
start_nginx() {  # name with_modsecurity; sets port
  local dir=$tmp/$1 load="" modsec=""
  mkdir -p "$dir"
  free_port
  if [ "$2" = yes ]; then
    load="load_module $modsec_so;"
    cat >"$dir/modsec.conf" <<EOF
SecRuleEngine DetectionOnly
SecRequestBodyAccess On
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecResponseBodyAccess Off
SecAuditEngine Off
SecTmpDir $dir
SecDataDir $dir
Include $crs_setup
Include $crs/*.conf
EOF
    modsec="modsecurity on; modsecurity_rules_file $dir/modsec.conf;"
  fi
  cat >"$dir/nginx.conf" <<EOF
$load
$nginx_user
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log /dev/null crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  keepalive_requests 1000000;
  upstream be { server 127.0.0.1:$be_port; keepalive 32; }
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tmp/server.pem;
    ssl_certificate_key $tmp/server.pem;
    $modsec
    location / {
      proxy_pass http://be;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
  chmod -R a+rwX "$dir"
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" >/dev/null 2>"$dir/stderr.txt" &
  pids+=($!)
  wait_port "$port"
}

start_quorvex quorvex-crs yes
q_fw=$port
start_quorvex quorvex-bare no
q_bare=$port
start_nginx nginx-modsec yes
n_fw=$port
start_nginx nginx-bare no
n_bare=$port

# Workloads.
form=""
for i in 0 1 2 3 4 5 6 7 8 9; do
  [ -n "$form" ] && form+="&"
  form+="field$i=$(printf 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor %02d' "$i")"
done
cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
names=("GET /" "GET 5 args" "POST 1KB 10 fields" "GET SQL injection")
paths=("/" "/search?q=shoes&page=2&sort=price&order=asc&lang=en" "/form" \
       "/item?id=1%27%20OR%20%271%27%3D%271")
scripts=("" "" "$tmp/post.lua" "")

run_wrk() {  # port path script -> "rps p99_ms"
  local args=("-t$threads" "-c$conns" "-d${secs}s" --latency)
  [ -n "$3" ] && args+=(-s "$3")
  wrk "${args[@]}" "https://127.0.0.1:$1$2" 2>/dev/null | awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; ms = v + 0; if (v ~ /us$/) ms = ms / 1000; else if (v ~ /ms$/) ms = ms; else if (v ~ /s$/) ms = ms * 1000; p99 = ms }
    END { printf "%s %s\n", (rps == "" ? 0 : rps), (p99 == "" ? 0 : p99) }'
}

cost_us() {  # rps_with rps_without -> microseconds of firewall time per request
  awk -v a="$1" -v b="$2" 'BEGIN { if (a <= 0 || b <= 0) { print "nan"; exit } c = 1e6 / a - 1e6 / b; if (c < 0) c = 0; printf "%.1f", c }'
}

echo "quorvex firewall (Debian CRS subset) vs nginx + ModSecurity v3 (CRS, paranoia 1)"
echo "one worker each, wrk -t$threads -c$conns -d${secs}s over TLS with keep-alive, loopback"
printf '%-20s | %10s %8s %10s | %10s %8s %10s | %10s %10s | %8s\n' \
  workload "q req/s" "q p99ms" "q-bare r/s" "n req/s" "n p99ms" "n-bare r/s" "q cost us" "n cost us" "ratio"
for i in 0 1 2 3; do
  read -r q_rps q_p99 <<<"$(run_wrk "$q_fw" "${paths[$i]}" "${scripts[$i]}")"
  read -r qb_rps _ <<<"$(run_wrk "$q_bare" "${paths[$i]}" "${scripts[$i]}")"
  read -r n_rps n_p99 <<<"$(run_wrk "$n_fw" "${paths[$i]}" "${scripts[$i]}")"
  read -r nb_rps _ <<<"$(run_wrk "$n_bare" "${paths[$i]}" "${scripts[$i]}")"
  qc=$(cost_us "$q_rps" "$qb_rps")
  nc=$(cost_us "$n_rps" "$nb_rps")
  ratio=$(awk -v q="$qc" -v n="$nc" 'BEGIN { if (n + 0 > 0) printf "1/%.0f", n / (q > 0.05 ? q : 0.05); else print "n/a" }')
  printf '%-20s | %10s %8s %10s | %10s %8s %10s | %10s %10s | %8s\n' \
    "${names[$i]}" "$q_rps" "$q_p99" "$qb_rps" "$n_rps" "$n_p99" "$nb_rps" "$qc" "$nc" "$ratio"
done
echo "cost = 1e6/req_s(with firewall) - 1e6/req_s(same proxy without); ratio = quorvex cost / nginx cost"
