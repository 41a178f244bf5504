#!/usr/bin/env bash
# quorvex beside haproxy (mode tcp, nbthread 1) and nginx (one worker, proxy_pass with an
# upstream keep-alive pool), all in front of the same nginx backend on loopback. Each proxy
# runs one worker pinned to CPU 0 and is loaded alone; the load (wrk, openssl s_time, a
# Python client) runs on other cores. Prints one table with the ratio of quorvex to the best peer.
#
# usage: bench/daemon/relay.sh [BUILD_DIR]   (default: build; needs haproxy, nginx, wrk)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
[ -x "$bin" ] || { echo "relay.sh: no quorvex binary in $build" >&2; exit 1; }
for t in haproxy nginx wrk openssl python3 taskset; do
    command -v $t >/dev/null || { echo "relay.sh: $t missing" >&2; exit 1; }
done

DUR=${DUR:-6}         # seconds per wrk run
HS_TIME=${HS_TIME:-5} # seconds per s_time run
NCPU=$(nproc)
[ "$NCPU" -ge 8 ] || echo "relay.sh: only $NCPU cores; figures will be noisy" >&2
# quorvex's worker pins itself to CPU 0 (its worker index); the peers get the same core so
# that all three meet the same background load. They are measured one at a time.
C_QV=0; C_HA=0; C_NG=0; C_BE="3,4"; C_LOAD="5-$((NCPU - 1))"

work=$(mktemp -d /tmp/quorvex-relay-bench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    sleep 0.3
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && trap - EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 1 100); do
        python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
        sleep 0.1
    done
    echo "relay.sh: port $1 did not open" >&2; return 1
}
user_opt=()
[ "$(id -u)" = 0 ] && user_opt=(--user=nobody)
ng_user=""
[ "$(id -u)" = 0 ] && ng_user="user nobody nogroup;"

# Certificates: RSA-2048 and ECDSA P-256, each one PEM with certificate and key.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.crt" -subj /CN=localhost -days 2 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec.key" -out "$work/ec.crt" -subj /CN=localhost -days 2 2>/dev/null
cat "$work/rsa.crt" "$work/rsa.key" > "$work/rsa.pem"
cat "$work/ec.crt" "$work/ec.key" > "$work/ec.pem"
chmod 644 "$work"/*.pem "$work"/*.key

# The backend: nginx with a small keep-alive response and a 1 MiB file.
mkdir -p "$work/www" "$work/be"
head -c 100 /dev/zero | tr '\0' 'a' > "$work/www/small"
head -c 1048576 /dev/urandom > "$work/www/1m"
chmod -R a+rX "$work"
BE=$(free_port)
cat > "$work/be/nginx.conf" <<NG
$ng_user
worker_processes 2;
pid $work/be/nginx.pid;
error_log $work/be/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    server { listen 127.0.0.1:$BE backlog=4096; root $work/www; }
}
NG
taskset -c $C_BE nginx -c "$work/be/nginx.conf" -p "$work/be" -g 'daemon off;' &
pids+=($!)
wait_port $BE || exit 1

# 100 naxsi-dialect rules that never match the benchmark's requests.
make_rules() {
    local f=$1
    : > "$f"
    for i in $(seq 1 60); do
        echo "MainRule \"str:zq${i}xx\" \"msg:bench string $i\" \"mz:ARGS|HEADERS\" id:$((3000 + i));" >> "$f"
    done
    for i in $(seq 1 40); do
        echo "MainRule \"rx:(union|select)\\s+zq${i}[0-9]+\" \"msg:bench regex $i\" \"mz:ARGS\" id:$((3100 + i));" >> "$f"
    done
}

start_quorvex() { # cert rules(0/1)
    local home=$work/qv
    rm -rf "$home"; mkdir -p "$home/rules" "$home/train"
    cp "$bin" "$home/quorvex"
    [ "$2" = 1 ] && make_rules "$home/rules/bench.rule"
    chmod -R a+rwX "$home"
    QV=$(free_port)
    (cd "$home" && exec ./quorvex --frontend="[127.0.0.1]:$QV" --backend="[127.0.0.1]:$BE" --log-level=0 \
        --backlog=4096 "${user_opt[@]}" "$1" > "$home/out.log" 2>&1) &
    QV_PID=$!
    pids+=($QV_PID)
    wait_port $QV || return 1
    QV_W=$(pgrep -P $QV_PID | head -1)
}
start_haproxy() { # cert
    HA=$(free_port)
    cat > "$work/haproxy.cfg" <<HC
global
    nbthread 1
    cpu-map 1/1 $C_HA
    maxconn 5000
    tune.ssl.default-dh-param 2048
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend fe
    bind 127.0.0.1:$HA ssl crt $1
    default_backend be
backend be
    server s1 127.0.0.1:$BE
HC
    taskset -c $C_HA haproxy -f "$work/haproxy.cfg" -db > "$work/haproxy.log" 2>&1 &
    HA_PID=$!
    pids+=($HA_PID)
    wait_port $HA || return 1
    HA_W=$HA_PID
}
start_nginx() { # cert
    NGP=$(free_port)
    mkdir -p "$work/ng"
    cat > "$work/ng/nginx.conf" <<NG
$ng_user
worker_processes 1;
worker_cpu_affinity $(python3 -c "print('1'.ljust($C_NG+1,'0')[::-1])");
worker_rlimit_nofile 8000;
pid $work/ng/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 4000; }
http {
    access_log off;
    keepalive_requests 1000000;
    upstream be { server 127.0.0.1:$BE; keepalive 64; }
    server {
        listen 127.0.0.1:$NGP ssl backlog=4096;
        ssl_certificate $1;
        ssl_certificate_key $1;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache off;
        location / { proxy_pass http://be; proxy_http_version 1.1; proxy_set_header Connection ""; }
    }
}
NG
    nginx -c "$work/ng/nginx.conf" -p "$work/ng" -g 'daemon off;' &
    NG_PID=$!
    pids+=($NG_PID)
    wait_port $NGP || return 1
    NG_W=$(pgrep -P $NG_PID | head -1)
}
stop_all_proxies() {
    for p in ${QV_PID:-} ${HA_PID:-} ${NG_PID:-}; do kill "$p" 2>/dev/null; done
    sleep 0.5
    for p in ${QV_PID:-} ${HA_PID:-} ${NG_PID:-}; do kill -9 "$p" 2>/dev/null; done
    QV_PID=; HA_PID=; NG_PID=
}

# --- measurements -------------------------------------------------------------------
# wrk keep-alive: "req/s p50_ms p99_ms"
ka() {
    taskset -c $C_LOAD wrk -t4 -c64 -d${DUR}s --latency "https://127.0.0.1:$1/small" 2>/dev/null | awk '
        function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
        /Requests\/sec/ { r=$2 } / 50%/ { p50=ms($2) } / 99%/ { p99=ms($2) }
        END { printf "%.0f %.3f %.3f\n", r, p50, p99 }'
}
# wrk 1 MiB responses: MiB/s
big() {
    taskset -c $C_LOAD wrk -t4 -c16 -d${DUR}s "https://127.0.0.1:$1/1m" 2>/dev/null | awk '
        /Transfer\/sec/ { v=$2; if (v ~ /GB$/) v*=1024; else if (v ~ /KB$/) v/=1024; else v+=0; printf "%.0f\n", v }'
}
# Full handshakes per second: 8 s_time clients with -new (no session reuse), summed.
hs() { # port version-flag
    local out=$work/st.$$; rm -f "$out".*
    for i in $(seq 1 8); do
        taskset -c $C_LOAD openssl s_time -connect "127.0.0.1:$1" -new "$2" -time $HS_TIME > "$out.$i" 2>&1 &
    done
    wait_children
    cat "$out".* | awk '/connections in [0-9]+ real seconds/ { n+=$1; t=$4 } END { if (t>0) printf "%.0f\n", n/t; else print 0 }'
}
wait_children() { for j in $(jobs -p); do case " ${pids[*]} " in *" $j "*) ;; *) wait "$j";; esac; done; }
# Resident memory per idle connection (KiB): 1000 TLS connections, one request each, held.
idle_mem() { # port worker-pid
    python3 - "$1" "$2" <<'PY'
import socket, ssl, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
def rss():
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmRSS:"): return int(l.split()[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
def one():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = ctx.wrap_socket(s, server_hostname="localhost")
    t.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
    t.recv(65536)
    t.close()
# A few connections first, so that code and one-time tables paged in by the first handshakes
# are not counted as per-connection memory (the same for every proxy).
for i in range(20): one()
time.sleep(0.2)
before = rss(); conns = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = ctx.wrap_socket(s, server_hostname="localhost")
    t.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 100:
        d = t.recv(65536)
        if not d: break
        got += d
    conns.append(t)
time.sleep(1.0)
after = rss()
print(f"{(after - before) / 1000:.1f}")
for t in conns: t.close()
PY
}

ratio() { # value best higher_is_better
    python3 -c "v,b=float('$1' or 0),float('$2' or 0); print('%.2f' % ((v/b) if b>0 else 0))"
}
best() { python3 -c "import sys; xs=[float(x) for x in sys.argv[2:] if x]; print((max if sys.argv[1]=='max' else min)(xs) if xs else 0)" "$@"; }

declare -A R
run_set() { # cert-label cert
    start_quorvex "$2" 0 && start_haproxy "$2" && start_nginx "$2" || { echo "start failed" >&2; return 1; }
    for v in tls1_2 tls1_3; do
        R[hs_$1_${v}_qv]=$(hs $QV -$v); R[hs_$1_${v}_ha]=$(hs $HA -$v); R[hs_$1_${v}_ng]=$(hs $NGP -$v)
    done
    if [ "$1" = rsa ]; then
        read -r R[ka_qv] R[p50_qv] R[p99_qv] <<< "$(ka $QV)"
        read -r R[ka_ha] R[p50_ha] R[p99_ha] <<< "$(ka $HA)"
        read -r R[ka_ng] R[p50_ng] R[p99_ng] <<< "$(ka $NGP)"
        R[big_qv]=$(big $QV); R[big_ha]=$(big $HA); R[big_ng]=$(big $NGP)
        R[mem_qv]=$(idle_mem $QV $QV_W); R[mem_ha]=$(idle_mem $HA $HA_W); R[mem_ng]=$(idle_mem $NGP $NG_W)
    fi
    stop_all_proxies
}

run_set rsa "$work/rsa.pem"
run_set ec "$work/ec.pem"
# The firewall with about 100 rules: keep-alive requests again.
start_quorvex "$work/rsa.pem" 1 && read -r R[ka_qv100] R[p50_qv100] R[p99_qv100] <<< "$(ka $QV)"
stop_all_proxies

row() { # label qv ha ng max|min
    local b; b=$(best "$5" "$3" "$4")
    printf "%-38s %12s %12s %12s %8s\n" "$1" "$2" "$3" "$4" "$(ratio "$2" "$b")"
}
printf "%-38s %12s %12s %12s %8s\n" "metric (one run, loopback)" "quorvex" "haproxy" "nginx" "qv/best"
row "keep-alive req/s (empty rules)" "${R[ka_qv]}" "${R[ka_ha]}" "${R[ka_ng]}" max
row "keep-alive req/s (100 rules)" "${R[ka_qv100]}" "${R[ka_ha]}" "${R[ka_ng]}" max
row "keep-alive p50 ms" "${R[p50_qv]}" "${R[p50_ha]}" "${R[p50_ng]}" min
row "keep-alive p99 ms (empty rules)" "${R[p99_qv]}" "${R[p99_ha]}" "${R[p99_ng]}" min
row "keep-alive p99 ms (100 rules)" "${R[p99_qv100]}" "${R[p99_ha]}" "${R[p99_ng]}" min
for c in rsa ec; do
    for v in tls1_2 tls1_3; do
        row "full handshakes/s $c $v" "${R[hs_${c}_${v}_qv]}" "${R[hs_${c}_${v}_ha]}" "${R[hs_${c}_${v}_ng]}" max
    done
done
row "1 MiB responses MiB/s" "${R[big_qv]}" "${R[big_ha]}" "${R[big_ng]}" max
row "KiB per idle connection (1000)" "${R[mem_qv]}" "${R[mem_ha]}" "${R[mem_ng]}" min
