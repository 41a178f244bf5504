#!/usr/bin/env bash
# HTTP/2 with the firewall: quorvex reading h2 (ALPN h2) with the OWASP Core Rule Set
# (Debian's modsecurity-crs) in alert mode, in front of an h2 backend (nginx, h2 by prior
# knowledge), against nginx terminating h2 with Debian's ModSecurity v3 connector and the
# same rule set (DetectionOnly, paranoia 1) in front of an HTTP/1.1 backend (nginx cannot
# proxy h2 to its upstream). One worker each, h2load over TLS on loopback, four workloads.
# The cost of the firewall is the CPU time the proxy's worker spends per request with it
# minus that of the same proxy without it (from /proc, as in waf.sh), the two taking turns
# in each of REPS (3) repetitions; the cost from the rates is printed beside. The proxies
# run on C_PX (default auto, see waf.sh), the backend on the next CPU, h2load on the rest.
#
#   bench/daemon/h2.sh BUILD_DIR [seconds per run]
set -euo pipefail

build=${1:?usage: h2.sh BUILD_DIR [seconds]}
secs=${2:-5}
REPS=${REPS:-3}
clients=16
streams=10
bin=$build/quorvex

bench_name=h2bench
bench_prio=yes
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/firewall_lib.sh"
need_files "$bin" /usr/sbin/nginx /usr/bin/h2load /usr/bin/openssl "$crs" "$crs_setup" "$modsec_so"
need_cmds taskset

NCPU=$(nproc)
place_firewall_bench

# Backends: the same short page over h2 (prior knowledge, for quorvex, which relays the
# client's h2 as it is) and over HTTP/1.1 (for nginx's upstream).
free_port
be_h2=$port
free_port
be_h1=$port
start_ok_backend "$be_h2 http2" "$be_h1"

declare -A PORT WK
start_quorvex quorvex-crs yes "$be_h2" --alpn-protos=h2
PORT[q.fw]=$port
WK[q.fw]=$(workers_of "$qv_pid")
start_quorvex quorvex-bare no "$be_h2" --alpn-protos=h2
PORT[q.bare]=$port
WK[q.bare]=$(workers_of "$qv_pid")
start_nginx nginx-modsec yes "$be_h1" http2
PORT[n.fw]=$port
WK[n.fw]=$(workers_of "$ng_pid")
start_nginx nginx-bare no "$be_h1" http2
PORT[n.bare]=$port
WK[n.bare]=$(workers_of "$ng_pid")

printf '%s' "$form" >"$tmp/post.txt"
datas=("" "" "" "")
datas[$post_workload]=$tmp/post.txt

run_h2load() {  # port path datafile -> "rps mean_ms succeeded failed"
  local args=(-c"$clients" -m"$streams" -t2 -D "$secs")  # no warm-up: its CPU would count
  [ -n "$3" ] && args+=(-d "$3" -H "content-type: application/x-www-form-urlencoded")
  taskset -c "$C_LOAD" timeout $((secs + 30)) h2load "${args[@]}" "https://127.0.0.1:$1$2" 2>/dev/null | awk '
    /^finished in/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^req\/s/) rps = $i }
    /^requests:/ { ok = $8; bad = $10 }
    /^time for request:/ { u = $6; m = u + 0; if (u ~ /us$/) m /= 1000; else if (u ~ /ms$/) m += 0; else if (u ~ /s$/) m *= 1000; mean = m }
    END { printf "%s %s %s %s\n", (rps == "" ? 0 : rps), (mean == "" ? 0 : mean), (ok == "" ? 0 : ok), (bad == "" ? 0 : bad) }'
}

# One h2load run with the CPU time of the proxy's workers: appends to RPS, MEAN, CPU (us per
# succeeded request) and BAD (failed requests) of side.kind.workload.
declare -A RPS MEAN CPU BAD
measure() {  # side kind workload
  local k=$1.$2.$3 c0 c1 rps mean ok bad
  c0=$(cpu_ns ${WK[$1.$2]})
  read -r rps mean ok bad <<<"$(run_h2load "${PORT[$1.$2]}" "${paths[$3]}" "${datas[$3]}")"
  sleep 0.2
  c1=$(cpu_ns ${WK[$1.$2]})
  RPS[$k]+="$rps "
  MEAN[$k]+="$mean "
  CPU[$k]+="$(awk -v c=$((c1 - c0)) -v n="$ok" 'BEGIN { if (n > 0) printf "%.2f", c / 1000 / n; else print "-" }') "
  BAD[$k]=$((${BAD[$k]:-0} + bad))
}

echo "HTTP/2: quorvex firewall (Debian CRS) vs nginx + ModSecurity v3 (CRS, paranoia 1)"
echo "one worker each on CPU $C_PX (backend on $ok_cpus, h2load on the rest), h2load -c$clients" \
  "-m$streams -D ${secs}s over TLS (ALPN h2), loopback; REPS=$REPS, in turn; load average $(loadavg)"
for i in 0 1 2 3; do
  for r in $(seq 1 "$REPS"); do
    kinds=(bare fw)
    [ $((r % 2)) -eq 0 ] && kinds=(fw bare)
    for side in q n; do
      for k in "${kinds[@]}"; do measure "$side" "$k" "$i"; done
    done
  done
done
fmt='%-19s|%9s %9s %9s|%9s %9s %9s|%9s %9s %-17s|%9s %9s %-21s| %s\n'
printf "$fmt" workload "q req/s" "q mean ms" "q-bare" "n req/s" "n mean ms" "n-bare" \
  "q CPU/req" "q-bare" "q cost us" "n CPU/req" "n-bare" "n cost us" "ratio (range)"
for i in 0 1 2 3; do
  qc=$(pair_diff "${CPU[q.fw.$i]}" "${CPU[q.bare.$i]}")
  nc=$(pair_diff "${CPU[n.fw.$i]}" "${CPU[n.bare.$i]}")
  printf "$fmt" "${names[$i]}" \
    "$(median ${RPS[q.fw.$i]})" "$(median ${MEAN[q.fw.$i]})" "$(median ${RPS[q.bare.$i]})" \
    "$(median ${RPS[n.fw.$i]})" "$(median ${MEAN[n.fw.$i]})" "$(median ${RPS[n.bare.$i]})" \
    "$(median ${CPU[q.fw.$i]})" "$(median ${CPU[q.bare.$i]})" "$(mmm $qc)" \
    "$(median ${CPU[n.fw.$i]})" "$(median ${CPU[n.bare.$i]})" "$(mmm $nc)" \
    "$(per_rep_ratio "$qc" "$nc")"
  if [ "${BAD[q.fw.$i]:-0}" != 0 ] || [ "${BAD[n.fw.$i]:-0}" != 0 ]; then
    echo "  (failed requests: quorvex ${BAD[q.fw.$i]:-0}, nginx ${BAD[n.fw.$i]:-0})"
  fi
  echo "  cost from the rates (us, min/median/max): quorvex" \
    "$(mmm $(rate_diff "${RPS[q.fw.$i]}" "${RPS[q.bare.$i]}")), nginx" \
    "$(mmm $(rate_diff "${RPS[n.fw.$i]}" "${RPS[n.bare.$i]}"))"
done
echo "cost = CPU us per succeeded request of the proxy's worker with the firewall - the same without,"
echo "within one repetition (min/median/max of $REPS); ratio = quorvex cost / nginx cost, of the medians"
