#!/usr/bin/env bash
# Takes the screenshots of the desktop window for the documentation (docs/desktop*.png), under a
# virtual X server (Xvfb) with a window manager (openbox), so the captures show the window's
# frame as a user sees it.
#
#   docs/desktop.png                the window as a first launch shows it (an inert control API)
#   docs/desktop-STATE.png          the window in each state of a real client against loopback
#                                   servers: stopped, connected, refused (a wrong key, HTTP 401),
#                                   lost (the server went away), reconnecting, and the Advanced
#                                   page; taken while desktop_e2e_test's state table runs
#
# Default settings from fresh temporary stores, so nothing of the caller's own settings
# appears. Needs the packages xvfb, xauth, openbox and qt6-base-dev (scripts/setup.sh).
#
#   desktop/screenshot.sh [OUTPUT_DIR]      (default: docs/)
# Environment: BUILD_DIR (default: build-desktop in the repository root), JOBS (default 3).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-desktop}"
output="$(mkdir -p "${1:-$root/docs}" && cd "${1:-$root/docs}" && pwd)"

cmake -S "$root" -B "$build" -G Ninja -DVANTREL_BUILD_DESKTOP=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target vantrel-desktop-screenshot desktop_e2e_test

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Inside the virtual server: the window manager first (it touches a file once it runs), then
# the captures. Private settings, state and GSettings stores; no proxy from the environment.
cat >"$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
set -euo pipefail
work="$1" build="$2" output="$3"
openbox --startup "touch $work/wm-ready" &
wm=$!
trap 'kill "$wm" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -e "$work/wm-ready" ] && break
  sleep 0.1
done
[ -e "$work/wm-ready" ] || { echo "screenshot: the window manager did not start" >&2; exit 1; }
export QT_QPA_PLATFORM=xcb GSETTINGS_BACKEND=memory
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
"$build/desktop/tests/vantrel-desktop-screenshot" "$output/desktop.png"
VANTREL_SCREENSHOT_DIR="$output" "$build/desktop/tests/desktop_e2e_test" \
  windowFollowsTheClientsState
SESSION
chmod +x "$work/session.sh"

# -a picks a free display number.
xvfb-run -a -s "-screen 0 1024x768x24" "$work/session.sh" "$work" "$build" "$output"
ls -1 "$output"/desktop*.png
