#!/usr/bin/env bash
# bench/crash.sh - kill -9 in the middle of work: (1) while the access log is written under
# load, the log holds whole lines only; (2) while a PUT body is arriving, the file it
# replaces is whole and unchanged. Run by hand: bench/crash.sh [rounds]. Needs wrk and curl.
set -euo pipefail
rounds=${1:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
for tool in wrk curl; do command -v "$tool" >/dev/null || { echo "bench: $tool is missing"; exit 1; }; done
work=$(mktemp -d /tmp/orvane-crash.XXXXXX)
trap 'rm -rf "$work"' EXIT
port=${PORT:-18480}
home=$work/home
mkdir -p "$home/webpages/docs" "$home/logs" "$home/cgi-bin" "$home/errors" "$home/temp"
echo "<html><body>index</body></html>" > "$home/webpages/index.htm"
printf '[/]\nrealm = All\nhttp-update = 1\neditor = quill\n' > "$home/orvane.aut"
printf '[server]\nkeep-alive-max = 32767\n' > "$home/orvane.cfg"
printf '[PORT]\nVALUE=%s\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n' "$port" > "$home/ovwin.ini"
start() {
  "$orvane" -C "$home" --headless > "$work/orvane.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
}
bad=0
for round in $(seq "$rounds"); do
  start
  wrk -t2 -c50 -d3s "http://127.0.0.1:$port/index.htm" > /dev/null 2>&1 &
  w=$!
  sleep "1.$((RANDOM % 9))"
  kill -9 "$pid"; wait "$pid" 2>/dev/null || true
  wait "$w" 2>/dev/null || true
  log=$home/logs/access.log
  lines=$(wc -l < "$log")
  if [ -s "$log" ] && [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "round $round: access.log ends in half a line"; bad=$((bad + 1))
  fi
  if grep -avE '^[0-9.]+ - [^ ]+ \[[^]]+\] "[^"]*" [0-9]{3} [0-9]+ "[^"]*" "[^"]*"$' "$log" | grep -q .; then
    echo "round $round: access.log has a line that is not whole"; bad=$((bad + 1))
  fi
  echo "round $round: access.log $lines lines, all whole"
done
head -c 1000000 /dev/urandom > "$work/old.bin"
for round in $(seq "$rounds"); do
  cp "$work/old.bin" "$home/webpages/docs/page.bin"
  start
  head -c 50000000 /dev/zero > "$work/new.bin"
  curl -s -o /dev/null --limit-rate 5M -u editor:quill -T "$work/new.bin" "http://127.0.0.1:$port/docs/page.bin" &
  c=$!
  sleep "1.$((RANDOM % 9))"
  kill -9 "$pid"; wait "$pid" 2>/dev/null || true
  wait "$c" 2>/dev/null || true
  if cmp -s "$work/old.bin" "$home/webpages/docs/page.bin"; then
    echo "round $round: PUT cut by kill -9: the old file is whole"
  else
    echo "round $round: the old file was changed"; bad=$((bad + 1))
  fi
done
echo "faults: $bad"
[ "$bad" -eq 0 ]
