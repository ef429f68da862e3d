# What the proxy benches share: the built bench tool, the programs they need, a work folder that
# goes away with every process they started, and a free loopback port. Sourced, not run:
#   . "$(dirname "$0")/lib.sh"; need_programs nginx wrk
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
tool=$build/bench/proxy_bench
[ -x "$tool" ] || { echo "missing $tool: cmake --build --preset default --target proxy_bench" >&2; exit 1; }

need_programs() {
  for program in "$@"; do
    command -v "$program" > /dev/null || { echo "missing $program (scripts/install-deps)" >&2; exit 1; }
  done
}

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers may run as another user (nobody, when started as root)
pids=()
stop_started() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap stop_started EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
