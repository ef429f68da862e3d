#!/usr/bin/env bash
# The desktop proxy beside nginx as a reverse proxy, in front of the same small upstream, on
# loopback in one run: requests per second and p99 latency for a small answer, reported as
# ratios (these machines are shared and noisy; absolute numbers mean little).
#
#   bench/proxy_vs_nginx.sh            # after: cmake --build build --target proxy_bench
#   BUILD_DIR=build DURATION=10s CONNECTIONS=64 THREADS=2 bench/proxy_vs_nginx.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
tool=$build/bench/proxy_bench
[ -x "$tool" ] || { echo "missing $tool: cmake --build $build --target proxy_bench" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
origin_port=$(free_port)
nginx_port=$(free_port)

# One nginx serves the origin (a small plain-text answer) and, on another port, the reference
# reverse proxy with keep-alive connections to it: the same header work as the desktop proxy
# (marker set, the window's encoding dropped).
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  server {
    listen 127.0.0.1:$origin_port;
    location / { default_type text/plain; return 200 "hello from the origin, a small answer\n"; }
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Quorlen-Desktop 1;
      proxy_set_header Accept-Encoding "";
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
pids+=($!)

"$tool" "http://127.0.0.1:$origin_port" > "$work/proxy.address" &
pids+=($!)

for _ in $(seq 100); do
  [ -s "$work/proxy.address" ] && curl -fs "http://127.0.0.1:$nginx_port/" > /dev/null 2>&1 && break
  sleep 0.1
done
proxy_url=$(head -1 "$work/proxy.address")
[ -n "$proxy_url" ] || { echo "the desktop proxy did not start" >&2; exit 1; }

# wrk's summary: requests per second, and the 99th percentile latency in milliseconds.
measure() {
  local url=$1
  wrk -t"$threads" -c"$connections" -d2s "$url" > /dev/null  # warm-up
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$work/wrk.out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/wrk.out")
  [ -z "$errors" ] || echo "  note ($url): $errors" >&2
  echo "$rps $p99"
}

read -r direct_rps direct_p99 < <(measure "http://127.0.0.1:$origin_port/")
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/")
read -r proxy_rps proxy_p99 < <(measure "$proxy_url/")

printf '%-16s %14s %10s\n' "" "requests/s" "p99 ms"
printf '%-16s %14.0f %10.2f\n' "origin direct" "$direct_rps" "$direct_p99"
printf '%-16s %14.0f %10.2f\n' "nginx proxy" "$nginx_rps" "$nginx_p99"
printf '%-16s %14.0f %10.2f\n' "desktop proxy" "$proxy_rps" "$proxy_p99"
awk -v pr="$proxy_rps" -v nr="$nginx_rps" -v dr="$direct_rps" -v pl="$proxy_p99" -v nl="$nginx_p99" 'BEGIN {
  printf "ratios: desktop/nginx requests/s %.2f, desktop/nginx p99 %.2f, desktop/direct requests/s %.2f\n",
         pr / nr, pl / nl, pr / dr
}'
echo "($connections connections, $threads wrk threads, $duration, small plain-text answer, loopback)"
