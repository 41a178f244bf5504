#!/usr/bin/env bash
# HTTP/2 with the firewall: quorvex reading h2 (ALPN h2) with the OWASP Core Rule Set
# (Debian's modsecurity-crs) in alert mode, in front of an h2 backend (nginx, h2 by prior
# knowledge), against nginx terminating h2 with Debian's ModSecurity v3 connector and the
# same rule set (DetectionOnly, paranoia 1) in front of an HTTP/1.1 backend (nginx cannot
# proxy h2 to its upstream). One worker each, h2load over TLS on loopback, four workloads.
# The cost of the firewall is the time per request with it minus that of the same proxy
# without it (one worker: 1/throughput is its time per request).
#
#   bench/daemon/h2.sh BUILD_DIR [seconds per run]
set -euo pipefail

build=${1:?usage: h2.sh BUILD_DIR [seconds]}
secs=${2:-5}
clients=16
streams=10
bin=$build/quorvex

bench_name=h2bench
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/firewall_lib.sh"
need_files "$bin" /usr/sbin/nginx /usr/bin/h2load /usr/bin/openssl "$crs" "$crs_setup" "$modsec_so"

# Backends: the same short page over h2 (prior knowledge, for quorvex, which relays the
# client's h2 as it is) and over HTTP/1.1 (for nginx's upstream).
free_port
be_h2=$port
free_port
be_h1=$port
start_ok_backend "$be_h2 http2" "$be_h1"

start_quorvex quorvex-crs yes "$be_h2" --alpn-protos=h2
q_fw=$port
start_quorvex quorvex-bare no "$be_h2" --alpn-protos=h2
q_bare=$port
start_nginx nginx-modsec yes "$be_h1" http2
n_fw=$port
start_nginx nginx-bare no "$be_h1" http2
n_bare=$port

printf '%s' "$form" >"$tmp/post.txt"
datas=("" "" "" "")
datas[$post_workload]=$tmp/post.txt

run_h2load() {  # port path datafile -> "rps mean_ms succeeded failed"
  local args=(-c"$clients" -m"$streams" -t2 -D "$secs" --warm-up-time=1)
  [ -n "$3" ] && args+=(-d "$3" -H "content-type: application/x-www-form-urlencoded")
  h2load "${args[@]}" "https://127.0.0.1:$1$2" 2>/dev/null | awk '
    /^finished in/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^req\/s/) rps = $i }
    /^requests:/ { ok = $8; bad = $10 }
    /^time for request:/ { u = $6; m = u + 0; if (u ~ /us$/) m /= 1000; else if (u ~ /ms$/) m += 0; else if (u ~ /s$/) m *= 1000; mean = m }
    END { printf "%s %s %s %s\n", (rps == "" ? 0 : rps), (mean == "" ? 0 : mean), (ok == "" ? 0 : ok), (bad == "" ? 0 : bad) }'
}

echo "HTTP/2: quorvex firewall (Debian CRS subset) vs nginx + ModSecurity v3 (CRS, paranoia 1)"
echo "one worker each, h2load -c$clients -m$streams -D ${secs}s over TLS (ALPN h2), loopback"
printf "$cost_row_format" \
  workload "q req/s" "q mean ms" "q-bare r/s" "n req/s" "n mean ms" "n-bare r/s" "q cost us" "n cost us" "ratio"
for i in 0 1 2 3; do
  read -r q_rps q_mean q_ok q_bad <<<"$(run_h2load "$q_fw" "${paths[$i]}" "${datas[$i]}")"
  read -r qb_rps _ _ _ <<<"$(run_h2load "$q_bare" "${paths[$i]}" "${datas[$i]}")"
  read -r n_rps n_mean n_ok n_bad <<<"$(run_h2load "$n_fw" "${paths[$i]}" "${datas[$i]}")"
  read -r nb_rps _ _ _ <<<"$(run_h2load "$n_bare" "${paths[$i]}" "${datas[$i]}")"
  qc=$(cost_us "$q_rps" "$qb_rps")
  nc=$(cost_us "$n_rps" "$nb_rps")
  ratio=$(cost_ratio "$qc" "$nc")
  printf "$cost_row_format" \
    "${names[$i]}" "$q_rps" "$q_mean" "$qb_rps" "$n_rps" "$n_mean" "$nb_rps" "$qc" "$nc" "$ratio"
  if [ "$q_bad" != 0 ] || [ "$n_bad" != 0 ]; then
    echo "  (failed requests: quorvex $q_bad of $((q_ok + q_bad)), nginx $n_bad of $((n_ok + n_bad)))"
  fi
done
echo "$cost_legend"
