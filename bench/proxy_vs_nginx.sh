#!/usr/bin/env bash
# The desktop proxy beside nginx as a reverse proxy, in front of the same upstream, on loopback
# in one run, and one table of ratios (these machines are shared and noisy: absolute figures
# mean little, ratios and CPU time per request far more).
#
# The upstream is nginx serving fixed answers: a 1 KiB text, a ~200 KiB HTML page, an 8 MiB
# binary, and (through a tiny Python server) an event stream with an event every 100 ms. In
# front of it: nginx as a reverse proxy (upstream keep-alive, the desktop marker set, the
# window's encoding dropped), and bench/proxy_bench (the desktop proxy as the app runs it in
# developer mode, with a community chosen and a session saved). wrk drives each, and the
# upstream directly.
#
#   cmake --build --preset default --target proxy_bench && bench/proxy_vs_nginx.sh
#   BUILD_DIR=build DURATION=10s RUNS=5 bench/proxy_vs_nginx.sh
#
# Every workload runs RUNS times (3 unless set), the three targets one after another in each
# round, and the table shows the median of the rounds.
#
# PROFILE=DIR also records the desktop proxy with `perf record -g` during the small-answer
# run at 16 connections (DIR/perf.data), gives per small answer at 16 and 64 connections, for
# nginx and for the desktop proxy, the user and system time, the busy time of every process on
# the benched CPUs per request, the system calls of each kind, the
# reads that found nothing and the context switches (`perf stat`, DIR/kernel.txt), and counts the
# desktop proxy's system calls with `strace -c -f` during one run of the 8 MiB answer
# (DIR/strace.txt).
#
# CPUS=N runs everything (upstream, both proxies, wrk) on the first N CPUs, 2 unless set: the
# targets were set on a two-core machine, and on a larger one every process would otherwise
# sleep and wake far more often per request. CPUS=all uses every CPU. The nginx instances get
# as many workers as the desktop proxy has I/O threads (one per CPU, at most four).
set -euo pipefail

cpus=${CPUS:-2}
if [ "$cpus" != all ] && [ -z "${ORVANE_BENCH_CONFINED:-}" ] && [ "$(nproc)" -gt "$cpus" ]; then
  ORVANE_BENCH_CONFINED=1 exec taskset -c "0-$((cpus - 1))" "$0" "$@"
fi
workers=$(nproc)
[ "$workers" -le 4 ] || workers=4

duration=${DURATION:-4s}
runs=${RUNS:-3}
profile_dir=${PROFILE:-}
. "$(dirname "$0")/lib.sh"
need_programs nginx wrk python3 taskset

upstream_port=$(free_port)
events_port=$(free_port)
nginx_port=$(free_port)

# The fixed answers.
mkdir -p "$work/www"
python3 - "$work/www" <<'PY'
import os, sys
www = sys.argv[1]
with open(os.path.join(www, "small.txt"), "w") as f:
    f.write(("a small answer, 1 KiB of plain text. " * 30)[:1023] + "\n")
row = '<div class="message"><span class="author">member</span><p>Some text of a chat message, as a page holds many.</p></div>\n'
body = row * (200 * 1024 // len(row))
with open(os.path.join(www, "page.html"), "w") as f:
    f.write("<!doctype html>\n<html><head><title>Bench page</title><link rel=\"stylesheet\" href=\"/app.css\"></head>\n<body>\n" + body + "</body></html>\n")
with open(os.path.join(www, "large.bin"), "wb") as f:
    f.write(os.urandom(8 * 1024 * 1024))
PY

# The event stream: one event every 100 ms for as long as the client stays.
cat > "$work/events.py" <<'PY'
import http.server, socketserver, sys, time
class Events(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        n = 0
        try:
            while True:
                self.wfile.write(b"data: %d\n\n" % n)
                self.wfile.flush()
                n += 1
                time.sleep(0.1)
        except OSError:
            pass
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
Server(("127.0.0.1", int(sys.argv[1])), Events).serve_forever()
PY

# The event client: reads events for a while and prints the largest gap between two, in ms.
cat > "$work/event_gaps.py" <<'PY'
import socket, sys, time, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
seconds = float(sys.argv[2])
s = socket.create_connection((url.hostname, url.port))
s.sendall(b"GET /events HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\n\r\n" % url.netloc.encode())
data = b""
arrivals = []
end = time.monotonic() + seconds
s.settimeout(2)
while time.monotonic() < end:
    piece = s.recv(65536)
    if not piece:
        break
    now = time.monotonic()
    data += piece
    events = data.count(b"\n\n")
    arrivals += [now] * (events - len(arrivals))
s.close()
arrivals = arrivals[2:]  # the header's arrival and the first event
gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
print("%.1f" % (max(gaps) * 1000 if gaps else float("nan")))
PY

# Two nginx instances, so that the reference proxy's CPU time and memory are its own: the
# upstream, and the reverse proxy in front of it.
nginx_conf() {  # NAME SERVER-BLOCK
  mkdir -p "$work/$1"
  cat > "$work/$1/nginx.conf" <<CONF
worker_processes $workers;
error_log $work/$1/error.log;
pid $work/$1/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  types { text/html html; text/plain txt; application/octet-stream bin; }
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  $2
}
CONF
}
nginx_conf upstream "
  server {
    listen 127.0.0.1:$upstream_port;
    root $work/www;
    location /events { proxy_pass http://127.0.0.1:$events_port; proxy_buffering off; proxy_http_version 1.1; }
  }"
nginx_conf reference "
  upstream upstream_site { server 127.0.0.1:$upstream_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://upstream_site;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header X-Quorlen-Desktop 1;
      proxy_set_header Accept-Encoding \"\";
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
    location /events {
      proxy_pass http://upstream_site;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"

python3 "$work/events.py" "$events_port" &
pids+=($!)
nginx -c "$work/upstream/nginx.conf" -p "$work/upstream" -g 'daemon off;' 2> "$work/upstream/stderr" &
upstream_pid=$!
pids+=("$upstream_pid")
nginx -c "$work/reference/nginx.conf" -p "$work/reference" -g 'daemon off;' 2> "$work/reference/stderr" &
nginx_pid=$!
pids+=("$nginx_pid")
mkdir -p "$work/config"
XDG_CONFIG_HOME=$work/config ORVANE_BENCH_LOG=$work/proxy.log "$tool" "http://127.0.0.1:$upstream_port" > "$work/proxy.address" &
proxy_pid=$!
pids+=("$proxy_pid")

for _ in $(seq 100); do
  [ -s "$work/proxy.address" ] && curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/small.txt" && break
  sleep 0.1
done
proxy_url=$(head -1 "$work/proxy.address")
[ -n "$proxy_url" ] || { echo "the desktop proxy did not start" >&2; exit 1; }
if ! curl -fs -o /dev/null "$proxy_url/small.txt"; then
  echo "the desktop proxy does not forward: $(curl -s -i "$proxy_url/small.txt" | head -1)" >&2
  cat "$work/proxy.log" >&2
  exit 1
fi

# A process and its children (nginx: the master and its workers).
process_tree() { echo "$1"; ps -o pid= --ppid "$1" | tr -d ' '; }
# sum_over_tree PID FILE AWK: the figure that AWK prints from /proc/<pid>/FILE, summed over the
# process and its children.
sum_over_tree() {
  local total=0 pid
  for pid in $(process_tree "$1"); do
    [ -r "/proc/$pid/$2" ] || continue
    total=$((total + $(awk "$3" "/proc/$pid/$2")))
  done
  echo "$total"
}
cpu_ticks() { sum_over_tree "$1" stat '{print $14 + $15}'; }  # user + system time, in clock ticks
peak_rss_kib() { sum_over_tree "$1" status '/^VmHWM:/ {print $2}'; }
ticks_per_second=$(getconf CLK_TCK)

results=$work/results
: > "$results"

# measure NAME TARGET URL CONNECTIONS [pin]: one wrk run; appends
# "name target rps p50_ms p99_ms MiB/s cpu_us_per_request" to the results.
measure() {
  local name=$1 target=$2 url=$3 connections=$4 pin=${5:-}
  local threads=$((connections < 2 ? 1 : 2)) wrk=(wrk)
  local measured_pid=""
  case $target in
    nginx) measured_pid=$nginx_pid ;;
    ours) measured_pid=$proxy_pid ;;
    direct) measured_pid=$upstream_pid ;;
  esac
  if [ -n "$pin" ]; then
    wrk=(taskset -c 1 wrk)
    for pid in $(process_tree "$measured_pid"); do taskset -a -cp 0 "$pid" > /dev/null; done
  fi
  "${wrk[@]}" -t"$threads" -c"$connections" -d1s "$url" > /dev/null  # warm-up: connections, caches
  local before after
  before=$(cpu_ticks "$measured_pid")
  "${wrk[@]}" -t"$threads" -c"$connections" -d"$duration" --latency "$url" > "$work/wrk.out"
  after=$(cpu_ticks "$measured_pid")
  if [ -n "$pin" ]; then
    for pid in $(process_tree "$measured_pid"); do taskset -a -cp 0-$(($(nproc) - 1)) "$pid" > /dev/null; done
  fi
  if grep -q -E 'Non-2xx|Socket errors' "$work/wrk.out"; then
    echo "  note ($target, $name): $(grep -E 'Non-2xx|Socket errors' "$work/wrk.out" | tr -s ' ')" >&2
  fi
  awk -v name="$name" -v target="$target" -v ticks=$((after - before)) -v hz="$ticks_per_second" '
    function ms(v) { if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms$/, "", v); return v }
                     if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 } return v }
    function mib(v) { if (v ~ /GB$/) { sub(/GB$/, "", v); return v * 1024 } if (v ~ /MB$/) { sub(/MB$/, "", v); return v }
                      if (v ~ /KB$/) { sub(/KB$/, "", v); return v / 1024 } sub(/B$/, "", v); return v / 1048576 }
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ { tput = mib($2) }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %s %.0f %.3f %.3f %.1f %.2f\n", name, target, rps, p50, p99, tput, requests ? ticks / hz * 1e6 / requests : -1 }
  ' "$work/wrk.out" >> "$results"
}

workloads=(
  "small-1-pinned /small.txt 1 pin"
  "small-16 /small.txt 16"
  "small-64 /small.txt 64"
  "page-16 /page.html 16"
  "large-4 /large.bin 4"
)
for round in $(seq "$runs"); do
  for workload in "${workloads[@]}"; do
    read -r name path connections pin <<< "$workload"
    measure "$name" direct "http://127.0.0.1:$upstream_port$path" "$connections" "$pin"
    measure "$name" nginx "http://127.0.0.1:$nginx_port$path" "$connections" "$pin"
    if [ -n "$profile_dir" ] && [ "$name" = small-16 ] && [ "$round" = 1 ]; then
      mkdir -p "$profile_dir"
      perf record -g -o "$profile_dir/perf.data" -p "$proxy_pid" 2> /dev/null > /dev/null &
      perf_pid=$!
      pids+=("$perf_pid")
    fi
    measure "$name" ours "$proxy_url$path" "$connections" "$pin"
    if [ -n "${perf_pid:-}" ]; then
      kill -INT "$perf_pid"
      wait "$perf_pid" 2> /dev/null || true
      perf_pid=""
    fi
  done
  event_seconds=${EVENT_SECONDS:-3}
  echo "events direct $(python3 "$work/event_gaps.py" "http://127.0.0.1:$upstream_port" "$event_seconds")" >> "$results"
  echo "events nginx $(python3 "$work/event_gaps.py" "http://127.0.0.1:$nginx_port" "$event_seconds")" >> "$results"
  echo "events ours $(python3 "$work/event_gaps.py" "$proxy_url" "$event_seconds")" >> "$results"
done

# kernel_work_per_request PID URL CONNECTIONS: what the process (and its children) costs per
# small answer over one wrk run: user and system time, system calls (in all and each kind),
# the reads that found nothing to read (EAGAIN: a read tried before the data came, which
# nginx, keeping its own readiness, hardly ever makes) and context switches. Whether a gap to
# nginx is the kernel's or the process's own code shows in the user/system split first.
kernel_work_per_request() {
  local reads_found_nothing=() call requests before after
  # The time from a run of its own: counting every system call slows the kernel's side.
  user_and_system() {
    for pid in $(process_tree "$1"); do awk '{print $14, $15}' "/proc/$pid/stat" 2> /dev/null; done |
      awk '{u += $1; s += $2} END {print u, s}'
  }
  # The busy time of every CPU the bench runs on (wrk and the upstream included): a switch
  # between processes is charged to whichever runs next, so the two proxies' true difference
  # in cost shows here rather than in their own CPU time.
  machine_busy() {
    awk -v n="$cpus" '/^cpu[0-9]/ && (n == "all" || substr($1, 4) + 0 < n) {s += $2 + $3 + $4 + $7 + $8 + $9}
      END {print s}' /proc/stat
  }
  local machine_before machine_after
  before=$(user_and_system "$1")
  machine_before=$(machine_busy)
  requests=$(wrk -t2 -c"$3" -d"$duration" "$2" | awk '/ requests in / {print $1}')
  machine_after=$(machine_busy)
  after=$(user_and_system "$1")
  local times
  times=$(awk -v n="$requests" -v before="$before" -v after="$after" -v hz="$ticks_per_second" \
    -v mb="$machine_before" -v ma="$machine_after" 'BEGIN {
    split(before, b, " "); split(after, a, " ")
    printf "user %.1f us, system %.1f us (every process on the benched CPUs: %.1f us)",
      (a[1] - b[1]) / hz / n * 1e6, (a[2] - b[2]) / hz / n * 1e6, (ma - mb) / hz / n * 1e6}')
  for call in read readv recvfrom recvmsg; do
    reads_found_nothing+=(-e "syscalls:sys_exit_$call" --filter "ret == -11")
  done
  perf stat -x, -e 'syscalls:sys_enter_*' "${reads_found_nothing[@]}" -e context-switches \
    -p "$(process_tree "$1" | paste -sd,)" -o "$work/perf.stat" &
  local stat_pid=$!
  sleep 0.2
  requests=$(wrk -t2 -c"$3" -d"$duration" "$2" | awk '/ requests in / {print $1}')
  kill -INT "$stat_pid"
  wait "$stat_pid" 2> /dev/null || true
  awk -F, -v n="$requests" -v times="$times" '
    $3 ~ /sys_enter_/ {calls += $1; if ($1 / n >= 0.005) {sub(/.*sys_enter_/, "", $3); each = each sprintf(" %s %.2f", $3, $1 / n)}}
    $3 ~ /sys_exit_/ {nothing += $1}
    $3 ~ /context-switches/ {switches = $1}
    END {
      printf "%s; %.2f system calls (%.2f reads found nothing), %.2f context switches per request\n",
        times, calls / n, nothing / n, switches / n
      printf "         each:%s\n", each
    }' "$work/perf.stat"
}

if [ -n "$profile_dir" ]; then
  {
    for connections in 16 64; do
      echo "1 KiB answer, $connections connections"
      echo "nginx: $(kernel_work_per_request "$nginx_pid" "http://127.0.0.1:$nginx_port/small.txt" "$connections")"
      echo "ours:  $(kernel_work_per_request "$proxy_pid" "$proxy_url/small.txt" "$connections")"
    done
  } > "$profile_dir/kernel.txt"
  strace -c -f -o "$profile_dir/strace.txt" -p "$proxy_pid" &
  strace_pid=$!
  pids+=("$strace_pid")
  sleep 0.5  # strace attaches to every thread before the count is worth having
  curl -fs -o /dev/null "$proxy_url/large.bin"
  kill -INT "$strace_pid"
  wait "$strace_pid" 2> /dev/null || true
fi

nginx_rss=$(peak_rss_kib "$nginx_pid")
ours_rss=$(peak_rss_kib "$proxy_pid")
load=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$results" "$nginx_rss" "$ours_rss" "$load" "$duration" "$runs" "$(nproc)" <<'PY'
import statistics, sys
path, nginx_rss, ours_rss, load, duration, runs, cpus = sys.argv[1:]
rounds, gaps = {}, {}
for line in open(path):
    fields = line.split()
    if fields[0] == "events":
        gaps.setdefault(fields[1], []).append(float(fields[2]))
        continue
    name, target, rps, p50, p99, tput, cpu = fields
    rounds.setdefault((name, target), []).append(
        dict(rps=float(rps), p50=float(p50), p99=float(p99), tput=float(tput), cpu=float(cpu)))
# The median of the rounds, figure by figure.
r = {key: {figure: statistics.median(run[figure] for run in values) for figure in values[0]}
     for key, values in rounds.items()}
direct_gap, nginx_gap, ours_gap = (statistics.median(gaps[target]) for target in ("direct", "nginx", "ours"))

rows = []
def row(label, d, n, o, fmt, higher_better=True):
    known = lambda v: v is not None and v >= 0
    def ratio(a, b):
        return "%.2fx" % (a / b) if known(a) and known(b) and b > 0 else "-"
    cell = lambda v: fmt % v if known(v) else "-"
    rows.append((label, cell(d), cell(n), cell(o), ratio(o, n), ratio(o, d)))

titles = {"small-1-pinned": "1 KiB, 1 conn pinned", "small-16": "1 KiB, 16 conns", "small-64": "1 KiB, 64 conns",
          "page-16": "200 KiB page, 16 conns", "large-4": "8 MiB, 4 conns"}
for name, title in titles.items():
    d, n, o = r[(name, "direct")], r[(name, "nginx")], r[(name, "ours")]
    row(title + ": requests/s", d["rps"], n["rps"], o["rps"], "%.0f")
    row(title + ": p50 ms", d["p50"], n["p50"], o["p50"], "%.3f")
    row(title + ": p99 ms", d["p99"], n["p99"], o["p99"], "%.3f")
    if name == "large-4":
        row(title + ": MiB/s", d["tput"], n["tput"], o["tput"], "%.0f")
    row(title + ": CPU us/request", d["cpu"], n["cpu"], o["cpu"], "%.1f")
row("event stream: largest gap ms", float(direct_gap), float(nginx_gap), float(ours_gap), "%.1f")
row("peak RSS MiB (VmHWM)", None, int(nginx_rss) / 1024, int(ours_rss) / 1024, "%.1f")

header = ("workload: figure", "direct", "nginx", "ours", "ours/nginx", "ours/direct")
widths = [max(len(str(x[i])) for x in rows + [header]) for i in range(len(header))]
line = lambda cells: "  ".join(str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i]) for i, c in enumerate(cells))
print(line(header))
for x in rows:
    print(line(x))
print("(medians of %s rounds, %s per wrk run, loopback, %s CPUs; CPU is the serving process's user + system time over the requests wrk"
      " completed (direct: the upstream nginx), RSS and CPU of nginx are its master's and workers'; load average %s)"
      % (runs, duration, cpus, load))
PY
