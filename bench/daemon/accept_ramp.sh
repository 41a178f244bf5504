#!/usr/bin/env bash
# How fast a proxy takes on a burst of new clients: N TLS clients connect at once and each
# sends its ClientHello as soon as its TCP connection is up (bench_ramp_client, a compiled
# epoll client on several threads, so that the burst itself takes a few ms). Printed per
# proxy, in ms from the start of the burst: every connect established; the listen queue
# empty with every client connected (every client accepted by the worker: the kernel's
# accept-queue length of the listening socket, as ss shows it); every client answered
# (the server's first bytes); every handshake complete. quorvex, haproxy (mode tcp, one
# thread) and nginx (one worker) each run on the same CPU in front of the same backend and
# take turns, ROUNDS times; min/median/max, with the load average during the rounds.
#
# usage: bench/daemon/accept_ramp.sh [BUILD_DIR]
#   N=1000 clients, ROUNDS=3, MODES="handshake" (or "hello": only until the first answer),
#   THREADS=8 client threads, C_PX=1 (the proxies' CPU)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
client=$build/bench_ramp_client
for f in "$bin" "$client"; do
    [ -x "$f" ] || { echo "accept_ramp.sh: $f missing (build with QUORVEX_BENCH on)" >&2; exit 1; }
done
bench_name=accept_ramp
. "$(dirname "$0")/lib.sh"
need_cmds haproxy nginx openssl taskset timeout
N=${N:-1000}
ROUNDS=${ROUNDS:-3}
MODES=${MODES:-handshake}
THREADS=${THREADS:-8}
NCPU=$(nproc)
[ "$NCPU" -ge 4 ] || { echo "accept_ramp.sh: needs 4 CPUs, this machine has $NCPU" >&2; exit 1; }
C_PX=${C_PX:-1}
be_cpus=$(((C_PX + 1) % NCPU))
C_LOAD=$(seq 0 $((NCPU - 1)) | grep -vxE "$C_PX|$be_cpus" | paste -sd,)
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null

be_workers=1 start_backend || exit 1
BE=$port
declare -A P
started() { # name: stops the benchmark when a proxy did not start
    echo "accept_ramp.sh: $1 did not start:" >&2
    cat "$tmp/$1/stderr.txt" >&2 2>/dev/null
    exit 1
}
qv_cpus=$C_PX start_quorvex quorvex no "$BE" --log-level=0 --backlog=4096 || started quorvex
P[quorvex]=$port
ha_cpus=$C_PX start_haproxy haproxy "$BE" || started haproxy
P[haproxy]=$port
ng_cpus=$C_PX ng_conns=8192 start_nginx nginx no "$BE" backlog=4096 || started nginx
P[nginx]=$port

# R[mode.proxy.field]: the figures of the rounds; LOADS: the load averages seen.
declare -A R
LOADS=""
for mode in $MODES; do
    for _ in $(seq 1 "$ROUNDS"); do
        for px in quorvex haproxy nginx; do
            out=$(taskset -c "$C_LOAD" timeout 60 "$client" --port="${P[$px]}" --clients="$N" \
                --threads="$THREADS" --mode="$mode" --timeout=20) ||
                echo "accept_ramp.sh: $px, $mode: the burst was incomplete ($out)" >&2
            for field in connected accepted answered handshaken; do
                v=$(sed -n "s/.*$field""_ms=\([0-9.]*\).*/\1/p" <<<"$out")
                R[$mode.$px.$field]+="${v:--} "
            done
            LOADS+="$(loadavg) "
            sleep 1 # the proxy closes the burst's connections
        done
    done
done

fmt="%-10s %-10s %-20s %-20s %-20s %-20s\n"
echo "$N clients, ms from the start of the burst (min/median/max of $ROUNDS rounds);" \
    "load average $(mmm $LOADS)"
printf "$fmt" proxy mode "all connected" "all accepted" "all answered" "all handshaken"
for mode in $MODES; do
    for px in quorvex haproxy nginx; do
        hs=-
        [ "$mode" = hello ] || hs=$(mmm ${R[$mode.$px.handshaken]})
        printf "$fmt" "$px" "$mode" "$(mmm ${R[$mode.$px.connected]})" \
            "$(mmm ${R[$mode.$px.accepted]})" "$(mmm ${R[$mode.$px.answered]})" "$hs"
    done
done
