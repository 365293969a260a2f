#!/usr/bin/env bash
# bench/memory.sh - many mixed requests (static, 304, 404, 401, with keep-alive and without)
# against Orvane, with its resident size and its allocator's bytes in use (ovstatus
# metrics) sampled every 5 seconds: both must stay flat after the warm-up.
# Run by hand: bench/memory.sh [requests in millions] (default 10). Needs wrk and curl.
set -euo pipefail
millions=${1:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
for tool in wrk curl; do command -v "$tool" >/dev/null || { echo "bench: $tool is missing"; exit 1; }; done
ulimit -n 65536 2>/dev/null || true
work=$(mktemp -d /tmp/orvane-memory.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
port=${PORT:-18380}
home=$work/home
mkdir -p "$home/webpages/private" "$home/logs" "$home/cgi-bin" "$home/errors" "$home/temp"
echo "<html><body>index</body></html>" > "$home/webpages/index.htm"
head -c 20000 /dev/urandom > "$home/webpages/20k.bin"
echo "secret" > "$home/webpages/private/index.htm"
printf '[/private]\nrealm = Private\nguest = orchid\n' > "$home/orvane.aut"
printf '[server]\nkeep-alive-max = 32767\n[ovstatus]\nenabled = 1\n[accesslog]\nenabled = 0\n' > "$home/orvane.cfg"
printf '[PORT]\nVALUE=%s\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n' "$port" > "$home/ovwin.ini"
"$orvane" -C "$home" --headless > "$work/orvane.out" 2>&1 &
pids+=($!); pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
cat > "$work/mixed.lua" <<'LUA'
local n = 0
local kinds = {
  {"/index.htm", {}},
  {"/20k.bin", {}},
  {"/index.htm", {["If-Modified-Since"] = "Fri, 01 Jan 2100 00:00:00 GMT"}},
  {"/missing.htm", {}},
  {"/private/", {}},
  {"/private/", {["Authorization"] = "Basic Z3Vlc3Q6d3Jvbmc="}},
  {"/index.htm", {["Connection"] = "close"}},
}
request = function()
  n = n + 1
  local k = kinds[(n % #kinds) + 1]
  return wrk.format("GET", k[1], k[2])
end
LUA
sample() {
  local rss heap
  rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  heap=$(curl -s "http://127.0.0.1:$port/server-status?metrics" | awk '/^orvane_heap_bytes / {print $2}')
  echo "$(date +%T) rss_kb=$rss heap_bytes=${heap:-?} requests=$(curl -s "http://127.0.0.1:$port/server-status?metrics" | awk '/^orvane_requests_total / {print $2}')"
}
total=$((millions * 1000000))
( while sleep 5; do sample; done ) &
pids+=($!)
sample
# About 25 000 requests a second on one core: the run lasts until the count is reached.
secs=$((total / 25000 + 1))
wrk -t4 -c200 -d"${secs}s" --timeout 5s -s "$work/mixed.lua" "http://127.0.0.1:$port/" | grep -E "requests in|Socket errors|Non-2xx"
sample
