# What the firewall benchmarks (waf.sh, h2.sh) share, sourced after lib.sh: where Debian keeps
# the Core Rule Set and the ModSecurity connector, the backend that answers every request with
# a short page, the four workloads, and the ratio of the firewall's cost to ModSecurity's.
crs=/usr/share/modsecurity-crs/rules
crs_setup=/etc/modsecurity/crs/crs-setup.conf
modsec_so=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so

# nginx answering "ok" on every path, one worker, on each "port [listen options]" argument
# (e.g. "8080 http2"); http2_max_concurrent_streams for the h2 listeners. ok_cpus: the CPUs
# to run on (default: any).
start_ok_backend() {  # "port [options]"...
  local dir=$tmp/backend servers="" l pin=()
  if [ -n "${ok_cpus:-}" ]; then pin=(taskset -c "$ok_cpus"); fi
  for l in "$@"; do
    servers+="  server {
    listen 127.0.0.1:$l;
    location / { return 200 \"ok\\n\"; }
  }
"
  done
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
$nginx_user
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log /dev/null crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir;
  keepalive_requests 1000000;
  http2_max_concurrent_streams 256;
$servers}
CONF
  "${pin[@]}" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" &
  pids+=($!)
  for l in "$@"; do wait_port "${l%% *}"; done
}

# CPUs: the proxies on C_PX (default auto: the CPU no other benchmark is pinned to and the
# most idle), the backend (ok_cpus) on the next such or, with C_PX given, the next number;
# the load (C_LOAD) on the rest. Sets qv_cpus and ng_cpus for the proxies' starters.
place_firewall_bench() {
  local n
  n=$(nproc)
  C_PX=${C_PX:-auto}
  if [ "$C_PX" = auto ]; then
    read -r C_PX ok_cpus <<<"$(quiet_cpus 2 | tr , ' ')"
  else
    ok_cpus=$(((C_PX + 1) % n))
  fi
  C_LOAD=$(seq 0 $((n - 1)) | grep -vxE "$C_PX|$ok_cpus" | paste -sd,)
  qv_cpus=$C_PX
  ng_cpus=$C_PX
}

# The workloads: names[i] sent to paths[i]; the POST one carries form (about 1 KB, 10 fields).
form=""
for i in 0 1 2 3 4 5 6 7 8 9; do
  [ -n "$form" ] && form+="&"
  form+="field$i=$(printf 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor %02d' "$i")"
done
names=("GET /" "GET 5 args" "POST 1KB 10 fields" "GET SQL injection")
paths=("/" "/search?q=shoes&page=2&sort=price&order=asc&lang=en" "/form" \
       "/item?id=1%27%20OR%20%271%27%3D%271")
post_workload=2

cost_ratio() {  # quorvex_cost nginx_cost -> "1/N" (quorvex's cost floored at 0.05 us)
  awk -v q="$1" -v n="$2" 'BEGIN { if (n + 0 > 0) printf "1/%.0f", n / (q > 0.05 ? q : 0.05); else print "n/a" }'
}

per_rep_ratio() {  # "q costs..." "n costs...": "1/N" of the medians, and the range over repetitions
  local q=($1) n=($2) j rs=()
  for j in "${!q[@]}"; do
    rs+=("$(awk -v a="${q[$j]}" -v b="${n[$j]:--}" 'BEGIN {
      if (a == "-" || b == "-" || b <= 0) print "-"; else printf "%.0f", b / (a > 0.05 ? a : 0.05) }')")
  done
  printf "%s (%s)" "$(cost_ratio "$(median $1)" "$(median $2)")" \
    "$(mmm "${rs[@]}" | awk -F'[/ ]' '{ if ($1 == "-") print "-"; else printf "1/%s-1/%s", $1, $3 }')"
}
