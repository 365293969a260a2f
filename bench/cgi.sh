#!/usr/bin/env bash
# bench/cgi.sh - CGI requests per second for a trivial sh script: Orvane against
# lighttpd's mod_cgi (one worker each, logs off), loaded in turn with wrk. One run;
# prints both rates and the ratio Orvane/lighttpd. Run by hand:
#   bench/cgi.sh [seconds] [connections]
# ROUNDS=n runs n paired rounds (orvane, then lighttpd, interleaved) and prints each; the
# servers (and their programs) run under `taskset -c $SERVER_CPUS` and wrk under
# `taskset -c $CLIENT_CPUS` when those are set. Each line ends with the load average.
# Needs wrk and lighttpd (Debian packages of those names) and a built orvane (make build,
# or ORVANE=path). Orvane polls its programs every cgi:monitor milliseconds; the run uses
# the timer's finest step (10 ms) unless MONITOR says otherwise.
set -euo pipefail
secs=${1:-5}
conns=${2:-32}
monitor=${MONITOR:-10}
rounds=${ROUNDS:-1}
server_pin=(); client_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$CLIENT_CPUS")
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
PATH=$PATH:/usr/sbin
for tool in wrk lighttpd; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install $tool)"; exit 1; }
done
[ -x "$orvane" ] || { echo "bench: $orvane is missing (make build)"; exit 1; }

work=$(mktemp -d /tmp/orvane-cgi-bench.XXXXXX)
pids=()
temp=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  sleep 0.3  # programs still running when the load ended finish first
  rm -rf "$work"
  case "$temp" in /dev/shm/orvane-cgi-bench.*) rm -rf "$temp" ;; esac
}
trap cleanup EXIT

port_orvane=${PORT_BASE:-18090}; port_lighttpd=$((port_orvane + 1))
for p in $port_orvane $port_lighttpd; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
    echo "bench: port $p is already in use; set PORT_BASE to two free ports"; exit 1
  fi
done

# The one program both servers run.
root=$work/www
mkdir -p "$root/cgi-bin"
printf '#!/bin/sh\necho "Content-Type: text/plain"\necho\necho hello\n' > "$root/cgi-bin/hello.sh"
chmod 755 "$root/cgi-bin/hello.sh"

home=$work/orvane
mkdir -p "$home/logs" "$home/errors"
# Programs read and write files in server:temp-dir: keep it in memory (tmpfs) when there is one.
temp=$home/temp
[ -d /dev/shm ] && [ -w /dev/shm ] && temp=$(mktemp -d /dev/shm/orvane-cgi-bench.XXXXXX)
mkdir -p "$temp"
cat > "$home/orvane.cfg" <<CFG
[server]
ipaddress=127.0.0.1
limit=5000
temp-dir=$temp
[cgi]
monitor=$monitor
[security]
filename=""
[accesslog]
enabled=0
[errorlog]
enabled=0
[serverlog]
enabled=0
CFG
printf '[PORT]\nVALUE=%s\n[ROOT]\nVALUE=%s\n[CGIDIR]\nVALUE=%s\n' "$port_orvane" "$root" "$root/cgi-bin" > "$home/ovwin.ini"
"${server_pin[@]}" "$orvane" -C "$home" --headless > "$work/orvane.out" 2>&1 &
pids+=($!)

cat > "$work/lighttpd.conf" <<LCFG
server.modules = ( "mod_cgi" )
server.document-root = "$root"
server.port = $port_lighttpd
server.bind = "127.0.0.1"
server.max-fds = 16384
server.errorlog = "$work/lighttpd.err"
cgi.assign = ( ".sh" => "" )
LCFG
"${server_pin[@]}" lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
sleep 1

for port in $port_orvane $port_lighttpd; do
  out=$(curl -s "http://127.0.0.1:$port/cgi-bin/hello.sh")
  [ "$out" = "hello" ] || { echo "bench: the server on port $port answers '$out'"; exit 1; }
done

rate() {
  "${client_pin[@]}" wrk -t 1 -c "$conns" -d "${secs}s" "http://127.0.0.1:$1/cgi-bin/hello.sh" 2>&1 | awk '/Requests\/sec/ {print $2}'
}
for ((round = 1; round <= rounds; round++)); do
  r_orvane=$(rate "$port_orvane")
  r_lighttpd=$(rate "$port_lighttpd")
  printf 'CGI requests/s (sh script, %s connections, %ss): orvane %s  lighttpd %s  orvane/lighttpd %.2fx  (load %s)\n' \
    "$conns" "$secs" "$r_orvane" "$r_lighttpd" "$(awk -v o="$r_orvane" -v l="$r_lighttpd" 'BEGIN{print (l>0?o/l:0)}')" \
    "$(cut -d' ' -f1 /proc/loadavg)"
done
