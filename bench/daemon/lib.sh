# Helpers shared by the daemon benchmarks (sourced, not run): a temporary directory and the
# processes started into it, stopped and removed on exit; free loopback ports; a test
# certificate; the user the daemons drop to when run as root.
#
# The quorvex and nginx + ModSecurity peers of the firewall benchmarks are started here too.
# The including script sets bench_name, bin (the quorvex binary), crs, crs_setup and
# modsec_so first.
tmp=$(mktemp -d "/tmp/quorvex-${bench_name}.XXXXXX")
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$p" 2>/dev/null || break
      [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Processes are started in this shell (never inside $(...)), so that every PID lands in
# pids and the exit trap stops it.
used_ports=" "
port=0
free_port() {  # sets port: a loopback port nothing listens on, not handed out before
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))  # below the kernel's ephemeral range (32768 on)
    case "$used_ports" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports+="$p "
      port=$p
      return 0
    fi
  done
  echo "$bench_name: no free port" >&2
  exit 1
}

wait_port() {  # port: waits (bounded) until something accepts on it
  for _ in $(seq 1 "${wait_tenths:-100}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$bench_name: nothing listens on port $1" >&2
  return 1
}

user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--user=nobody); fi
nginx_user=""
if [ "$(id -u)" -eq 0 ]; then nginx_user="user nobody nogroup;"; fi

# Certificate for the frontends.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
cat "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/server.pem"
chmod 644 "$tmp"/*.pem


# quorvex homes: one with the Core Rule Set in its rules directory, one with none.
# The paranoia-level action of crs-setup.conf, uncommented, at crs_level.
crs_level_action() {
  echo "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=$crs_level\""
}

start_quorvex() {  # name with_rules backend_port [daemon options...]; sets port
  local home=$tmp/$1 backend=$3
  mkdir -p "$home/rules" "$home/train"
  cp "$bin" "$home/quorvex"
  if [ "$2" = yes ]; then
    cp "$crs"/*.conf "$crs"/*.data "$home/rules/"
    # The rule set's settings beside it, as an operator installs them (and as the nginx
    # peer includes them); crs_level, when set, is the paranoia level for both.
    cp "$crs_setup" "$home/rules/crs-setup.conf"
    if [ -n "${crs_level:-}" ]; then crs_level_action >>"$home/rules/crs-setup.conf"; fi
  fi
  shift 3
  chmod -R a+rwX "$home"
  free_port
  "$home/quorvex" "--frontend=[127.0.0.1]:$port" "--backend=[127.0.0.1]:$backend" \
    "${user_args[@]}" "$@" "$tmp/server.pem" >/dev/null 2>"$home/stderr.txt" &
  pids+=($!)
  wait_port "$port"
}

# nginx peers: TLS frontend, proxy to the backend over kept-alive connections, with or
# without ModSecurity; listen_options e.g. "http2".
start_nginx() {  # name with_modsecurity backend_port [listen_options]; sets port
  local dir=$tmp/$1 load="" modsec="" backend=$3 listen_opts=${4:-}
  mkdir -p "$dir"
  free_port
  if [ "$2" = yes ]; then
    load="load_module $modsec_so;"
    cat >"$dir/modsec.conf" <<EOF
SecRuleEngine DetectionOnly
SecRequestBodyAccess On
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecResponseBodyAccess Off
SecAuditEngine Off
SecTmpDir $dir
SecDataDir $dir
Include $crs_setup
$( [ -n "${crs_level:-}" ] && crs_level_action )
Include $crs/*.conf
EOF
    modsec="modsecurity on; modsecurity_rules_file $dir/modsec.conf;"
  fi
  cat >"$dir/nginx.conf" <<EOF
$load
$nginx_user
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log /dev/null crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  keepalive_requests 1000000;
  upstream be { server 127.0.0.1:$backend; keepalive 32; }
  server {
    listen 127.0.0.1:$port ssl $listen_opts;
    ssl_certificate $tmp/server.pem;
    ssl_certificate_key $tmp/server.pem;
    $modsec
    location / {
      proxy_pass http://be;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
  chmod -R a+rwX "$dir"
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" >/dev/null 2>"$dir/stderr.txt" &
  pids+=($!)
  wait_port "$port"
}

