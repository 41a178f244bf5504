#!/usr/bin/env bash
# Firewall cost per request, quorvex with the OWASP Core Rule Set (Debian's modsecurity-crs)
# and its crs-setup.conf against nginx with Debian's ModSecurity v3 connector and the same
# rule set, at paranoia levels 1 and 4 (targets: at most 1/50 of ModSecurity's cost at
# level 1, 1/30 at level 4). Each proxy runs one worker on loopback, terminates TLS and
# passes requests to one nginx backend; wrk loads each with keep-alive connections on four
# workloads (closed loop, conns connections).
#
# The cost of a firewall is the CPU time its proxy's worker spends per request with it minus
# the CPU time the same proxy's worker spends per request without it, both read from /proc
# over the run (all threads, user and system). Time the worker spends waiting for a CPU that
# other programs hold is not in it, so the figure holds on a busy machine where throughput
# does not. The throughput rows are kept, with the cost as 1/rate(with) - 1/rate(without)
# beside, to show what the two methods give on the same runs.
#
# The runs take turns: for each workload and repetition the bare proxy, then the proxy with
# the rule set at every level (the order reversed every other repetition, so a drift of the
# machine falls on both sides alike), quorvex then nginx; a cost is taken within one
# repetition (with minus bare of that repetition) and printed as min/median/max over REPS.
#
# Both firewalls only detect (quorvex: alert mode, the default; ModSecurity: DetectionOnly),
# so every workload, the attack included, is inspected in full and answered by the backend.
#
#   bench/daemon/waf.sh BUILD_DIR [seconds per run] [levels, default "1 4"]
#   REPS (3) repetitions; DUR (5) seconds per run, when not given as the second argument;
#   LEVELS ("1 4"); WORKLOADS ("0 1 2 3": GET /, GET 5 args, POST 1KB 10 fields, GET SQL
#   injection); C_PX: the CPU of the proxies (the backend on the next one, wrk on the
#   others; default auto: the CPU no other benchmark is pinned to and the most idle, the
#   backend on the next such); QUICK=1: one repetition of 1 s; OTHER_MAX (10), AGAIN_MAX
#   (1): a run in which other programs had more than OTHER_MAX % of the proxies' CPU is run
#   again, at most AGAIN_MAX times; RAW=file: every run's figures, one line each; PRIO (-10,
#   0: off): the nice of the benchmark's own scheduling group (see lib.sh).
set -euo pipefail

build=${1:?usage: waf.sh BUILD_DIR [seconds] [levels]}
if [ -n "${QUICK:-}" ]; then : "${REPS:=1}" "${DUR:=1}"; fi
DUR=${2:-${DUR:-5}}
levels=${3:-${LEVELS:-1 4}}
REPS=${REPS:-3}
WORKLOADS=${WORKLOADS:-0 1 2 3}
conns=16
threads=2
bin=$build/quorvex

bench_name=wafbench
bench_prio=yes
wait_tenths=600  # ModSecurity takes seconds to load the rule set on a busy machine
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/firewall_lib.sh"
need_files "$bin" /usr/sbin/nginx /usr/bin/wrk /usr/bin/openssl "$crs" "$crs_setup" "$modsec_so"
need_cmds taskset timeout

NCPU=$(nproc)
[ "$NCPU" -ge 4 ] || { echo "waf.sh: needs 4 CPUs, this machine has $NCPU" >&2; exit 1; }
place_firewall_bench
WRK_T=$threads

# Backend: answers every request with a short page.
free_port
be_port=$port
start_ok_backend "$be_port"

# The proxies: PORT[side.kind] and WK[side.kind] (its worker processes), side q (quorvex) or
# n (nginx), kind bare or the paranoia level.
declare -A PORT WK
start_pair() {  # kind rules(yes|no)
  start_quorvex "quorvex-$1" "$2" "$be_port"
  PORT[q.$1]=$port
  WK[q.$1]=$(workers_of "$qv_pid")
  start_nginx "nginx-$1" "$2" "$be_port"
  PORT[n.$1]=$port
  WK[n.$1]=$(workers_of "$ng_pid")
}
start_pair bare no
for crs_level in $levels; do start_pair "$crs_level" yes; done
unset crs_level

cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
scripts=("" "" "" "")
scripts[$post_workload]=$tmp/post.lua

# Figures of the repetitions, in order, by side.kind.workload: RPS (req/s), P99 (ms), CPU (us
# per request), BUSY (% of a CPU), OTHER (% of the proxies' CPU others had); LOADS and AGAIN
# (runs repeated, see wrk_cpu_quiet) by workload.
px_cpu=$C_PX
declare -A RPS P99 CPU BUSY OTHER LOADS AGAIN
measure() {  # side kind workload rep
  local k=$1.$2.$3 rps p99 cpu busy other runs
  read -r rps p99 _ _ _ cpu busy other runs <<<"$(wrk_cpu_quiet "$k rep=$4" "${WK[$1.$2]}" \
    "${PORT[$1.$2]}" "${paths[$3]}" "$conns" "${scripts[$3]}")"
  AGAIN[$3]=$((${AGAIN[$3]:-0} + runs - 1))
  RPS[$k]+="$rps "
  P99[$k]+="$p99 "
  CPU[$k]+="$cpu "
  BUSY[$k]+="$busy "
  OTHER[$k]+="$other "
}

echo "quorvex firewall vs nginx + ModSecurity v3, both with Debian's CRS and crs-setup.conf"
echo "one worker each on CPU $C_PX (backend on $ok_cpus, wrk on $C_LOAD), wrk -t$threads -c$conns -d${DUR}s" \
  "over TLS with keep-alive, loopback; REPS=$REPS, in turn; load average at start $(loadavg)"
order=(bare $levels)
for i in $WORKLOADS; do
  for r in $(seq 1 "$REPS"); do
    kinds=("${order[@]}")
    if [ $((r % 2)) -eq 0 ]; then
      kinds=()
      for k in "${order[@]}"; do kinds=("$k" "${kinds[@]}"); done
    fi
    for side in q n; do
      for k in "${kinds[@]}"; do measure "$side" "$k" "$i" "$r"; done
    done
    LOADS[$i]+="$(loadavg) "
  done
done

disturbed() {  # load averages: "!" when one was above the number of CPUs
  awk -v n="$NCPU" 'BEGIN { for (i = 1; i < ARGC; i++) if (ARGV[i] > n) { printf "!"; exit } }' "$@"
}

tput_fmt='%-19s|%9s %8s %9s %9s|%9s %8s %9s %9s| %-17s %-21s| %s\n'
cpu_fmt='%-19s|%9s %9s %-17s|%9s %9s %-21s| %s\n'
for lvl in $levels; do
  target=$([ "$lvl" -ge 4 ] && echo 30 || echo 50)
  echo
  echo "paranoia level $lvl (target: quorvex cost at most 1/$target of ModSecurity's)"
  echo "throughput (medians of $REPS), worker busy % / others' % of its CPU, and the cost from rates"
  echo "(us, min/median/max)"
  printf "$tput_fmt" workload "q req/s" "q p99ms" "q-bare" "busy/oth" "n req/s" "n p99ms" "n-bare" "busy/oth" \
    "q cost from rates" "n cost from rates" "load avg (runs again)"
  for i in $WORKLOADS; do
    printf "$tput_fmt" "${names[$i]}" \
      "$(median ${RPS[q.$lvl.$i]})" "$(median ${P99[q.$lvl.$i]})" "$(median ${RPS[q.bare.$i]})" \
      "$(median ${BUSY[q.$lvl.$i]})/$(median ${OTHER[q.$lvl.$i]} ${OTHER[q.bare.$i]})" \
      "$(median ${RPS[n.$lvl.$i]})" "$(median ${P99[n.$lvl.$i]})" "$(median ${RPS[n.bare.$i]})" \
      "$(median ${BUSY[n.$lvl.$i]})/$(median ${OTHER[n.$lvl.$i]} ${OTHER[n.bare.$i]})" \
      "$(mmm $(rate_diff "${RPS[q.$lvl.$i]}" "${RPS[q.bare.$i]}"))" \
      "$(mmm $(rate_diff "${RPS[n.$lvl.$i]}" "${RPS[n.bare.$i]}"))" \
      "$(mmm ${LOADS[$i]})$(disturbed ${LOADS[$i]}) (${AGAIN[$i]:-0})"
  done
  echo "worker CPU us per request (medians of $REPS) and the firewall's cost (us, min/median/max)"
  printf "$cpu_fmt" workload "q CPU/req" "q-bare" "q cost us" "n CPU/req" "n-bare" "n cost us" \
    "ratio of medians (range over repetitions)"
  for i in $WORKLOADS; do
    qc=$(pair_diff "${CPU[q.$lvl.$i]}" "${CPU[q.bare.$i]}")
    nc=$(pair_diff "${CPU[n.$lvl.$i]}" "${CPU[n.bare.$i]}")
    printf "$cpu_fmt" "${names[$i]}" \
      "$(median ${CPU[q.$lvl.$i]})" "$(median ${CPU[q.bare.$i]})" "$(mmm $qc)" \
      "$(median ${CPU[n.$lvl.$i]})" "$(median ${CPU[n.bare.$i]})" "$(mmm $nc)" \
      "$(per_rep_ratio "$qc" "$nc")"
  done
done
echo
echo "cost = CPU us per request of the proxy's worker with the firewall - the same without, within"
echo "one repetition; ratio = quorvex cost / nginx cost; busy: worker CPU time over the run's wall"
echo "time (below ~95: the load, not the worker, set the pace); oth: the share of the proxies' CPU"
echo "that other programs had (a run above ${OTHER_MAX:-10} % is run again, up to ${AGAIN_MAX:-1} more time(s);"
echo "how many runs were made again in brackets); '!': load average above $NCPU CPUs"
