#!/usr/bin/env bash
# The demo: a self-signed certificate, a firewall home laid out from examples/ (drop mode),
# a small backend on 127.0.0.1:8080, and quorvex in the foreground on 127.0.0.1:8443.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
home=$build/demo
port=${QUORVEX_DEMO_PORT:-8443}
backend_port=${QUORVEX_DEMO_BACKEND_PORT:-8080}

say() { printf '\033[1mdemo:\033[0m %s\n' "$*"; }

rm -rf "$home"
mkdir -p "$home/rules" "$home/train" "$home/www"
cp "$build/quorvex" "$home/quorvex"
cp "$top/examples/ml.cfg" "$home/ml.cfg"
cp "$top/examples/rules/"* "$home/rules/" 2>/dev/null || true
say "firewall home: $home (ml.cfg, rules/, train/ beside the binary)"

say "making a self-signed certificate for localhost"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$home/demo.key" -out "$home/demo.crt" 2>/dev/null
cat "$home/demo.crt" "$home/demo.key" > "$home/demo.pem"

echo '<h1>Hello from the backend behind quorvex</h1>' > "$home/www/index.html"
if ! command -v python3 >/dev/null; then
    say "python3 is needed for the demo's backend"; exit 1
fi
say "starting a backend on 127.0.0.1:$backend_port"
(cd "$home/www" && exec python3 -m http.server "$backend_port" --bind 127.0.0.1 >"$home/backend.log" 2>&1) &
backend_pid=$!
trap 'kill $backend_pid 2>/dev/null || true' EXIT

user_opt=()
if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=nobody); fi

cat <<TXT

  Try, in another terminal:
    benign:    curl -k 'https://localhost:$port/index.html?name=alice'
    attacking: curl -k "https://localhost:$port/index.html?id=1%27%20or%20%271%27=%271"
    attacking: curl -k 'https://localhost:$port/?q=%3Cscript%3Ealert(1)%3C/script%3E'
  The benign request reaches the backend; the attacking ones get the block page and the
  connection is closed (drop mode in ml.cfg). Attacks are printed below. Ctrl-C stops.
    reload:    kill -HUP \$(cat $home/quorvex.pid)
  A reload starts a new generation of workers; the old one finishes its connections and leaves.

TXT
say "starting quorvex on 127.0.0.1:$port (log-level 2)"
cd "$home"
"$home/quorvex" --frontend="[127.0.0.1]:$port" --backend="[127.0.0.1]:$backend_port" \
    --log-level=2 --pidfile="$home/quorvex.pid" "${user_opt[@]}" "$home/demo.pem"
