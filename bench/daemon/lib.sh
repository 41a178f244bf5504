# Helpers shared by the daemon benchmarks (sourced, not run): a temporary directory and the
# processes started into it, stopped and removed on exit; free loopback ports; test
# certificates; the user the daemons drop to when run as root; min/median/max of repeated
# figures and ratios.
#
# The peers are started here too: quorvex (no rules, the Core Rule Set or a folder of rule
# files), nginx (TLS and HTTP proxy, with or without ModSecurity), haproxy (TLS, mode tcp)
# and the nginx backend the relay benchmarks share. The including script sets bench_name,
# bin (the quorvex binary) and, for the firewall benchmarks, crs, crs_setup and modsec_so
# first. Certificates, worker counts and CPU pinning are chosen through the variables each
# starter names.
# Scripts that set bench_prio=yes run in a session of their own, and that session's
# scheduling group gets nice PRIO (default -10; 0: as started): the proxy, its backend and
# the load then keep their CPUs while other people's builds run, instead of sharing them
# and their caches. Needs root (a lower nice); the group ends with the benchmark, and the
# benchmark ends when the process that started it goes.
if [ "${bench_prio:-}" = yes ] && [ "${PRIO:--10}" != 0 ] && [ "$(id -u)" -eq 0 ] &&
  [ -w /proc/self/autogroup ] && command -v setsid >/dev/null; then
  if [ -z "${QV_BENCH_STARTER:-}" ]; then
    QV_BENCH_STARTER=$$ exec setsid -w bash "$0" "$@"
  fi
  echo "${PRIO:--10}" >/proc/self/autogroup 2>/dev/null || true
  starter=$QV_BENCH_STARTER
  [ "$starter" = $$ ] && starter=$PPID  # setsid did not fork
  (
    alive() { [ "$(awk -F') ' '{ print substr($NF, 1, 1) }' "/proc/$1/stat" 2>/dev/null)" = "" ] && return 1
      [ "$(awk -F') ' '{ print substr($NF, 1, 1) }' "/proc/$1/stat")" != Z ]; }
    while alive "$starter"; do sleep 1; done
    kill -TERM $$ 2>/dev/null
  ) &
  prio_watch=$!
fi
tmp=$(mktemp -d "/tmp/quorvex-${bench_name}.XXXXXX")
chmod 755 "$tmp"
pids=()
stop_proc() {  # pid...: TERM, a bounded wait, then KILL
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for _ in $(seq 1 50); do
      kill -0 "$p" 2>/dev/null || break
      [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
cleanup() {
  if [ -n "${prio_watch:-}" ]; then kill "$prio_watch" 2>/dev/null || true; fi
  stop_proc "${pids[@]}"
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

need_cmds() {  # command...: stops the benchmark when one is missing
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || {
      echo "$bench_name: $c is missing (./run bench installs the packages)" >&2
      exit 1
    }
  done
}

need_files() {  # path...: stops the benchmark when one is missing
  local f
  for f in "$@"; do
    if [ ! -e "$f" ]; then
      echo "$bench_name: missing $f (./run bench installs the packages)" >&2
      exit 1
    fi
  done
}

user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--user=nobody); fi
nginx_user=""
if [ "$(id -u)" -eq 0 ]; then nginx_user="user nobody nogroup;"; fi

# Certificates for the frontends: certificate and key in one file, $tmp/NAME.pem.
make_pem() {  # name ec|rsa
  local kind=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
  [ "$2" = rsa ] && kind=(-newkey rsa:2048)
  openssl req -x509 "${kind[@]}" -nodes -days 2 -subj /CN=localhost \
    -keyout "$tmp/$1.key" -out "$tmp/$1.crt" >/dev/null 2>&1 || {
    echo "$bench_name: openssl could not make a $2 certificate" >&2
    exit 1
  }
  cat "$tmp/$1.crt" "$tmp/$1.key" >"$tmp/$1.pem"
  chmod 644 "$tmp/$1".*
}
make_pem server ec

# Repeated figures ("-" for a run that failed): "min/median/max" of the numbers, with
# "(k failed)" behind; the median; the best (max or min, "-" when any is missing); a ratio
# with two decimals ("-" when a side is missing).
mmm() {
  local nums=() v miss=0
  for v in "$@"; do
    if [ "$v" = - ]; then miss=$((miss + 1)); else nums+=("$v"); fi
  done
  if [ ${#nums[@]} -eq 0 ]; then
    printf -
  else
    printf "%s\n" "${nums[@]}" | sort -g | awk '{v[NR]=$1} END {printf "%s/%s/%s", v[1], v[int((NR+1)/2)], v[NR]}'
  fi
  if [ $miss -gt 0 ]; then printf " (%d failed)" $miss; fi
  echo
}
median() {
  printf "%s\n" "$@" | grep -vxE -- '-|' | sort -g | awk '{v[NR]=$1} END {print NR ? v[int((NR+1)/2)] : "-"}'
}
best() {  # max|min value...
  local how=$1
  shift
  case " $* " in *" - "* | "  ") echo -; return ;; esac
  printf "%s\n" "$@" | sort -g | if [ "$how" = max ]; then tail -1; else head -1; fi
}
ratio() {  # a b: a/b
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "-" || b == "-" || a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
loadavg() { cut -d' ' -f1 /proc/loadavg; }  # the last minute's load average
# The count CPUs on which other benchmarks are least in the way, as a list ("3,7"): fewest
# programs pinned to that CPU alone (another benchmark's proxies, kernel threads aside),
# then the most idle over a second. For C_PX=auto: two runs at once do not share a CPU.
quiet_cpus() {  # count
  local cpu pinned=() n=$(nproc) i0 i1
  for ((cpu = 0; cpu < n; cpu++)); do pinned[$cpu]=0; done
  # Kernel threads are kthreadd's children.
  for cpu in $(awk '/^PPid:/ { kt = ($2 == 2 || $2 == 0) }
      /^Cpus_allowed_list:/ && !kt && $2 ~ /^[0-9]+$/ { print $2 }' /proc/[0-9]*/status 2>/dev/null); do
    pinned[$cpu]=$((${pinned[$cpu]:-0} + 1))
  done
  i0=$(awk '/^cpu[0-9]/ { print $5 + $6 }' /proc/stat)
  sleep 1
  i1=$(awk '/^cpu[0-9]/ { print $5 + $6 }' /proc/stat)
  paste <(seq 0 $((n - 1))) <(printf "%s\n" "${pinned[@]}") <(echo "$i0") <(echo "$i1") |
    awk '{ print $1, $2, $4 - $3 }' | sort -k2,2n -k3,3nr | head -"$1" | cut -d' ' -f1 | paste -sd,
}
workers_of() {  # pid [count]: its child processes (the workers), once there are count (1)
  local w
  for _ in $(seq 1 100); do
    w=$(pgrep -P "$1" | tr '\n' ' ')
    [ "$(wc -w <<<"$w")" -ge "${2:-1}" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  echo "$bench_name: process $1 has not started ${2:-1} workers" >&2
  return 1
}

# Load from the CPUs in C_LOAD. One wrk run of DUR seconds, WRK_T threads at most: prints
# "req/s p99_ms requests p50_ms p90_ms" (the percentiles from wrk's latency distribution), or
# "- - - - -" (and the reason on stderr) when any response was not 2xx/3xx or a connection
# failed.
wrk_run() {  # port path connections [script]
  local out threads=${WRK_T:-5}
  [ "$3" -lt "$threads" ] && threads=$3
  out=$(taskset -c "$C_LOAD" timeout $((DUR + 30)) wrk -t"$threads" -c"$3" -d"${DUR}s" --latency \
    ${4:+-s "$4"} "https://127.0.0.1:$1$2" 2>&1)
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    / requests in / { n = $1 } /Requests\/sec/ { r = $2 }
    / 50%/ { p50 = ms($2) } / 90%/ { p90 = ms($2) } / 99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF } /Socket errors/ { gsub(",", ""); err = $4 + $6 + $8 }
    END { if (n > 0 && bad == 0 && err == 0) printf "%.0f %.3f %d %.3f %.3f\n", r, p99, n, p50, p90; else exit 1 }' \
    <<<"$out" || {
    echo "$bench_name: wrk on port $1$2 failed:" >&2
    echo "$out" >&2
    echo "- - - - -"
  }
}

# CPU time (ns) the processes have used so far, all their threads, user and system: the
# scheduler's exact run time (schedstat), or utime+stime in clock ticks where the kernel
# keeps no schedstat. Time a process spends waiting for a CPU is not in it, so a figure per
# request does not move with what else the machine runs, as one derived from throughput does.
cpu_ns() {  # pid...
  local t=0 p f a rest
  for p in "$@"; do
    for f in /proc/"$p"/task/*; do
      if read -r a _ <"$f/schedstat" 2>/dev/null; then
        t=$((t + a))
      elif rest=$(cat "$f/stat" 2>/dev/null); then
        rest=${rest##*) }  # the fields after the command name, which may hold blanks
        read -r _ _ _ _ _ _ _ _ _ _ _ a b _ <<<"$rest"
        t=$((t + (a + b) * 1000000000 / $(getconf CLK_TCK)))
      fi
    done
  done
  echo "$t"
}

# Idle ticks (idle + iowait, in USER_HZ) and all ticks of one CPU so far.
cpu_ticks() {  # cpu
  awk -v c="cpu$1" '$1 == c { t = 0; for (i = 2; i <= NF; i++) t += $i; print $5 + $6, t }' /proc/stat
}

# wrk_run with the CPU time the given processes (the proxy's workers) spent on it: prints
# wrk_run's five fields, the CPU us per request, how busy they were over the run (% of one
# CPU) and, with px_cpu set to the CPU they are pinned to, the share of that CPU (%) that
# neither they nor idleness had (other programs, interrupts); "- - -" behind when the run
# failed. The closes after the last response are counted too (a short pause before the
# second reading).
wrk_cpu() {  # "pid..." port path connections [script]
  local pids=$1 c0 c1 t0 t1 out i0=0 a0=0 i1=0 a1=0
  shift
  [ -n "${px_cpu:-}" ] && read -r i0 a0 <<<"$(cpu_ticks "$px_cpu")"
  c0=$(cpu_ns $pids)
  t0=$(date +%s%N)
  out=$(wrk_run "$@")
  t1=$(date +%s%N)
  [ -n "${px_cpu:-}" ] && read -r i1 a1 <<<"$(cpu_ticks "$px_cpu")"
  sleep 0.2
  c1=$(cpu_ns $pids)
  awk -v o="$out" -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v idle=$((i1 - i0)) -v all=$((a1 - a0)) 'BEGIN {
    split(o, f, " ")
    if (f[3] == "-" || f[3] + 0 <= 0 || t <= 0) { print o, "-", "-", "-"; exit }
    busy = 100 * c / t
    other = "-"
    if (all > 0) { other = 100 - 100 * idle / all - busy; other = sprintf("%.1f", other < 0 ? 0 : other) }
    printf "%s %.2f %.1f %s\n", o, c / 1000 / f[3], busy, other }'
}

# wrk_cpu, run again (at most AGAIN_MAX (1) more times) while other programs had more than
# OTHER_MAX (10) % of the proxies' CPU (px_cpu): their cache traffic slows the worker down and
# its CPU per request rises with it. Prints wrk_cpu's fields and the number of runs made.
# RAW=file: every run's fields, behind the tag, one line each.
wrk_cpu_quiet() {  # tag "pid..." port path connections [script]
  local tag=$1 out try
  shift
  for try in $(seq 1 $((${AGAIN_MAX:-1} + 1))); do
    out=$(wrk_cpu "$@")
    [ -n "${RAW:-}" ] && echo "$tag try=$try load=$(loadavg) $out" >>"$RAW"
    awk -v o="$(cut -d' ' -f8 <<<"$out")" -v m="${OTHER_MAX:-10}" 'BEGIN {
      exit !(o == "" || o == "-" || o + 0 <= m) }' && break
  done
  echo "$out $try"
}

# Element-wise differences of two lists of repeated figures taken in turn (a minus b, "-"
# where either is missing), e.g. a proxy's CPU per request with the firewall minus without.
pair_diff() {  # "a1 a2 ..." "b1 b2 ..."
  local a=($1) b=($2) i out=()
  for i in "${!a[@]}"; do
    out+=("$(awk -v x="${a[$i]}" -v y="${b[$i]:--}" 'BEGIN {
      if (x == "-" || y == "-") print "-"; else { d = x - y; printf "%.1f", (d > -0.05 && d < 0.05) ? 0 : d } }')")
  done
  echo "${out[*]}"
}

# The same from the throughput of each run: 1e6/rate(a) - 1e6/rate(b), us per request.
rate_diff() {  # "rps a1 a2 ..." "rps b1 b2 ..."
  local a=($1) b=($2) i out=()
  for i in "${!a[@]}"; do
    out+=("$(awk -v x="${a[$i]}" -v y="${b[$i]:--}" 'BEGIN {
      if (x == "-" || y == "-" || x <= 0 || y <= 0) print "-"; else printf "%.1f", 1e6 / x - 1e6 / y }')")
  done
  echo "${out[*]}"
}

# Handshakes per second: HS_CLIENTS (8) openssl s_time clients at once for HS_TIME
# seconds, their connections over the wall-clock time of the whole run (s_time's own
# clock counts whole seconds). With -reuse, "-" unless nearly all were resumed.
handshakes() {  # port version-flag -new|-reuse
  local out=$tmp/s_time t0 t1 clients=() i
  rm -f "$out".*
  t0=$(date +%s%N)
  for i in $(seq 1 "${HS_CLIENTS:-8}"); do
    taskset -c "$C_LOAD" timeout $((HS_TIME + 30)) openssl s_time -connect "127.0.0.1:$1" \
      "$3" "$2" -time "$HS_TIME" >"$out.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}"
  t1=$(date +%s%N)
  cat "$out".* | awk -v ns=$((t1 - t0)) -v reuse="$3" '
    /connections in [0-9.]+s;/ { n += $1 } /^[*r]+$/ { r += gsub(/r/, "r") }
    END { if (n == 0 || (reuse == "-reuse" && r < 0.9 * n)) exit 1; printf "%.0f\n", n / (ns / 1e9) }' || {
    echo "$bench_name: s_time $3 $2 on port $1 failed or did not resume" >&2
    echo -
  }
}

# quorvex homes: one with the Core Rule Set in its rules directory, one with none.
# The paranoia-level action of crs-setup.conf, uncommented, at crs_level.
crs_level_action() {
  echo "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=$crs_level\""
}

# rules: yes (the Core Rule Set), no, or a folder whose *.rule files are copied. qv_pem
# (default $tmp/server.pem): the certificate; qv_cpus: the CPUs to run on (the workers pin
# themselves to them in turn). Sets port and qv_pid (the manager).
start_quorvex() {  # name rules backend_port [daemon options...]
  local home=$tmp/$1 backend=$3 pin=()
  mkdir -p "$home/rules" "$home/train"
  cp "$bin" "$home/quorvex"
  if [ -n "${qv_cpus:-}" ]; then pin=(taskset -c "$qv_cpus"); fi
  if [ "$2" != yes ] && [ "$2" != no ]; then
    cp "$2"/*.rule "$home/rules/" || return 1
  elif [ "$2" = yes ]; then
    cp "$crs"/*.conf "$crs"/*.data "$home/rules/"
    # The rule set's settings beside it, as an operator installs them (and as the nginx
    # peer includes them); crs_level, when set, is the paranoia level for both.
    cp "$crs_setup" "$home/rules/crs-setup.conf"
    if [ -n "${crs_level:-}" ]; then crs_level_action >>"$home/rules/crs-setup.conf"; fi
  fi
  shift 3
  chmod -R a+rwX "$home"
  free_port
  "${pin[@]}" "$home/quorvex" "--frontend=[127.0.0.1]:$port" "--backend=[127.0.0.1]:$backend" \
    "${user_args[@]}" "$@" "${qv_pem:-$tmp/server.pem}" >/dev/null 2>"$home/stderr.txt" &
  qv_pid=$!
  pids+=($!)
  wait_port "$port"
}

launch_nginx() {  # dir [taskset ...]: nginx on dir/nginx.conf, in the background; sets last_pid
  local dir=$1
  shift
  chmod -R a+rwX "$dir"
  "$@" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" >/dev/null 2>"$dir/stderr.txt" &
  last_pid=$!
  pids+=($!)
}

# worker_cpu_affinity for N nginx workers: one CPU of the list each, in turn.
nginx_affinity() {  # cpu-list workers
  local cpus=() c w
  for c in ${1//,/ }; do
    case $c in *-*) cpus+=($(seq "${c%-*}" "${c#*-}")) ;; *) cpus+=("$c") ;; esac
  done
  printf "worker_cpu_affinity"
  for ((w = 0; w < $2; w++)); do
    c=${cpus[$((w % ${#cpus[@]}))]}
    printf " 1%s" "$(printf "%${c}s" "" | tr ' ' 0)"
  done
  echo ";"
}

# nginx peers: TLS frontend, proxy to the backend over kept-alive connections, with or
# without ModSecurity; listen_options e.g. "http2". ng_pem: the certificate; ng_workers
# (default 1) workers on ng_cpus, one CPU each; ng_conns connections per worker; ng_http:
# more directives for the http block; modsec_engine (default DetectionOnly): SecRuleEngine;
# modsec_extra: more ModSecurity directives before the rule set. Sets port and ng_pid (the
# master).
start_nginx() {  # name with_modsecurity backend_port [listen_options]
  local dir=$tmp/$1 load="" modsec="" backend=$3 listen_opts=${4:-} pin=() affinity=""
  local pem=${ng_pem:-$tmp/server.pem} workers=${ng_workers:-1} conns=${ng_conns:-1024}
  if [ -n "${ng_cpus:-}" ]; then
    pin=(taskset -c "$ng_cpus")
    affinity=$(nginx_affinity "$ng_cpus" "$workers")
  fi
  mkdir -p "$dir"
  free_port
  if [ "$2" = yes ]; then
    load="load_module $modsec_so;"
    cat >"$dir/modsec.conf" <<EOF
SecRuleEngine ${modsec_engine:-DetectionOnly}
SecRequestBodyAccess On
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecResponseBodyAccess Off
SecAuditEngine Off
SecTmpDir $dir
SecDataDir $dir
${modsec_extra:-}
Include $crs_setup
$( [ -n "${crs_level:-}" ] && crs_level_action )
Include $crs/*.conf
EOF
    modsec="modsecurity on; modsecurity_rules_file $dir/modsec.conf;"
  fi
  cat >"$dir/nginx.conf" <<EOF
$load
$nginx_user
worker_processes $workers;
$affinity
worker_rlimit_nofile $((2 * conns + 64));
daemon off;
pid $dir/nginx.pid;
error_log /dev/null crit;
events { worker_connections $conns; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  keepalive_requests 1000000;
  ${ng_http:-}
  upstream be { server 127.0.0.1:$backend; keepalive 32; }
  server {
    listen 127.0.0.1:$port ssl $listen_opts;
    ssl_certificate $pem;
    ssl_certificate_key $pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    $modsec
    location / {
      proxy_pass http://be;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
  launch_nginx "$dir" "${pin[@]}"
  ng_pid=$last_pid
  wait_port "$port"
}

# haproxy peer: TLS frontend, mode tcp to the backend (a backend connection per client).
# ha_pem: the certificate; ha_threads (default 1) threads on ha_cpus, one CPU each.
# Sets port and ha_pid.
start_haproxy() {  # name backend_port
  local dir=$tmp/$1 threads=${ha_threads:-1} pin=() map=""
  if [ -n "${ha_cpus:-}" ]; then
    pin=(taskset -c "$ha_cpus")
    map="cpu-map auto:1/1-$threads $ha_cpus"
  fi
  mkdir -p "$dir"
  free_port
  cat >"$dir/haproxy.cfg" <<EOF
global
  nbthread $threads
  $map
  maxconn 9000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend fe
  bind 127.0.0.1:$port ssl crt ${ha_pem:-$tmp/server.pem}
  default_backend be
backend be
  server s1 127.0.0.1:$2
EOF
  "${pin[@]}" haproxy -f "$dir/haproxy.cfg" -db >/dev/null 2>"$dir/stderr.txt" &
  ha_pid=$!
  pids+=($!)
  wait_port "$port"
}

# The backend of the relay benchmarks: nginx with a 100-byte page (/small), a 1 MiB file
# (/1m) and two places that read a POST body and answer "ok" (/upload, /contact/send).
# be_workers (default 2) on be_cpus. Sets port and be_pid.
start_backend() {
  local dir=$tmp/backend pin=()
  if [ -n "${be_cpus:-}" ]; then pin=(taskset -c "$be_cpus"); fi
  mkdir -p "$dir/www"
  head -c 100 /dev/zero | tr '\0' a >"$dir/www/small"
  head -c 1048576 /dev/urandom >"$dir/www/1m"
  free_port
  cat >"$dir/nginx.conf" <<EOF
$nginx_user
worker_processes ${be_workers:-2};
worker_rlimit_nofile 40000;
daemon off;
pid $dir/nginx.pid;
error_log /dev/null crit;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir;
  server {
    listen 127.0.0.1:$port backlog=4096;
    root $dir/www;
    location = /upload { client_max_body_size 4m; return 200 "ok\n"; }
    location = /contact/send { client_max_body_size 4m; return 200 "ok\n"; }
  }
}
EOF
  launch_nginx "$dir" "${pin[@]}"
  be_pid=$last_pid
  wait_port "$port"
}
