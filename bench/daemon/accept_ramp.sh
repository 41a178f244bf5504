#!/usr/bin/env bash
# How fast a proxy takes on a burst of new clients: N TLS clients connect at once and each
# starts its handshake as soon as its TCP connection is up. Printed per proxy: the time until
# its listen queue is empty (every client accepted by the worker: the kernel's Recv-Q of the
# listening socket read through ss), and the time until every handshake has completed.
# quorvex, haproxy (mode tcp, one thread) and nginx (one worker) each run on one CPU in front
# of the same small backend and are measured one at a time.
#
# usage: bench/daemon/accept_ramp.sh [BUILD_DIR]   (N=1000 clients; ROUNDS=3 repetitions)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/quorvex
[ -x "$bin" ] || { echo "accept_ramp.sh: no quorvex binary in $build" >&2; exit 1; }
for t in haproxy nginx openssl python3 taskset ss; do
    command -v $t >/dev/null || { echo "accept_ramp.sh: $t missing" >&2; exit 1; }
done
N=${N:-1000}
ROUNDS=${ROUNDS:-3}
NCPU=$(nproc)
C_PX=0; C_BE=1; C_LOAD="2-$((NCPU - 1))"
[ "$NCPU" -ge 4 ] || C_LOAD=1

bench_name=accept_ramp
. "$(dirname "$0")/lib.sh"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null

# Backend: a small nginx; the ramp sends no request, so it is only there to be connected to.
free_port; BE=$port
mkdir -p "$tmp/be" "$tmp/www"
cat > "$tmp/be/nginx.conf" <<NG
$nginx_user
worker_processes 1;
pid $tmp/be/nginx.pid;
error_log $tmp/be/error.log;
events { worker_connections 8192; }
http { access_log off; server { listen 127.0.0.1:$BE backlog=4096; root $tmp/www; } }
NG
taskset -c $C_BE nginx -c "$tmp/be/nginx.conf" -p "$tmp/be" -g 'daemon off;' &
pids+=($!)
wait_port $BE || exit 1

start_px() { # name -> sets PX_PORT PX_PID
    free_port; PX_PORT=$port
    case $1 in
    quorvex)
        mkdir -p "$tmp/qv/rules"; cp "$bin" "$tmp/qv/quorvex"; chmod -R a+rwX "$tmp/qv"
        (cd "$tmp/qv" && exec taskset -c $C_PX ./quorvex --frontend="[127.0.0.1]:$PX_PORT" \
            --backend="[127.0.0.1]:$BE" --log-level=0 --backlog=4096 "${user_args[@]}" \
            "$tmp/server.pem" > "$tmp/qv/out.log" 2>&1) &
        ;;
    haproxy)
        cat > "$tmp/haproxy.cfg" <<HC
global
    nbthread 1
    maxconn 9000
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend fe
    bind 127.0.0.1:$PX_PORT ssl crt $tmp/server.pem
    default_backend be
backend be
    server s1 127.0.0.1:$BE
HC
        taskset -c $C_PX haproxy -f "$tmp/haproxy.cfg" -db > "$tmp/haproxy.log" 2>&1 &
        ;;
    nginx)
        mkdir -p "$tmp/ng"
        cat > "$tmp/ng/nginx.conf" <<NG
$nginx_user
worker_processes 1;
worker_rlimit_nofile 20000;
pid $tmp/ng/nginx.pid;
error_log $tmp/ng/error.log;
events { worker_connections 10000; }
http {
    access_log off;
    server {
        listen 127.0.0.1:$PX_PORT ssl backlog=4096;
        ssl_certificate $tmp/server.pem;
        ssl_certificate_key $tmp/server.pem;
        location / { proxy_pass http://127.0.0.1:$BE; }
    }
}
NG
        taskset -c $C_PX nginx -c "$tmp/ng/nginx.conf" -p "$tmp/ng" -g 'daemon off;' &
        ;;
    esac
    PX_PID=$!
    pids+=($PX_PID)
    wait_port $PX_PORT
}
stop_px() { kill "$PX_PID" 2>/dev/null; sleep 0.5; kill -9 "$PX_PID" 2>/dev/null; }

# One burst: prints "burst_ms accepted_ms handshaken_ms" (burst: the client's own time to open
# all connections and send every ClientHello; the other two are counted from the burst's start).
ramp() { # port
    taskset -c $C_LOAD python3 - "$1" "$N" <<'PY'
import selectors, socket, ssl, subprocess, sys, time, errno
port, n = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
def queued():
    out = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True).stdout.split()
    return int(out[1]) if len(out) > 1 else 0
sel = selectors.DefaultSelector()
t0 = time.monotonic()
pending = {}
# Each client sends its ClientHello right after connecting, so the proxy is busy with
# handshakes while the rest of the burst waits in its accept queue.
for i in range(n):
    s = socket.socket(); s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    t = ctx.wrap_socket(s, server_hostname="localhost", do_handshake_on_connect=False)
    try:
        t.do_handshake()
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, OSError):
        pass
    pending[t.fileno()] = t
    sel.register(t, selectors.EVENT_READ)
burst = time.monotonic() - t0
accepted = None; done = 0; deadline = t0 + 30; last_q = 0.0
while done < n and time.monotonic() < deadline:
    now = time.monotonic()
    if accepted is None and now - last_q > 0.005:
        last_q = now
        if queued() == 0: accepted = now - t0
    for key, _ in sel.select(timeout=0.005):
        t = key.fileobj
        try:
            t.do_handshake()
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            continue
        except (OSError, ssl.SSLError):
            pass
        sel.unregister(t); done += 1
end = time.monotonic() - t0
if accepted is None: accepted = end
print(f"{burst*1000:.0f} {accepted*1000:.0f} {end*1000:.0f}" if done == n else f"{burst*1000:.0f} {accepted*1000:.0f} timeout")
for t in pending.values(): t.close()
PY
}

printf "%-10s %18s %18s %18s\n" "proxy" "burst ms" "all accepted ms" "all handshaken ms"
printf "%-10s %18s %18s %18s\n" "" "(min/med/max)" "(min/med/max)" "(min/med/max)"
for px in quorvex haproxy nginx; do
    start_px $px || { echo "$px did not start" >&2; continue; }
    b=(); a=(); h=()
    for r in $(seq 1 "$ROUNDS"); do
        read -r w x y <<< "$(ramp $PX_PORT)"
        b+=("$w"); a+=("$x"); h+=("$y")
        sleep 1
    done
    stop_px
    mmm() { printf "%s\n" "$@" | sort -n | awk '{v[NR]=$1} END {printf "%s/%s/%s", v[1], v[int((NR+1)/2)], v[NR]}'; }
    printf "%-10s %18s %18s %18s\n" "$px" "$(mmm "${b[@]}")" "$(mmm "${a[@]}")" "$(mmm "${h[@]}")"
done
