#!/usr/bin/env bash
# bench/compare.sh - serves the same files from Orvane, lighttpd, h2o and nginx (one
# worker each, every server pinned to the same CPU, wrk pinned to others) and loads them
# with wrk in interleaved rounds (the order of the servers turns each round), with access
# logs off and then on. Prints, per load, requests per second of each server (median of
# the rounds), the median and lowest paired per-round ratio Orvane / best peer, p99
# latency of Orvane and lighttpd and Orvane's CPU use; then the memory each server holds
# per idle connection, and the machine's load average before and after.
#
# Run by hand: bench/compare.sh [seconds=4] [rounds=3] [logs=both|off|on]
# Environment: ORVANE (the binary, default build/orvane), SERVER_CPU (default 1),
# WRK_CPUS (default 2-5), WRK_THREADS (default 2), IDLE (idle connections, default 9900),
# PORT_BASE (four free ports from it, default 18080), LOADS (names of the loads to run).
# Needs wrk, lighttpd, h2o, nginx (Debian packages of those names), python3 and a built
# orvane (make build).
set -euo pipefail
secs=${1:-4}
rounds=${2:-3}
logmodes=${3:-both}
[ "$logmodes" = both ] && logmodes="off on"
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=${ORVANE:-$here/build/orvane}
server_cpu=${SERVER_CPU:-1}
wrk_cpus=${WRK_CPUS:-2-5}
wrk_threads=${WRK_THREADS:-2}
idle=${IDLE:-9900}
PATH=$PATH:/usr/sbin
for tool in wrk lighttpd h2o nginx python3 taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install $tool)"; exit 1; }
done
[ -x "$orvane" ] || { echo "bench: $orvane is missing (make build)"; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/orvane-bench.XXXXXX)
chmod 755 "$work"  # h2o started as root serves as nobody
pids=()
stop_servers() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; pids=(); }
trap 'stop_servers; rm -rf "$work"' EXIT

root=$work/www
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$root/1k.htm"
head -c 1048576 /dev/urandom > "$root/1m.bin"
echo "<html><body>index</body></html>" > "$root/index.htm"

base=${PORT_BASE:-18080}
declare -A port=([orvane]=$base [lighttpd]=$((base + 1)) [h2o]=$((base + 2)) [nginx]=$((base + 3)))
for p in "${port[@]}"; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
    echo "bench: port $p is already in use; set PORT_BASE to four free ports"; exit 1
  fi
done
servers=(orvane lighttpd h2o nginx)

# start_servers LOGS (0 or 1): writes each server's configuration and starts it pinned.
declare -A pid
start_servers() {
  local logs=$1 d=$work/run$1
  rm -rf "$d"; mkdir -p "$d/orvane/logs" "$d/orvane/cgi-bin" "$d/nginx"
  chmod 777 "$d"
  cat > "$d/orvane/orvane.cfg" <<CFG
[server]
keep-alive=1
keep-alive-max=32767
limit=$((idle + 2000))
timeout=60
[security]
filename=""
[accesslog]
enabled=$logs
[errorlog]
enabled=0
[serverlog]
enabled=0
CFG
  printf '[PORT]\nVALUE=%s\n[ROOT]\nVALUE=%s\n[CGIDIR]\nVALUE=%s\n' "${port[orvane]}" "$root" "$d/orvane/cgi-bin" \
    > "$d/orvane/ovwin.ini"
  taskset -c "$server_cpu" "$orvane" -C "$d/orvane" --headless > "$d/orvane.out" 2>&1 &
  pids+=($!); pid[orvane]=$!

  local lacc="" nacc="access_log off;" hacc=""
  if [ "$logs" = 1 ]; then
    lacc="server.modules += ( \"mod_accesslog\" )
accesslog.filename = \"$d/lighttpd.access\""
    nacc="access_log $d/nginx.access;"
    hacc="access-log: $d/h2o.access"
  fi
  cat > "$d/lighttpd.conf" <<LCFG
server.document-root = "$root"
server.port = ${port[lighttpd]}
server.bind = "127.0.0.1"
server.max-fds = $(ulimit -n)
server.max-connections = $((idle + 2000))
server.max-keep-alive-requests = 1000000
server.max-read-idle = 60
server.errorlog = "$d/lighttpd.err"
index-file.names = ( "index.htm" )
mimetype.assign = ( ".htm" => "text/html", ".bin" => "application/octet-stream" )
$lacc
LCFG
  taskset -c "$server_cpu" lighttpd -D -f "$d/lighttpd.conf" &
  pids+=($!); pid[lighttpd]=$!

  cat > "$d/h2o.conf" <<HCFG
listen:
  host: 127.0.0.1
  port: ${port[h2o]}
num-threads: 1
max-connections: $((idle + 2000))
http1-request-timeout: 60
error-log: $d/h2o.err
$hacc
file.index: [ 'index.htm' ]
hosts:
  default:
    paths:
      /:
        file.dir: $root
HCFG
  taskset -c "$server_cpu" h2o -c "$d/h2o.conf" > "$d/h2o.out" 2>&1 &
  pids+=($!); pid[h2o]=$!

  cat > "$d/nginx.conf" <<NCFG
worker_processes 1;
worker_rlimit_nofile $(ulimit -n);
daemon off;
master_process off;
pid $d/nginx.pid;
error_log $d/nginx.err;
events { worker_connections $((idle + 2000)); }
http {
  $nacc
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $d/nginx;
  proxy_temp_path $d/nginx;
  fastcgi_temp_path $d/nginx;
  uwsgi_temp_path $d/nginx;
  scgi_temp_path $d/nginx;
  types { text/html htm; application/octet-stream bin; }
  server { listen 127.0.0.1:${port[nginx]}; root $root; index index.htm; }
}
NCFG
  taskset -c "$server_cpu" nginx -c "$d/nginx.conf" 2>/dev/null &
  pids+=($!); pid[nginx]=$!
  sleep 1
  for s in "${servers[@]}"; do
    curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:${port[$s]}/1k.htm" || { echo "bench: $s does not answer"; exit 1; }
  done
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# All of a process's threads, in clock ticks.
cpu_ticks() { cat /proc/"$1"/task/*/stat 2>/dev/null | awk '{ sub(/.*\) /, ""); t += $12 + $13 } END { print t + 0 }'; }
tick=$(getconf CLK_TCK)

# hold_idle SERVER: opens IDLE connections to it on fd 5 (write side) / 6 (output file).
hold_idle() {
  exec 5> >(exec taskset -c "$wrk_cpus" python3 "$here/bench/idle.py" "${port[$1]}" "$idle" > "$work/idle.out" 2>&1)
  local i
  for ((i = 0; i < 200; i++)); do grep -q '^open' "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
}
release_idle() { exec 5>&-; local i; for ((i = 0; i < 100; i++)); do grep -q '^closed' "$work/idle.out" && break; sleep 0.1; done; }

# run SERVER PATH CONNECTIONS HEADER -> "rps p99ms cpu%"
run() {
  local s=$1 path=$2 conns=$3 header=$4 out t0 t1
  t0=$(cpu_ticks "${pid[$s]}")
  out=$(taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$conns" -d "${secs}s" --latency -H "$header" \
        "http://127.0.0.1:${port[$s]}$path" 2>&1) || true
  t1=$(cpu_ticks "${pid[$s]}")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v=v/1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v=v*1000}; print v}' <<<"$out")
  grep -q 'Non-2xx' <<<"$out" && [ "$path" != /missing.htm ] && echo "bench: $s answered errors on $path" >&2
  echo "${rps:-0} ${p99:-0} $(awk -v a="$t0" -v b="$t1" -v t="$tick" -v d="$secs" 'BEGIN{printf "%.0f", (b-a)*100/t/d}')"
}

loads=("1k-keepalive|/1k.htm|50|Connection: Keep-Alive|1 KB keep-alive, 50 connections"
       "1k-close|/1k.htm|50|Connection: close|1 KB, new connection per request"
       "1m-file|/1m.bin|10|Connection: Keep-Alive|1 MB file, keep-alive, 10 connections"
       "404|/missing.htm|50|Connection: Keep-Alive|404, keep-alive"
       "1000-conns|/1k.htm|1000|Connection: Keep-Alive|1 KB keep-alive, 1 000 connections"
       "idle|/1k.htm|50|Connection: Keep-Alive|1 KB keep-alive while $idle idle connections are held")
[ -n "${LOADS:-}" ] && { sel=(); for l in "${loads[@]}"; do [[ " $LOADS " == *" ${l%%|*} "* ]] && sel+=("$l"); done; loads=("${sel[@]}"); }

results=$work/results
: > "$results"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs); servers on CPU $server_cpu, wrk on $wrk_cpus"
for mode in $logmodes; do
  logs=0; [ "$mode" = on ] && logs=1
  start_servers $logs
  # Memory per idle connection, on servers that have not served yet.
  for s in "${servers[@]}"; do
    before=$(rss_kb "${pid[$s]}"); hold_idle "$s"; after=$(rss_kb "${pid[$s]}"); release_idle
    echo "$mode 0 memory $s $(awk -v a="$before" -v b="$after" -v n="$idle" 'BEGIN{printf "%.2f", (b-a)/n}') 0 0" >> "$results"
    [ "$(awk '/^closed/ {print $2}' "$work/idle.out")" = 0 ] || echo "bench: $s closed idle connections: $(cat "$work/idle.out")" >&2
  done
  for ((r = 1; r <= rounds; r++)); do
    echo "logs $mode, round $r: load average $(cut -d' ' -f1 /proc/loadavg)"
    # The order of the servers turns each round, so that none always runs first.
    order=("${servers[@]:$(( (r - 1) % 4 ))}" "${servers[@]:0:$(( (r - 1) % 4 ))}")
    for load in "${loads[@]}"; do
      IFS='|' read -r name path conns header title <<<"$load"
      for s in "${order[@]}"; do
        [ "$name" = idle ] && hold_idle "$s"
        read -r rps p99 cpu < <(run "$s" "$path" "$conns" "$header")
        [ "$name" = idle ] && release_idle
        echo "$mode $r $name $s $rps $p99 $cpu" >> "$results"
      done
    done
  done
  stop_servers
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The table: medians over the rounds; the ratio is the median (and lowest) of the
# per-round ratios Orvane / best peer of that round.
for mode in $logmodes; do
  echo
  echo "access logs $mode ($rounds rounds of $secs s)"
  echo "| load | Orvane req/s | lighttpd | h2o | nginx | Orvane / best peer (lowest) | p99 ms Orvane / lighttpd | Orvane CPU |"
  echo "|---|---|---|---|---|---|---|---|"
  for load in "${loads[@]}"; do
    IFS='|' read -r name path conns header title <<<"$load"
    awk -v m="$mode" -v n="$name" -v title="$title" '
      function median(a, k,   i, j, t) { for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                         return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
      $1 == m && $3 == n { rps[$4, $2] = $5; p99[$4, $2] = $6; cpu[$4, $2] = $7; if ($2 > R) R = $2 }
      END {
        split("orvane lighttpd h2o nginx", S, " ")
        low = 1e9
        for (r = 1; r <= R; r++) {
          best = 0; for (i = 2; i <= 4; i++) if (rps[S[i], r] > best) best = rps[S[i], r]
          ratio[r] = best > 0 ? rps["orvane", r] / best : 0; if (ratio[r] < low) low = ratio[r]
        }
        line = "| " title
        for (i = 1; i <= 4; i++) { for (r = 1; r <= R; r++) v[r] = rps[S[i], r]; line = line sprintf(" | %.1fk", median(v, R) / 1000) }
        for (r = 1; r <= R; r++) v[r] = p99["orvane", r]; po = median(v, R)
        for (r = 1; r <= R; r++) v[r] = p99["lighttpd", r]; pl = median(v, R)
        for (r = 1; r <= R; r++) v[r] = cpu["orvane", r]; c = median(v, R)
        printf "%s | %.2f (%.2f) | %.2f / %.2f | %d %% |\n", line, median(ratio, R), low, po, pl, c
      }' "$results"
  done
  awk -v m="$mode" '$1 == m && $3 == "memory" { t = t sprintf("%s %.2f KiB  ", $4, $5) } END { print "memory per idle connection: " t }' "$results"
done
cp "$results" "${RESULTS:-/tmp/orvane-bench-results.txt}"
