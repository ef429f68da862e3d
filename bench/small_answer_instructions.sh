#!/usr/bin/env bash
# User-space instructions the desktop proxy spends per small answer, under callgrind: a steady
# figure where the shared machine makes requests/s and CPU time noisy. The proxy (one I/O thread)
# runs in front of an nginx serving a 1 KiB text, and one keep-alive connection sends the same
# request wrk sends, first FEW then MANY times; the difference of the two runs' totals over
# MANY - FEW is the cost of one answer, start-up and shutdown left out.
#
#   cmake --build --preset default --target proxy_bench && bench/small_answer_instructions.sh
#   FEW=1000 MANY=3000 KEEP=DIR bench/small_answer_instructions.sh   # DIR keeps callgrind.out.*
#   CPU=5 bench/small_answer_instructions.sh   # the proxy on CPU 5 (0 unless set)
#
# Prints the figure in instructions; `callgrind_annotate DIR/callgrind.out.many` shows where
# they go. Needs valgrind, nginx and python3 (scripts/install-deps).
set -euo pipefail

few=${FEW:-1000}
many=${MANY:-3000}
keep=${KEEP:-}
. "$(dirname "$0")/lib.sh"
need_programs valgrind nginx python3 taskset

port=$(free_port)
mkdir -p "$work/www" "$work/upstream" "$work/config"
python3 -c 'import sys; open(sys.argv[1], "w").write(("a small answer, 1 KiB of plain text. " * 30)[:1023] + "\n")' \
  "$work/www/small.txt"
cat > "$work/upstream/nginx.conf" <<CONF
worker_processes 1;
error_log $work/upstream/error.log;
pid $work/upstream/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  types { text/plain txt; }
  client_body_temp_path $work/upstream/body;
  proxy_temp_path $work/upstream/proxy;
  fastcgi_temp_path $work/upstream/fastcgi;
  uwsgi_temp_path $work/upstream/uwsgi;
  scgi_temp_path $work/upstream/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -c "$work/upstream/nginx.conf" -p "$work/upstream" -g 'daemon off;' 2> "$work/upstream/stderr" &
pids+=($!)

# The client: one connection, wrk's request, each answer read whole before the next request.
cat > "$work/client.py" <<'PY'
import socket, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
count = int(sys.argv[2])
s = socket.create_connection((url.hostname, url.port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
request = b"GET /small.txt HTTP/1.1\r\nHost: %s\r\n\r\n" % url.netloc.encode()
data = b""
for _ in range(count):
    s.sendall(request)
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode("latin-1").lower()
            length = int(head.split("content-length:")[1].split("\r\n")[0])
            if len(data) >= end + 4 + length:
                if not head.startswith("http/1.1 200"):
                    sys.exit("unexpected answer: " + head.splitlines()[0])
                data = data[end + 4 + length:]
                break
        piece = s.recv(65536)
        if not piece:
            sys.exit("the proxy closed the connection")
        data += piece
s.close()
PY

# One run: the proxy under callgrind, COUNT requests, then SIGTERM; prints the total.
run() {  # NAME COUNT
  rm -f "$work/address"
  XDG_CONFIG_HOME=$work/config taskset -c "${CPU:-0}" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out.$1" \
    "$tool" "http://127.0.0.1:$port" > "$work/address" 2> "$work/valgrind.$1" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do
    [ -s "$work/address" ] && break
    sleep 0.1
  done
  [ -s "$work/address" ] || { echo "the proxy did not start under valgrind" >&2; exit 1; }
  python3 "$work/client.py" "$(head -1 "$work/address")" 20  # warm-up: the site's connection, caches
  python3 "$work/client.py" "$(head -1 "$work/address")" "$2"
  kill -TERM "$pid"
  wait "$pid" || true
  awk '/^(summary|totals):/ {print $2; exit}' "$work/callgrind.out.$1"
}

total_few=$(run few "$few")
total_many=$(run many "$many")
awk -v a="$total_few" -v b="$total_many" -v n=$((many - few)) \
  'BEGIN {printf "%.0f instructions per small answer (%d and %d requests)\n", (b - a) / n, '"$few"', '"$many"'}'
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work"/callgrind.out.* "$keep/"
fi
