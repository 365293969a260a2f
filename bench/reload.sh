#!/usr/bin/env bash
# bench/reload.sh - loads a running Orvane with wrk while its configuration is reloaded,
# and prints wrk's figures (errors must be 0). Modes:
#   hup      a SIGHUP every second;
#   rewrite  orvane.cfg rewritten every second, in turn valid, cut short and garbage, with
#            server:refresh at 1 second so that each change is picked up.
# Run by hand: bench/reload.sh [hup|rewrite] [seconds] [connections]
# Needs wrk and a built orvane (make build, or ORVANE=path).
set -euo pipefail
mode=${1:-hup}
secs=${2:-20}
conns=${3:-1000}
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
command -v wrk >/dev/null || { echo "bench: wrk is missing (apt-get install wrk)"; exit 1; }
[ -x "$orvane" ] || { echo "bench: $orvane is missing (make build)"; exit 1; }
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d /tmp/orvane-reload.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

port=${PORT:-18180}
home=$work/home
mkdir -p "$home/webpages" "$home/logs" "$home/cgi-bin" "$home/errors" "$home/temp"
echo "<html><body>index</body></html>" > "$home/webpages/index.htm"
head -c 200000 /dev/urandom > "$home/webpages/200k.bin"
valid() {
  cat <<CFG
[server]
keep-alive = 1
keep-alive-max = 32767
limit = 5000
refresh = $1
[security]
filename = ""
CFG
}
valid 0 > "$home/orvane.cfg"
[ "$mode" = rewrite ] && valid 1 > "$home/orvane.cfg"
printf '[PORT]\nVALUE=%s\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n' "$port" > "$home/ovwin.ini"
"$orvane" -C "$home" --headless > "$work/orvane.out" 2>&1 &
pids+=($!); pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

(
  i=0
  while sleep 1; do
    i=$((i + 1))
    if [ "$mode" = hup ]; then
      kill -HUP "$pid" 2>/dev/null || exit 0
    else
      case $((i % 3)) in
        0) valid 1 > "$home/orvane.cfg" ;;
        1) valid 1 | head -c 30 > "$home/orvane.cfg" ;;
        2) head -c 300 /dev/urandom > "$home/orvane.cfg" ;;
      esac
    fi
  done
) &
pids+=($!)

cat > "$work/mixed.lua" <<'LUA'
local paths = {"/index.htm", "/200k.bin", "/index.htm"}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
LUA
wrk -t4 -c"$conns" -d"${secs}s" --timeout 5s -s "$work/mixed.lua" "http://127.0.0.1:$port/"
kill -0 "$pid" && echo "orvane still running" || { echo "orvane ended"; cat "$work/orvane.out"; exit 1; }
