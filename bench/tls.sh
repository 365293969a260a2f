#!/usr/bin/env bash
# bench/tls.sh - HTTPS side by side: Orvane (its SSL agent), nginx and lighttpd
# (mod_openssl), one worker each, access logs off, the same ECDSA P-256 certificate
# (made here with the openssl command), loaded with wrk over TLS in alternating rounds:
#   handshakes  a new connection (and a full TLS handshake) for every request
#   1k-keep     1 KB requests on kept connections
# Prints requests per second for each server and the ratios Orvane/nginx,
# Orvane/lighttpd and Orvane/(the better of the two).
# Run by hand: bench/tls.sh [seconds] [rounds]. Needs wrk, nginx, lighttpd with
# lighttpd-mod-openssl, openssl (Debian packages of those names) and a built orvane
# (make build, or ORVANE=path).
set -euo pipefail
secs=${1:-5}
rounds=${2:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
PATH=$PATH:/usr/sbin
for tool in wrk lighttpd nginx openssl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install $tool)"; exit 1; }
done
[ -x "$orvane" ] || { echo "bench: $orvane is missing (make build)"; exit 1; }

work=$(mktemp -d /tmp/orvane-tls-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

root=$work/www
mkdir -p "$root" "$work/ssl"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$root/1k.htm"
echo "<html><body>index</body></html>" > "$root/index.htm"
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/ssl/server.key" -out "$work/ssl/server.crt" 2>/dev/null)
cat "$work/ssl/server.crt" "$work/ssl/server.key" > "$work/ssl/server.pem"

base=${PORT_BASE:-18480}
port_http=$base; port_orvane=$((base + 1)); port_nginx=$((base + 2)); port_lighttpd=$((base + 3))
for p in $port_http $port_orvane $port_nginx $port_lighttpd; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
    echo "bench: port $p is already in use; set PORT_BASE to four free ports"; exit 1
  fi
done
ulimit -n 65536 2>/dev/null || true

# Orvane: HTTP on port_http, HTTPS on port_orvane (the file's port plus the port base).
home=$work/orvane
mkdir -p "$home/logs" "$home/cgi-bin"
cat > "$home/orvane.cfg" <<CFG
[server]
ipaddress=127.0.0.1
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
[ssl-http]
enabled=1
config-file=sslhttp.cfs
CFG
cat > "$home/sslhttp.cfs" <<CFS
[server]
port=$((port_orvane - (port_http - 80)))
certificate=$work/ssl/server.crt
key=$work/ssl/server.key
handshake-limit=5000
CFS
cat > "$home/ovwin.ini" <<INI
[PORT]
VALUE=$port_http
[ROOT]
VALUE=$root
[CGIDIR]
VALUE=$home/cgi-bin
INI
"$orvane" -C "$home" --headless > "$work/orvane.out" 2>&1 &
pids+=($!)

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
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { text/html htm; }
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$port_nginx ssl;
    ssl_certificate $work/ssl/server.crt;
    ssl_certificate_key $work/ssl/server.key;
    root $root;
    index index.htm;
  }
}
NCFG
nginx -c "$work/nginx.conf" &
pids+=($!)

cat > "$work/lighttpd.conf" <<LCFG
server.modules += ( "mod_openssl" )
server.document-root = "$root"
server.port = $port_lighttpd
server.bind = "127.0.0.1"
server.max-fds = 16384
server.max-connections = 8000
server.max-keep-alive-requests = 1000000
server.errorlog = "$work/lighttpd.err"
index-file.names = ( "index.htm" )
mimetype.assign = ( ".htm" => "text/html" )
ssl.engine = "enable"
ssl.pemfile = "$work/ssl/server.crt"
ssl.privkey = "$work/ssl/server.key"
LCFG
lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
sleep 1
for p in $port_orvane $port_nginx $port_lighttpd; do
  curl -sk -o /dev/null "https://127.0.0.1:$p/1k.htm" || { echo "bench: nothing answers on port $p"; cat "$work"/*.err "$work/orvane.out" 2>/dev/null; exit 1; }
done

# rps PORT PATH CONNECTIONS HEADER
rps() {
  wrk -t "${WRK_THREADS:-2}" -c "$3" -d "${secs}s" -H "$4" "https://127.0.0.1:$1$2" 2>&1 | awk '/Requests\/sec/ {print $2}'
}

declare -A total
loads=("handshakes|/1k.htm|50|Connection: close"
       "1k-keep|/1k.htm|50|Connection: Keep-Alive")
servers=("orvane:$port_orvane" "nginx:$port_nginx" "lighttpd:$port_lighttpd")
for ((r = 1; r <= rounds; r++)); do
  for load in "${loads[@]}"; do
    IFS='|' read -r name path conns header <<<"$load"
    for s in "${servers[@]}"; do
      sname=${s%%:*}; sport=${s##*:}
      v=$(rps "$sport" "$path" "$conns" "$header")
      total[$name,$sname]=$(awk -v a="${total[$name,$sname]:-0}" -v b="${v:-0}" 'BEGIN{print a+b}')
    done
  done
done

printf '%-11s %10s %10s %10s %7s %7s %7s\n' load orvane nginx lighttpd o/n o/l o/best
for load in "${loads[@]}"; do
  name=${load%%|*}
  o=$(awk -v a="${total[$name,orvane]}" -v n="$rounds" 'BEGIN{printf "%.0f", a/n}')
  n=$(awk -v a="${total[$name,nginx]}" -v n="$rounds" 'BEGIN{printf "%.0f", a/n}')
  l=$(awk -v a="${total[$name,lighttpd]}" -v n="$rounds" 'BEGIN{printf "%.0f", a/n}')
  awk -v name="$name" -v o="$o" -v n="$n" -v l="$l" 'BEGIN{
    b = n > l ? n : l
    printf "%-11s %10d %10d %10d %7.2f %7.2f %7.2f\n", name, o, n, l, (n>0?o/n:0), (l>0?o/l:0), (b>0?o/b:0)}'
done
