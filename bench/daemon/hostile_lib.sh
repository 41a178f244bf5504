# Set-up shared by the hostile-load benchmarks (sourced after lib.sh): the Python backend of
# hostile_peers.py and one quorvex worker in front of it.
peers=$top/bench/daemon/hostile_peers.py

start_peer_backend() {  # sets BE: keep-alive HTTP/1.1, /reset answers cut by a reset
  free_port; BE=$port
  python3 "$peers" backend "$BE" &
  pids+=($!)
  wait_port "$BE"
}

start_soak_quorvex() {  # rule-file-text stdout-file [daemon options...]; sets home QV QV_PID W
  home=$tmp/qv
  mkdir -p "$home/rules" "$home/train"
  cp "$bin" "$home/quorvex"
  [ -n "$1" ] && echo "$1" > "$home/rules/bench.rule"
  chmod -R a+rwX "$home"
  local out=$2
  shift 2
  free_port; QV=$port
  "$home/quorvex" "--frontend=[127.0.0.1]:$QV" "--backend=[127.0.0.1]:$BE" "${user_args[@]}" \
    --backlog=4096 "$@" "$tmp/server.pem" >"$out" 2>"$home/stderr.txt" &
  QV_PID=$!
  pids+=($QV_PID)
  wait_port "$QV" || return 1
  sleep 0.5
  W=$(pgrep -P $QV_PID | head -1)
  [ -n "$W" ] || { echo "$bench_name: no worker" >&2; return 1; }
}
