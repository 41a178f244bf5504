#!/usr/bin/env bash
# quorvex beside haproxy (mode tcp) and nginx (HTTP proxy with an upstream keep-alive pool),
# all in front of the same nginx backend on loopback. Each proxy runs one worker pinned to
# the same CPU (C_PX) and is loaded alone; the backend and the load (wrk, openssl s_time,
# perf, a Python client) run on other CPUs. quorvex runs twice: with no rules and with the
# example rules (examples/rules). Every figure is measured REPS times, the proxies taking
# turns, and printed as min/median/max with the ratio of quorvex's median to the best peer's
# median, beside the load average of the machine during the runs and, for the handshake
# rows, the TLS library's own cost of a handshake (bench_tls_handshake_floor, both ends in
# one thread), and for the memory row what the library alone keeps per idle connection
# (bench_tls_idle_floor). quorvex with and without the rules run in turn within each
# repetition; the firewall's cost per request is the worker's CPU time per request (from
# /proc, user and system) with the rules minus without, taken within a repetition, so it
# does not carry the noise of two throughput runs. The keep-alive rows print p50, p90 and
# p99 from wrk's latency distribution.
#
# usage: bench/daemon/relay.sh [BUILD_DIR]       (default: build; needs haproxy, nginx, wrk,
#                                                  openssl, python3, perf for the "sys" row)
#   ROWS="ka hs resume big upload form mem sys"  the row groups to run (default: these;
#                                                "sysx": system calls per resumed handshake,
#                                                1 MiB response and upload)
#   QUICK=1                                      one short repetition (about a minute)
#   REPS (3), DUR (5 s per wrk run), HS_TIME (4 s per handshake run), IDLE (1000 idle
#   connections), C_PX (the proxies' CPU; default auto: the one no other benchmark is pinned
#   to and the most idle, the backend on the next two such)
#   OTHER_MAX (10), AGAIN_MAX (1)                the keep-alive and form runs in which other
#                                                programs had more than OTHER_MAX % of C_PX
#                                                are run again, at most AGAIN_MAX times
#   RAW=FILE                                     every keep-alive and form run's figures
#   PRIO (-10; 0: off)                           the nice of the benchmark's own scheduling
#                                                group (see lib.sh)
#   PROFILE=DIR                                  perf samples (software clock, call graphs)
#                                                of the quorvex workers during their runs:
#                                                DIR/ROW-qv.data and a text report beside it
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
floor_bin=$build/bench_tls_handshake_floor
for f in "$bin" "$floor_bin"; do
    [ -x "$f" ] || { echo "relay.sh: $f missing (build with QUORVEX_BENCH on)" >&2; exit 1; }
done
bench_name=relay
bench_prio=yes
. "$(dirname "$0")/lib.sh"
need_cmds haproxy nginx wrk openssl python3 taskset timeout

if [ -n "${QUICK:-}" ]; then
    : "${REPS:=1}" "${DUR:=1}" "${HS_TIME:=1}" "${IDLE:=200}" "${FLOOR_TIME:=0.05}"
fi
REPS=${REPS:-3}
DUR=${DUR:-5}
HS_TIME=${HS_TIME:-4}
IDLE=${IDLE:-1000}
FLOOR_TIME=${FLOOR_TIME:-0.5}
ROWS=" ${ROWS:-ka hs resume big upload form mem sys} "
wants() { case $ROWS in *" $1 "*) return 0 ;; esac; return 1; }
if wants sys || wants sysx || [ -n "${PROFILE:-}" ]; then need_cmds perf; fi
if [ -n "${PROFILE:-}" ]; then
    mkdir -p "$PROFILE" && PROFILE=$(cd "$PROFILE" && pwd) || exit 1
fi
NCPU=$(nproc)
[ "$NCPU" -ge 8 ] || { echo "relay.sh: needs 8 CPUs, this machine has $NCPU" >&2; exit 1; }
C_PX=${C_PX:-auto}
if [ "$C_PX" = auto ]; then
    be_cpus=$(quiet_cpus 3)
    C_PX=${be_cpus%%,*}
    be_cpus=${be_cpus#*,}
else
    be_cpus=$(((C_PX + 1) % NCPU)),$(((C_PX + 2) % NCPU))
fi
C_LOAD=$(seq 0 $((NCPU - 1)) | grep -vxE "$C_PX|${be_cpus/,/|}" | paste -sd,)
px_cpu=$C_PX  # for wrk_cpu_quiet: runs in which others had more of it are run again
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null

be_workers=2 start_backend || exit 1
BE=$port
make_pem rsa rsa
make_pem ec ec

# The 16 KiB form of the firewall benchmark (bench/micro/example_rules_bench.cpp): ordinary
# fields, percent-encoded, each value eight times.
python3 - "$tmp/form16k" <<'PY'
import sys
values = ["John+Smith", "john.smith%40example.com", "42", "2024-01-31",
          "Hello%2C+I+would+like+to+know+more+about+your+opening+hours+on+weekends.", "on",
          "Berlin", "%2B49+30+1234567",
          "The+quick+brown+fox+jumps+over+the+lazy+dog+again+and+again", "a7f3c9e1b2d4"]
body, i = "", 0
while len(body) < 16384:
    body += ("&" if i else "") + f"field{i}=" + "+".join([values[i % len(values)]] * 8)
    i += 1
open(sys.argv[1], "w").write(body)
PY
cat >"$tmp/form.lua" <<LUA
local f = io.open("$tmp/form16k", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
cat >"$tmp/upload.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("u", 262144)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

# --- the proxies -----------------------------------------------------------------------
# P[px]: port, W[px]: worker pids; px: qv (quorvex, no rules), qx (quorvex, example rules),
# ha (haproxy), ng (nginx).
declare -A P W
set_pids=()
die_start() {
    echo "relay.sh: $1 did not start:" >&2
    cat "$tmp/$1"/stderr.txt >&2 2>/dev/null
    exit 1
}
start_set() { # certificate name; with_rules (yes: the example-rules quorvex too)
    local pem=$tmp/$1.pem
    qv_pem=$pem qv_cpus=$C_PX start_quorvex "qv-$1" no "$BE" --log-level=0 --backlog=4096 ||
        die_start "qv-$1"
    P[qv]=$port
    W[qv]=$(workers_of "$qv_pid") || exit 1
    set_pids=("$qv_pid")
    if [ "$2" = yes ]; then
        qv_pem=$pem qv_cpus=$C_PX start_quorvex "qx-$1" "$top/examples/rules" "$BE" \
            --log-level=0 --backlog=4096 || die_start "qx-$1"
        P[qx]=$port
        W[qx]=$(workers_of "$qv_pid") || exit 1
        set_pids+=("$qv_pid")
    fi
    ha_pem=$pem ha_cpus=$C_PX start_haproxy "ha-$1" "$BE" || die_start "ha-$1"
    P[ha]=$port
    W[ha]=$ha_pid
    set_pids+=("$ha_pid")
    ng_pem=$pem ng_cpus=$C_PX ng_conns=8192 ng_http="$ng_tuning" \
        start_nginx "ng-$1" no "$BE" backlog=4096 || die_start "ng-$1"
    P[ng]=$port
    W[ng]=$(workers_of "$ng_pid") || exit 1
    set_pids+=("$ng_pid")
}
# nginx as an operator sets it up: a session cache, and bodies up to 1 MiB kept in memory
# (its default writes every body over 16 KiB to a file first).
ng_tuning="ssl_session_cache shared:SSL:10m; client_body_buffer_size 1m;"
stop_set() { stop_proc "${set_pids[@]}"; set_pids=(); }

# --- measurements ----------------------------------------------------------------------
# V[row.px]: the figures of the repetitions; L[row]: the load averages seen.
declare -A V L
put() { V[$1.$2]+="$3 "; }
load_seen() { L[$1]+="$(loadavg) "; }
# Rows of quorvex with the example rules (qx) carry the suffix x.
sfx() { [ "$1" = qx ] && echo x; }
m_ka() { # px: keep-alive req/s, p50/p90/p99 and the worker's CPU per request
    local rps p99 p50 p90 cpu x
    x=$(sfx "$1")
    read -r rps p99 _ p50 p90 cpu _ <<<"$(wrk_cpu_quiet "ka $1" "${W[$1]}" "${P[$1]}" /small 50)"
    put "ka$x" "$1" "$rps"
    put "p50$x" "$1" "$p50"
    put "p90$x" "$1" "$p90"
    put "p99$x" "$1" "$p99"
    put "cpu$x" "$1" "$cpu"
}

# Resident memory per idle TLS connection (KiB): IDLE connections, one request each, held.
idle_kib() { # port pid...
    timeout 300 python3 - "$IDLE" "$@" <<'PY'
import socket, ssl, sys, time
count, port, pids = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
def rss():
    total = 0
    for pid in pids:
        for l in open(f"/proc/{pid}/status"):
            if l.startswith("VmRSS:"): total += int(l.split()[1])
    return total
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
def connect():
    t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="localhost")
    t.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 100:
        d = t.recv(65536)
        if not d: raise SystemExit("connection closed before the response")
        got += d
    return t
# A few connections first, so that code and one-time tables paged in by the first handshakes
# are not counted as per-connection memory (the same for every proxy).
for i in range(20): connect().close()
time.sleep(0.2)
before = rss()
conns = [connect() for i in range(count)]
time.sleep(1.0)
print(f"{(rss() - before) * 1.0 / count:.1f}")
for t in conns: t.close()
PY
}

# System calls of the worker per operation, counted by perf on the syscall tracepoint while
# one measurement runs: keep-alive requests (ka), resumed handshakes (resume), 1 MiB
# responses (big), 256 KiB uploads (upload).
sys_row() { # kind px
    local out=$tmp/perf.txt rec ops="" t0 t1 r n
    rm -f "$out"
    perf stat -x, -o "$out" -e raw_syscalls:sys_enter -p "$(echo ${W[$2]} | tr ' ' ,)" 2>/dev/null &
    rec=$!
    sleep 0.3
    t0=$(date +%s%N)
    case $1 in
    ka) read -r _ _ ops _ <<<"$(wrk_run "${P[$2]}" /small 50)" ;;
    big) read -r _ _ ops _ <<<"$(wrk_run "${P[$2]}" /1m 16)" ;;
    upload) read -r _ _ ops _ <<<"$(wrk_run "${P[$2]}" /upload 16 "$tmp/upload.lua")" ;;
    resume) r=$(handshakes "${P[$2]}" -tls1_2 -reuse) ;;
    esac
    t1=$(date +%s%N)
    kill -INT "$rec"
    wait "$rec"
    if [ "$1" = resume ]; then
        ops=$(awk -v r="$r" -v ns=$((t1 - t0)) 'BEGIN { print r == "-" ? "-" : int(r * ns / 1e9) }')
    fi
    n=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$out" 2>/dev/null)
    if [[ "$n" =~ ^[0-9]+$ ]] && [[ "$ops" =~ ^[0-9]+$ ]] && [ "$ops" -gt 0 ]; then
        put "sys_$1" "$2" "$(awk -v s="$n" -v r="$ops" 'BEGIN { printf "%.2f", s / r }')"
    else
        echo "relay.sh: perf could not count system calls on port ${P[$2]}" >&2
        put "sys_$1" "$2" -
    fi
}

# The TLS library's own cost per handshake (µs, both ends in one thread), by row.
declare -A FLOOR
run_floor() {
    local csv
    csv=$(taskset -c "$C_PX" "$floor_bin" --benchmark_format=csv \
        --benchmark_min_time="$FLOOR_TIME" 2>/dev/null) || {
        echo "relay.sh: $floor_bin failed" >&2
        return
    }
    while IFS=, read -r name _ _ cpu unit _; do
        name=${name//\"/}
        [ "$name" = name ] && continue
        case $name in
        BM_FullHandshake/0/12) FLOOR[hs_rsa_12]=$cpu ;;
        BM_FullHandshake/0/13) FLOOR[hs_rsa_13]=$cpu ;;
        BM_FullHandshake/1/12) FLOOR[hs_ec_12]=$cpu ;;
        BM_FullHandshake/1/13) FLOOR[hs_ec_13]=$cpu ;;
        BM_ResumedHandshake/1/12) FLOOR[resume]=$cpu ;;
        esac
        [ "$unit" = us ] || [ -z "$unit" ] || echo "relay.sh: floor in $unit, not us" >&2
    done <<<"$csv"
}

reps() { # row command...: the command REPS times (every proxy in turn)
    CUR_ROW=$1
    shift
    for _ in $(seq 1 "$REPS"); do
        "$@"
        load_seen "$CUR_ROW"
    done
}
profiled() { # px measure args...: "measure args... px", sampled by perf with PROFILE set
    local px=$1 rec=""
    shift
    if [ -n "${PROFILE:-}" ] && [ "${px:0:1}" = q ]; then
        perf record -q -e cpu-clock -F 499 -g -p "$(echo ${W[$px]} | tr ' ' ,)" \
            -o "$PROFILE/$CUR_ROW-$px.data" >/dev/null 2>&1 &
        rec=$!
        sleep 0.3
    fi
    "$@" "$px"
    if [ -n "$rec" ]; then
        kill -INT "$rec"
        wait "$rec"
    fi
}
each_proxy() { # proxies... -- measure args...: runs "measure px args..." for each proxy
    local pxs=() px
    while [ "$1" != -- ]; do pxs+=("$1"); shift; done
    shift
    for px in "${pxs[@]}"; do profiled "$px" "$@"; done
}
hs_row() { # row flag mode px
    put "$1" "$4" "$(handshakes "${P[$4]}" "$2" "$3")"
}
rate_row() { # row path connections script px: req/s of a wrk run
    local rps
    read -r rps _ <<<"$(wrk_run "${P[$5]}" "$2" "$3" "$4")"
    put "$1" "$5" "$rps"
}
form_row() { # px: 16 KiB form POSTs, req/s and the worker's CPU per request
    local rps cpu x
    x=$(sfx "$1")
    read -r rps _ _ _ _ cpu _ <<<"$(wrk_cpu_quiet "form $1" "${W[$1]}" "${P[$1]}" /contact/send 16 \
        "$tmp/form.lua")"
    put "form$x" "$1" "$rps"
    put "formcpu$x" "$1" "$cpu"
}
mem_row() { # px
    local v
    v=$(idle_kib "${P[$1]}" ${W[$1]}) || v=-
    [ -n "$v" ] || v=-
    put mem "$1" "$v"
}

# --- the runs --------------------------------------------------------------------------
echo "relay.sh: REPS=$REPS DUR=${DUR}s HS_TIME=${HS_TIME}s IDLE=$IDLE; proxies on CPU $C_PX," \
    "backend on $be_cpus, load on $C_LOAD; load average at start $(loadavg)" >&2
if wants hs || wants resume; then run_floor; fi

if wants hs; then
    start_set rsa no
    for v in 12 13; do
        reps hs_rsa_$v each_proxy qv ha ng -- hs_row hs_rsa_$v -tls1_${v:1} -new
    done
    stop_set
fi
if wants hs || wants resume || wants ka || wants big || wants upload || wants form || wants sys ||
    wants sysx; then
    start_set ec yes
    if wants hs; then
        for v in 12 13; do
            reps hs_ec_$v each_proxy qv ha ng -- hs_row hs_ec_$v -tls1_${v:1} -new
        done
    fi
    wants resume && reps resume each_proxy qv ha ng -- hs_row resume -tls1_2 -reuse
    # With and without the rules in turn, so that the pair sees the same machine.
    if wants ka; then
        reps ka each_proxy qv qx ha ng -- m_ka
        for r in kax p50 p90 p99 p50x p90x p99x cpu cpux; do L[$r]=${L[ka]}; done
    fi
    wants big && reps big each_proxy qv ha ng -- rate_row big /1m 16 ""
    wants upload && reps upload each_proxy qv ha ng -- rate_row upload /upload 16 "$tmp/upload.lua"
    if wants form; then
        reps form each_proxy qv qx ha ng -- form_row
        for r in formx formcpu formcpux; do L[$r]=${L[form]}; done
    fi
    wants sys && reps sys_ka each_proxy qv ha ng -- sys_row ka
    if wants sysx; then
        for k in resume big upload; do reps sys_$k each_proxy qv ha ng -- sys_row $k; done
    fi
    stop_set
fi
if wants mem; then
    # Fresh proxies for every repetition: memory freed by earlier connections would hide
    # what new ones take.
    for _ in $(seq 1 "$REPS"); do
        start_set ec no
        each_proxy qv ha ng -- mem_row
        load_seen mem
        stop_set
    done
    # What the TLS library alone keeps per idle connection (TLSv1.3, as the client speaks).
    mem_floor=""
    if [ -x "$build/bench_tls_idle_floor" ]; then
        mem_floor=$("$build/bench_tls_idle_floor" "$IDLE" |
            awk '/^TLS1.3 +daemon settings/ { gsub(/[()]/, ""); print $(NF - 1) }')
    fi
fi

# --- the table -------------------------------------------------------------------------
# row | label | quorvex variant | the peers' row | better
row_defs=(
    "ka|keep-alive req/s, 50 connections|qv|ka|max"
    "p50|keep-alive p50 ms, empty rules|qv|p50|min"
    "p90|keep-alive p90 ms, empty rules|qv|p90|min"
    "p99|keep-alive p99 ms, empty rules|qv|p99|min"
    "p50x|keep-alive p50 ms, example rules|qx|p50|min"
    "p90x|keep-alive p90 ms, example rules|qx|p90|min"
    "p99x|keep-alive p99 ms, example rules|qx|p99|min"
    "kax|keep-alive req/s, example rules|qx|ka|max"
    "hs_rsa_12|full handshakes/s RSA TLS1.2|qv|hs_rsa_12|max"
    "hs_rsa_13|full handshakes/s RSA TLS1.3|qv|hs_rsa_13|max"
    "hs_ec_12|full handshakes/s ECDSA TLS1.2|qv|hs_ec_12|max"
    "hs_ec_13|full handshakes/s ECDSA TLS1.3|qv|hs_ec_13|max"
    "resume|resumed handshakes/s TLS1.2|qv|resume|max"
    "big|1 MiB responses MiB/s|qv|big|max"
    "upload|256 KiB POST uploads req/s|qv|upload|max"
    "form|16 KiB form POST req/s, empty rules|qv|form|max"
    "formx|16 KiB form POST req/s, example rules|qx|form|max"
    "formcpu|CPU us per 16 KiB form, empty rules|qv|formcpu|min"
    "formcpux|CPU us per 16 KiB form, example rules|qx|formcpu|min"
    "mem|KiB per idle TLS connection|qv|mem|min"
    "cpu|CPU us per keep-alive request|qv|cpu|min"
    "cpux|CPU us per keep-alive req, example rules|qx|cpu|min"
    "sys_ka|system calls per keep-alive request|qv|sys_ka|min"
    "sys_resume|system calls per resumed handshake|qv|sys_resume|min"
    "sys_big|system calls per 1 MiB response|qv|sys_big|min"
    "sys_upload|system calls per 256 KiB upload|qv|sys_upload|min"
)
disturbed() { # load averages: "!" when one was above the number of CPUs
    awk -v n="$NCPU" 'BEGIN { for (i = 1; i < ARGC; i++) if (ARGV[i] > n) { printf "!"; exit } }' "$@"
}
fmt="%-40s %-22s %-22s %-22s %7s %-18s %s\n"
printf "$fmt" "figure (min/median/max of $REPS)" quorvex "haproxy (tcp)" "nginx (http)" qv/best \
    "load avg" "TLS library floor"
for row_def in "${row_defs[@]}"; do
    IFS='|' read -r row label qvx peer better <<<"$row_def"
    [ -n "${V[$row.$qvx]:-}" ] || continue
    q=$(median ${V[$row.$qvx]})
    b=$(best "$better" "$(median ${V[$peer.ha]:--})" "$(median ${V[$peer.ng]:--})")
    floor=""
    if [ -n "${FLOOR[$row]:-}" ]; then
        floor=$(awk -v us="${FLOOR[$row]}" 'BEGIN { printf "%.0f us = %.0f/s", us, 1e6 / us }')
    fi
    if [ "$row" = mem ] && [ -n "${mem_floor:-}" ]; then floor="$mem_floor KiB in OpenSSL alone"; fi
    printf "$fmt" "$label" "$(mmm ${V[$row.$qvx]})" "$(mmm ${V[$peer.ha]:--})" "$(mmm ${V[$peer.ng]:--})" \
        "$(ratio "$q" "$b")" "$(mmm ${L[$row]:-})$(disturbed ${L[$row]:-})" "$floor"
done
if [ -n "${V[formcpux.qx]:-}" ] && [ -n "${V[formcpu.qv]:-}" ]; then
    fw=$(pair_diff "${V[formcpux.qx]}" "${V[formcpu.qv]}")
    echo "firewall (example rules) per 16 KiB form POST: $(mmm $fw) us of the worker's CPU (target 40)"
    echo "  (CPU per request with the rules - without, each repetition, min/median/max; from the" \
        "rates, 1e6/rate with - 1e6/rate without: $(mmm $(rate_diff "${V[formx.qx]}" "${V[form.qv]}")))"
fi
if [ -n "${V[p99x.qx]:-}" ] && [ -n "${V[p99.qv]:-}" ]; then
    echo "keep-alive p99 with the example rules over p99 without (quorvex, medians):" \
        "$(ratio "$(median ${V[p99x.qx]})" "$(median ${V[p99.qv]})")"
    echo "keep-alive CPU us per request of the example rules (with - without, each repetition;" \
        "min/median/max): $(mmm $(pair_diff "${V[cpux.qx]}" "${V[cpu.qv]}"))"
fi
# The reports while the binaries the samples point into are still there.
for f in ${PROFILE:+"$PROFILE"/*.data}; do
    [ -e "$f" ] && perf report -i "$f" --stdio --no-children -g none --sort dso,symbol \
        --percent-limit 0.5 >"${f%.data}.txt" 2>/dev/null
done
echo "ratios: quorvex's median over the best peer's median (for p99, memory, CPU and system calls lower is better); the TLS library floor is one thread doing both ends of a handshake (for memory: what OpenSSL alone keeps per idle TLSv1.3 connection, bench_tls_idle_floor); '!': the load average was above the $NCPU CPUs during the row (repeat it with ROWS=...)" >&2
