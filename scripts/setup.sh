#!/usr/bin/env bash
# Installs the Debian packages that building and testing vantrel need.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qt6-base-dev qtkeychain-qt6-dev xvfb xauth
  curl ca-certificates openssl python3
  dpkg-dev file systemd man-db lintian
  chromium
  # The status tests: node runs the PAC file; gsettings and the GNOME proxy schema for the
  # desktop's system-proxy toggle.
  nodejs libglib2.0-bin gsettings-desktop-schemas
  # The desktop's KDE proxy settings (kwriteconfig5, kreadconfig5), and the window manager of
  # desktop/screenshot.sh.
  libkf5config-bin openbox
  # The fuzz targets (scripts/fuzz.sh): clang with its libFuzzer and sanitizer runtimes.
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
