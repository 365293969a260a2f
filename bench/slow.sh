#!/usr/bin/env bash
# bench/slow.sh - slow clients against a running Orvane, with a normal client probing it
# every second: slowloris (header lines dripped), slow body (body bytes dripped) and slow
# read (answers read a few bytes at a time), each with N connections. Prints, per attack,
# the probes that failed or took longer than 1 s and the slowest probe.
# Run by hand: bench/slow.sh [connections] [seconds] [descriptor limit]
#   bench/slow.sh 4000 60         at the default descriptor limit
#   bench/slow.sh 1100 60 1024    under ulimit -n 1024
# Needs slowhttptest and curl (Debian packages of those names) and a built orvane.
set -euo pipefail
conns=${1:-4000}
secs=${2:-60}
nofile=${3:-}
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
for tool in slowhttptest curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install $tool)"; exit 1; }
done
[ -x "$orvane" ] || { echo "bench: $orvane is missing (make build)"; exit 1; }
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d /tmp/orvane-slow.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
port=${PORT:-18280}
home=$work/home
mkdir -p "$home/webpages" "$home/logs" "$home/cgi-bin" "$home/errors" "$home/temp"
echo "<html><body>index</body></html>" > "$home/webpages/index.htm"
head -c 1048576 /dev/urandom > "$home/webpages/1m.bin"
printf '#!/bin/sh\necho "Content-Type: text/plain"\necho\necho ok\n' > "$home/cgi-bin/ok.sh"
chmod 755 "$home/cgi-bin/ok.sh"
printf '[server]\nlimit = 0\n[security]\nfilename = ""\n[accesslog]\nenabled = 0\n' > "$home/orvane.cfg"
printf '[PORT]\nVALUE=%s\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n' "$port" > "$home/ovwin.ini"
( [ -n "$nofile" ] && ulimit -n "$nofile"; exec "$orvane" -C "$home" --headless ) > "$work/orvane.out" 2>&1 &
pids+=($!); pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
echo "orvane pid $pid, descriptor limit $(awk '/open files/ {print $4}' /proc/$pid/limits)"

attack() {
  local name=$1; shift
  local log=$work/probe-$name.txt
  : > "$log"
  slowhttptest "$@" -c "$conns" -r 1000 -l "$secs" -g -o "$work/slow-$name" > "$work/slow-$name.out" 2>&1 &
  local attacker=$!
  sleep 3
  local end=$((SECONDS + secs - 5))
  while [ $SECONDS -lt $end ]; do
    curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port/index.htm" >> "$log" || echo "000 5" >> "$log"
    sleep 1
  done
  wait "$attacker" || true
  awk -v name="$name" '{ n++; if ($1 != 200 || $2 > 1.0) bad++; if ($2 > max) max = $2 }
    END { printf "%-10s probes %d, failed or over 1 s: %d, slowest %.3f s\n", name, n, bad, max }' "$log"
  grep -E "connected|pending|closed" "$work/slow-$name.csv" 2>/dev/null | tail -1 || true
}
attack slowloris -H -i 10 -u "http://127.0.0.1:$port/index.htm"
attack slowbody -B -i 10 -s 100000 -u "http://127.0.0.1:$port/cgi-bin/ok.sh"
attack slowread -X -w 1 -y 2 -n 5 -z 8 -k 3 -u "http://127.0.0.1:$port/1m.bin"
kill -0 "$pid" && echo "orvane still running" || { echo "orvane ended"; cat "$work/orvane.out"; }
