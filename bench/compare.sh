#!/usr/bin/env bash
# bench/compare.sh - serves the same files from Orvane, lighttpd and nginx (one
# worker each, access logs off) and loads them with wrk in alternating rounds.
# Prints requests per second, p99 latency and peak memory for each server and the
# ratios Orvane/lighttpd and Orvane/nginx. Run by hand: bench/compare.sh [seconds] [rounds]
# Needs wrk, lighttpd and nginx (Debian packages of those names) and a built orvane
# (make build, or ORVANE=path).
set -euo pipefail
secs=${1:-5}
rounds=${2:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
for tool in wrk lighttpd nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench: $tool is missing (apt-get install $tool)"; exit 1; }
done
[ -x "$orvane" ] || { echo "bench: $orvane is missing (make build)"; exit 1; }
PATH=$PATH:/usr/sbin

work=$(mktemp -d /tmp/orvane-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The shared document root.
root=$work/www
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$root/1k.htm"
head -c 1048576 /dev/urandom > "$root/1m.bin"
echo "<html><body>index</body></html>" > "$root/index.htm"

port_orvane=${PORT_BASE:-18080}; port_lighttpd=$((port_orvane + 1)); port_nginx=$((port_orvane + 2))
for p in $port_orvane $port_lighttpd $port_nginx; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
    echo "bench: port $p is already in use; set PORT_BASE to three free ports"; exit 1
  fi
done
ulimit -n 65536 2>/dev/null || true

# Orvane: a home whose web pages are the shared root.
home=$work/orvane
mkdir -p "$home/logs" "$home/cgi-bin" "$home/errors"
cat > "$home/orvane.cfg" <<CFG
[server]
keep-alive=1
keep-alive-max=32767
limit=5000
[security]
filename=""
[accesslog]
enabled=0
[errorlog]
enabled=0
[serverlog]
enabled=0
CFG
cat > "$home/ovwin.ini" <<INI
[PORT]
VALUE=$port_orvane
[ROOT]
VALUE=$root
[CGIDIR]
VALUE=$home/cgi-bin
INI
"$orvane" -C "$home" --headless > "$work/orvane.out" 2>&1 &
pids+=($!); pid_orvane=$!

cat > "$work/lighttpd.conf" <<LCFG
server.document-root = "$root"
server.port = $port_lighttpd
server.bind = "127.0.0.1"
server.max-fds = 16384
server.max-connections = 8000
server.max-keep-alive-requests = 1000000
server.errorlog = "$work/lighttpd.err"
index-file.names = ( "index.htm" )
mimetype.assign = ( ".htm" => "text/html", ".bin" => "application/octet-stream" )
LCFG
lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!); pid_lighttpd=$!

mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<NCFG
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { text/html htm; application/octet-stream bin; }
  server { listen 127.0.0.1:$port_nginx; root $root; index index.htm; }
}
NCFG
nginx -c "$work/nginx.conf" &
pids+=($!); pid_nginx=$!
sleep 1

peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# run NAME PORT PATH CONNECTIONS EXTRA-HEADER -> "rps p99ms"
run() {
  local port=$2 path=$3 conns=$4 header=$5
  local out
  out=$(wrk -t 1 -c "$conns" -d "${secs}s" --latency -H "$header" "http://127.0.0.1:$port$path" 2>&1) || true
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v=v/1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v=v*1000}; print v}' <<<"$out")
  echo "${rps:-0} ${p99:-0}"
}

declare -A total
loads=("1k-keepalive|/1k.htm|50|Connection: Keep-Alive"
       "1k-close|/1k.htm|50|Connection: close"
       "1m-file|/1m.bin|20|Connection: Keep-Alive"
       "404|/missing.htm|50|Connection: Keep-Alive"
       "1000-conns|/1k.htm|1000|Connection: Keep-Alive")
servers=("orvane:$port_orvane" "lighttpd:$port_lighttpd" "nginx:$port_nginx")
for ((r = 1; r <= rounds; r++)); do
  for load in "${loads[@]}"; do
    IFS='|' read -r name path conns header <<<"$load"
    for s in "${servers[@]}"; do
      sname=${s%%:*}; sport=${s##*:}
      read -r rps p99 < <(run "$sname" "$sport" "$path" "$conns" "$header")
      total[$name,$sname,rps]=$(awk -v a="${total[$name,$sname,rps]:-0}" -v b="$rps" 'BEGIN{print a+b}')
      total[$name,$sname,p99]=$(awk -v a="${total[$name,$sname,p99]:-0}" -v b="$p99" 'BEGIN{print a+b}')
    done
  done
done

printf '%-13s %12s %9s %12s %9s %12s %9s %8s %8s\n' load orvane p99ms lighttpd p99ms nginx p99ms o/l o/n
for load in "${loads[@]}"; do
  name=${load%%|*}
  line=$(printf '%-13s' "$name")
  for s in orvane lighttpd nginx; do
    rps=$(awk -v a="${total[$name,$s,rps]}" -v n="$rounds" 'BEGIN{printf "%.0f", a/n}')
    p99=$(awk -v a="${total[$name,$s,p99]}" -v n="$rounds" 'BEGIN{printf "%.2f", a/n}')
    line+=$(printf ' %12s %9s' "$rps" "$p99")
    eval "r_$s=$rps"
  done
  line+=$(awk -v o="$r_orvane" -v l="$r_lighttpd" -v n="$r_nginx" 'BEGIN{printf " %8.2f %8.2f", (l>0?o/l:0), (n>0?o/n:0)}')
  echo "$line"
done
echo "peak memory (KiB): orvane $(peak_kb $pid_orvane)  lighttpd $(peak_kb $pid_lighttpd)  nginx $(peak_kb $pid_nginx)"
