#!/usr/bin/env bash
# Many cores: keep-alive req/s and full handshakes/s with N workers, for N in NS (1 2 4 8),
# in one run: quorvex with `--workers=N`, nginx with N worker processes and haproxy (mode
# tcp) with N threads, each pinned to the same N CPUs (1..N, one worker or thread per CPU),
# in front of the same nginx backend on the next CPUs; the load (wrk, openssl s_time) runs
# on the CPUs left. The proxies take turns, REPS times per N. Printed per N and figure:
# min/median/max, quorvex's median over the best peer's, and each proxy's scaling factor
# (median at N over its median at the first N; the target for quorvex is 0.9 x N).
# Handshakes are RSA-2048 full TLS 1.3 handshakes: the server's signature dominates them,
# so the clients need fewer CPUs than the proxies. Beyond about half the machine the load
# generators and the backend have fewer CPUs than the proxies; the load average is printed
# beside every figure.
#
# usage: bench/daemon/scaling.sh [BUILD_DIR]
#   NS="1 2 4 8", REPS=3, DUR=5 (s per wrk run), HS_TIME=4 (s per handshake run),
#   QUICK=1 (one short repetition)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
[ -x "$bin" ] || { echo "scaling.sh: no quorvex binary in $build" >&2; exit 1; }
bench_name=scaling
. "$(dirname "$0")/lib.sh"
need_cmds haproxy nginx wrk openssl taskset timeout

if [ -n "${QUICK:-}" ]; then : "${REPS:=1}" "${DUR:=1}" "${HS_TIME:=1}"; fi
NS=${NS:-1 2 4 8}
REPS=${REPS:-3}
DUR=${DUR:-5}
HS_TIME=${HS_TIME:-4}
NCPU=$(nproc)
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null
make_pem rsa rsa

declare -A P V L T B
# CPU time (ns) of each worker: a process's threads summed (T[px]: "pid..." of quorvex's and
# nginx's workers, "pid/task/tid..." of haproxy's threads).
worker_ns() {
    local e f a t
    for e in "$@"; do
        t=0
        for f in /proc/$e/schedstat /proc/$e/task/*/schedstat; do
            [ "$f" = "/proc/$e/schedstat" ] && [ -d "/proc/$e/task" ] && continue
            [ -r "$f" ] && read -r a _ <"$f" && t=$((t + a))
        done
        printf "%s " "$t"
    done
}
set_pids=()
started() {
    echo "scaling.sh: $1 did not start:" >&2
    cat "$tmp/$1/stderr.txt" >&2 2>/dev/null
    exit 1
}
for n in $NS; do
    be_n=$(((n + 2) / 3 > 2 ? (n + 2) / 3 : 2))
    if [ $((1 + n + be_n + 2)) -gt "$NCPU" ]; then
        echo "scaling.sh: N=$n needs $((1 + n + be_n + 2)) CPUs, this machine has $NCPU" >&2
        exit 1
    fi
    px_cpus=1-$n
    be_cpus=$((n + 1))-$((n + be_n))
    C_LOAD=0,$((n + be_n + 1))-$((NCPU - 1))
    HS_CLIENTS=$((8 * n))
    be_workers=$be_n start_backend || started backend
    BE=$port
    set_pids=("$be_pid")
    qv_pem=$tmp/rsa.pem qv_cpus=$px_cpus start_quorvex "qv-$n" no "$BE" --workers="$n" \
        --log-level=0 --backlog=4096 || started "qv-$n"
    P[qv]=$port
    set_pids+=("$qv_pid")
    T[qv]=$(workers_of "$qv_pid" "$n") || exit 1
    ha_pem=$tmp/rsa.pem ha_threads=$n ha_cpus=$px_cpus start_haproxy "ha-$n" "$BE" || started "ha-$n"
    P[ha]=$port
    set_pids+=("$ha_pid")
    T[ha]=$(for t in /proc/"$ha_pid"/task/*; do printf "%s " "$ha_pid/task/${t##*/}"; done)
    ng_pem=$tmp/rsa.pem ng_workers=$n ng_cpus=$px_cpus ng_conns=8192 start_nginx "ng-$n" no "$BE" \
        backlog=4096 || started "ng-$n"
    P[ng]=$port
    set_pids+=("$ng_pid")
    T[ng]=$(workers_of "$ng_pid" "$n") || exit 1
    echo "scaling.sh: N=$n: proxies on CPUs $px_cpus, backend ($be_n workers) on $be_cpus," \
        "load on $C_LOAD; load average $(loadavg)" >&2
    for _ in $(seq 1 "$REPS"); do
        for px in qv ha ng; do
            before=($(worker_ns ${T[$px]}))
            t0=$(date +%s%N)
            read -r rps _ <<<"$(WRK_T=$((NCPU - n - be_n)) wrk_run "${P[$px]}" /small $((50 * n)))"
            t1=$(date +%s%N)
            after=($(worker_ns ${T[$px]}))
            V[ka.$n.$px]+="$rps "
            # How evenly the load spread: each worker's busy share of the run, in per cent.
            for i in "${!before[@]}"; do
                B[$n.$px]+="$(((${after[$i]:-0} - ${before[$i]}) * 100 / (t1 - t0))) "
            done
        done
        L[ka.$n]+="$(loadavg) "
        for px in qv ha ng; do
            V[hs.$n.$px]+="$(handshakes "${P[$px]}" -tls1_3 -new) "
        done
        L[hs.$n]+="$(loadavg) "
    done
    stop_proc "${set_pids[@]}"
done

fmt="%-3s %-26s %-22s %-22s %-22s %7s %-17s %s\n"
printf "$fmt" N "figure (min/median/max)" quorvex "haproxy (tcp)" "nginx (http)" qv/best \
    "scaling qv/ha/ng" "load avg"
first=${NS%% *}
for fig in ka hs; do
    label="keep-alive req/s"
    [ $fig = hs ] && label="full handshakes/s RSA 1.3"
    for n in $NS; do
        q=$(median ${V[$fig.$n.qv]})
        b=$(best max "$(median ${V[$fig.$n.ha]})" "$(median ${V[$fig.$n.ng]})")
        sc=""
        for px in qv ha ng; do
            sc+="$(ratio "$(median ${V[$fig.$n.$px]})" "$(median ${V[$fig.$first.$px]})")/"
        done
        printf "$fmt" "$n" "$label" "$(mmm ${V[$fig.$n.qv]})" "$(mmm ${V[$fig.$n.ha]})" \
            "$(mmm ${V[$fig.$n.ng]})" "$(ratio "$q" "$b")" "${sc%/}" "$(mmm ${L[$fig.$n]})"
    done
done
echo
echo "busy share of each worker during the keep-alive runs, per cent of the run (min/median/max over workers and repetitions; haproxy: all its threads, the idle helpers included)"
printf "%-3s %-22s %-22s %-22s\n" N quorvex haproxy nginx
for n in $NS; do
    printf "%-3s %-22s %-22s %-22s\n" "$n" "$(mmm ${B[$n.qv]})" "$(mmm ${B[$n.ha]})" "$(mmm ${B[$n.ng]})"
done
echo "scaling: a proxy's median at N over its median at N=$first (target for quorvex: 0.9 x N/$first)" >&2
