#!/usr/bin/env bash
# Verdicts of quorvex with the OWASP Core Rule Set (Debian's modsecurity-crs) and its
# crs-setup.conf against nginx with Debian's ModSecurity v3 connector and the same rule set,
# request by request, on the comparison corpus of bench/crs_compare (attacks of the request
# side's rule families in every place a request carries values, benign browser and API
# traffic, and strict requests on which no rule may fire), at paranoia levels 1 and 4.
#
# Both firewalls block (quorvex: ruleAction drop; ModSecurity: SecRuleEngine On) in front of
# one backend whose answers carry a marker: a request is blocked when its answer lacks it.
# The strict requests go to a second instance of each with an anomaly threshold of 1, so
# that any rule adding to the score shows. Prints, per level, the share of attacks blocked
# (those of that level and below, and all), of benign requests blocked and of strict
# requests on which a rule fired, then every request on which the verdicts differ.
#
#   bench/daemon/crs_compare.sh BUILD_DIR [levels, default "1 4"]
set -euo pipefail

build=${1:?usage: crs_compare.sh BUILD_DIR [levels]}
levels=${2:-1 4}
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../crs_compare/corpus.txt
crs=/usr/share/modsecurity-crs/rules
shipped_setup=/etc/modsecurity/crs/crs-setup.conf
modsec_so=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so
bin=$build/quorvex

for need in "$bin" /usr/sbin/nginx /usr/bin/openssl /usr/bin/python3 "$crs" "$shipped_setup" \
  "$modsec_so" "$corpus"; do
  if [ ! -e "$need" ]; then
    echo "crs_compare.sh: missing $need (./run bench installs the packages)" >&2
    exit 1
  fi
done

bench_name=crscompare
wait_tenths=900  # ModSecurity takes seconds to load the rule set on a busy machine
. "$here/lib.sh"

# Backend: the marker in a header and in the body of every answer.
free_port
be_port=$port
mkdir -p "$tmp/backend"
cat >"$tmp/backend/nginx.conf" <<CONF
$nginx_user
worker_processes 1;
daemon off;
pid $tmp/backend/nginx.pid;
error_log /dev/null crit;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $tmp/backend;
  server {
    listen 127.0.0.1:$be_port;
    location / {
      add_header X-Backend crs-compare-backend-ok always;
      return 200 "crs-compare-backend-ok\n";
    }
  }
}
CONF
/usr/sbin/nginx -p "$tmp/backend" -c "$tmp/backend/nginx.conf" &
pids+=($!)
wait_port "$be_port"

setup_for() {  # level threshold -> path of a crs-setup.conf with both set, as an operator sets them
  local f=$tmp/setup-$1-$2.conf
  {
    cat "$shipped_setup"
    echo "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=$1\""
    if [ "$2" != 5 ]; then
      echo "SecAction \"id:900110,phase:1,nolog,pass,t:none,setvar:tx.inbound_anomaly_score_threshold=$2,setvar:tx.outbound_anomaly_score_threshold=4\""
    fi
  } >"$f"
  echo "$f"
}

start_qv() {  # name level threshold: sets port
  crs_setup=$(setup_for "$2" "$3")
  mkdir -p "$tmp/$1"
  echo "ruleAction drop" >"$tmp/$1/ml.cfg"
  start_quorvex "$1" yes "$be_port"
}

# Blocking, with the request-body processors of ModSecurity's recommended configuration.
modsec_engine=On
modsec_extra='SecRule REQUEST_HEADERS:Content-Type "^(?:application(?:/soap\+|/)|text/)xml" "id:200000,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML"
SecRule REQUEST_HEADERS:Content-Type "^application/json" "id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"'
start_modsec() {  # name level threshold: sets port
  crs_setup=$(setup_for "$2" "$3")
  start_nginx "$1" yes "$be_port"
}

echo "quorvex vs nginx + ModSecurity v3, Debian's Core Rule Set with crs-setup.conf, corpus $(grep -cvE '^\s*(#|$)' "$corpus") lines"
echo "load average $(loadavg)"
for level in $levels; do
  start_qv "qv-$level" "$level" 5
  q=$port
  start_qv "qv-$level-strict" "$level" 1
  qs=$port
  start_modsec "modsec-$level" "$level" 5
  n=$port
  start_modsec "modsec-$level-strict" "$level" 1
  ns=$port
  echo
  python3 "$here/../crs_compare/compare.py" "$corpus" "quorvex=$q,$qs" "modsecurity=$n,$ns" \
    "--level=$level"
done
