#!/usr/bin/env bash
# The app beside the browsers' app modes, as a member meets them: GNOME Web's web-app mode
# (epiphany-browser, the same engine as ours), Chromium's --app, and a bare WebKitGTK window of
# a few lines (built here) as the engine's own floor, all on the demo community on loopback.
#
#   cmake --build --preset default --target orvane-community && bench/app_vs_browsers.sh
#
# Figures, each the median of alternating runs (the order of the targets turns every round),
# with the ratio to ours:
#   - exec to the page shown: from the exec of the program to the demo receiving the page's own
#     report, which every page sends two frames after its load event (QUORLEN_DEMO_BENCH_LOG);
#   - second page: from a click on the sidebar's News link (xdotool) to that page's report;
#   - the whole process tree's PSS 10 s and 70 s after the second page was shown, and its CPU
#     time and context switches (every thread's) between those two moments;
#   - a start-up timeline from the demo's request log, the window's mapping on the X server,
#     the processes' start times and the page's own timings.
# Our app runs in hosted mode against the demo, with a saved session and the main community
# chosen, so the page is the first thing it shows; the browsers open the demo's address. One
# Xvfb, software rendering for all (LIBGL_ALWAYS_SOFTWARE=1), a fresh home, profile and runtime
# directory for every run, one session bus for the bench.
#
# RUNS=N start rounds (5 unless set); IDLE_RUNS=N of them (2 unless set) also wait the 70 s
# for memory and idle CPU. TARGETS="ours bare epiphany chromium" (the default) picks them.
# CPUS=N runs everything on the first N CPUs (2 unless set), CPU_LIST=12,13 on those CPUs,
# CPUS=all anywhere. TIMELINE=1 also runs ours once under strace (main thread only: listen, the
# settings file, the log) for the full timeline of our own start-up, which the table's runs
# leave untraced. KEEP=DIR keeps the raw records in DIR. VARIANTS="name=DIR ..." also runs the
# app built in each DIR (DIR/orvane-community) as the target ours-name, in the same rounds.
#
# It installs chromium and epiphany-browser with apt-get when missing, and stops everything it
# started, by process id.
set -euo pipefail

cpus=${CPUS:-2}
if [ -z "${ORVANE_BENCH_CONFINED:-}" ]; then
  if [ -n "${CPU_LIST:-}" ]; then
    ORVANE_BENCH_CONFINED=1 exec taskset -c "$CPU_LIST" "$0" "$@"
  elif [ "$cpus" != all ] && [ "$(nproc)" -gt "$cpus" ]; then
    ORVANE_BENCH_CONFINED=1 exec taskset -c "0-$((cpus - 1))" "$0" "$@"
  fi
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
app=$build/orvane-community
[ -x "$app" ] || { echo "missing $app: cmake --build --preset default --target orvane-community" >&2; exit 1; }

# Only the browsers that are to run are installed.
targets=" ${TARGETS:-ours bare epiphany chromium} "
missing=()
[[ $targets != *" chromium "* ]] || command -v chromium > /dev/null || missing+=(chromium)
[[ $targets != *" epiphany "* ]] || command -v epiphany > /dev/null || missing+=(epiphany-browser)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null
fi
for program in Xvfb xdotool dbus-daemon gcc pkg-config /usr/bin/python3; do
  command -v "$program" > /dev/null || { echo "missing $program (scripts/install-deps)" >&2; exit 1; }
done
if [ -n "${TIMELINE:-}" ] && ! command -v strace > /dev/null; then
  echo "missing strace (scripts/install-deps)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The engine's floor: a window and a web view with the engine's defaults, nothing else.
cat > "$work/bare.c" <<'C'
#include <webkit2/webkit2.h>

static void quit(GtkWidget* widget, gpointer data) { gtk_main_quit(); }

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1460, 980);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
C
# shellcheck disable=SC2046
gcc -O2 -o "$work/bare-webkit" "$work/bare.c" $(pkg-config --cflags --libs webkit2gtk-4.1)

/usr/bin/python3 "$root/bench/app_vs_browsers.py" "$work" "$app" "$root/demo/app.py"
