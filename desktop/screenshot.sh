#!/usr/bin/env bash
# Takes the screenshot of the desktop window for the documentation (docs/desktop.png).
#
# Builds the screenshot helper, then shows the real window under a virtual X server (Xvfb) as
# a first launch would: default settings from a fresh temporary store, so nothing of the
# caller's own settings appears. Needs the packages xvfb and qt6-base-dev.
#
#   desktop/screenshot.sh [OUTPUT.png]
# Environment: BUILD_DIR (default: build-desktop in the repository root).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-desktop}"
output="${1:-$root/docs/desktop.png}"

cmake -S "$root" -B "$build" -G Ninja -DVANTREL_BUILD_DESKTOP=ON >/dev/null
cmake --build "$build" --target vantrel-desktop-screenshot
mkdir -p "$(dirname "$output")"

# -a picks a free display number; xcb draws through the virtual server.
xvfb-run -a -s "-screen 0 1024x768x24" \
  env QT_QPA_PLATFORM=xcb "$build/desktop/tests/vantrel-desktop-screenshot" "$output"
