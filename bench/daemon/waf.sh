#!/usr/bin/env bash
# Firewall cost per request, quorvex with the OWASP Core Rule Set (Debian's modsecurity-crs)
# and its crs-setup.conf against nginx with Debian's ModSecurity v3 connector and the same
# rule set, at paranoia levels 1 and 4 (targets: at most 1/50 of ModSecurity's cost at
# level 1, 1/30 at level 4). Each proxy runs one worker on loopback, terminates TLS and passes requests to one
# nginx backend; wrk loads each with keep-alive connections on four workloads. The cost of
# the firewall is the per-request time of the proxy with it minus that of the same proxy
# without it (one worker: 1/throughput is its time per request).
#
# Both firewalls only detect (quorvex: alert mode, the default; ModSecurity: DetectionOnly),
# so every workload, the attack included, is inspected in full and answered by the backend.
#
#   bench/daemon/waf.sh BUILD_DIR [seconds per run] [levels, default "1 4"]
set -euo pipefail

build=${1:?usage: waf.sh BUILD_DIR [seconds]}
secs=${2:-5}
levels=${3:-1 4}
conns=16
threads=2
bin=$build/quorvex

bench_name=wafbench
wait_tenths=600  # ModSecurity takes seconds to load the rule set on a busy machine
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/firewall_lib.sh"
need_files "$bin" /usr/sbin/nginx /usr/bin/wrk /usr/bin/openssl "$crs" "$crs_setup" "$modsec_so"

# Backend: answers every request with a short page.
free_port
be_port=$port
start_ok_backend "$be_port"

start_quorvex quorvex-bare no "$be_port"
q_bare=$port
start_nginx nginx-bare no "$be_port"
n_bare=$port

cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
scripts=("" "" "" "")
scripts[$post_workload]=$tmp/post.lua

run_wrk() {  # port path script -> "rps p99_ms"
  local args=("-t$threads" "-c$conns" "-d${secs}s" --latency)
  [ -n "$3" ] && args+=(-s "$3")
  wrk "${args[@]}" "https://127.0.0.1:$1$2" 2>/dev/null | awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; ms = v + 0; if (v ~ /us$/) ms = ms / 1000; else if (v ~ /ms$/) ms = ms; else if (v ~ /s$/) ms = ms * 1000; p99 = ms }
    END { printf "%s %s\n", (rps == "" ? 0 : rps), (p99 == "" ? 0 : p99) }'
}

echo "quorvex firewall vs nginx + ModSecurity v3, both with Debian's CRS and crs-setup.conf"
echo "one worker each, wrk -t$threads -c$conns -d${secs}s over TLS with keep-alive, loopback"
for crs_level in $levels; do
  start_quorvex "quorvex-crs-$crs_level" yes "$be_port"
  q_fw=$port
  start_nginx "nginx-modsec-$crs_level" yes "$be_port"
  n_fw=$port
  target=$([ "$crs_level" -ge 4 ] && echo 30 || echo 50)
  echo
  echo "paranoia level $crs_level (target: quorvex cost at most 1/$target of ModSecurity's)"
  printf "$cost_row_format" \
    workload "q req/s" "q p99ms" "q-bare r/s" "n req/s" "n p99ms" "n-bare r/s" "q cost us" "n cost us" "ratio"
  for i in 0 1 2 3; do
    read -r q_rps q_p99 <<<"$(run_wrk "$q_fw" "${paths[$i]}" "${scripts[$i]}")"
    read -r qb_rps _ <<<"$(run_wrk "$q_bare" "${paths[$i]}" "${scripts[$i]}")"
    read -r n_rps n_p99 <<<"$(run_wrk "$n_fw" "${paths[$i]}" "${scripts[$i]}")"
    read -r nb_rps _ <<<"$(run_wrk "$n_bare" "${paths[$i]}" "${scripts[$i]}")"
    qc=$(cost_us "$q_rps" "$qb_rps")
    nc=$(cost_us "$n_rps" "$nb_rps")
    ratio=$(cost_ratio "$qc" "$nc")
    printf "$cost_row_format" \
      "${names[$i]}" "$q_rps" "$q_p99" "$qb_rps" "$n_rps" "$n_p99" "$nb_rps" "$qc" "$nc" "$ratio"
  done
done
echo "$cost_legend"
