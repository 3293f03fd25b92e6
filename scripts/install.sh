#!/usr/bin/env bash
# Builds what is installed and installs it, stripped (the debug information stays in the build
# tree).
#   scripts/install.sh                        into ~/.local, from a release build in build-release/
#   scripts/install.sh --prefix DIR           into DIR (a system prefix needs sudo for the install)
#   scripts/install.sh --build DIR            from another build tree (any state: none yet, the
#                                             two programs scripts/run.sh builds, a full build)
#   scripts/install.sh --desktop              with the desktop window too
# A tree that exists keeps its settings (--desktop adds the window to it); a new one is a release
# build without tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

usage() {
  echo "usage: scripts/install.sh [--prefix DIR] [--build DIR] [--desktop]" >&2
  exit 2
}
prefix=$HOME/.local
build="build-release"
desktop=()
while [ $# -gt 0 ]; do
  case $1 in
    --desktop) desktop=(-DVANTREL_BUILD_DESKTOP=ON); shift; continue ;;
    --prefix | --build) [ $# -ge 2 ] || usage ;;
    *) usage ;;
  esac
  case $1 in
    --prefix) prefix=$2 ;;
    --build) build=$2 ;;
  esac
  shift 2
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  ./scripts/setup.sh >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF \
        -DVANTREL_BUILD_BENCH=OFF "${desktop[@]}" >&2
elif [ ${#desktop[@]} -gt 0 ]; then
  cmake "$build" "${desktop[@]}" >&2
fi
# A release build needs less memory per compile job than one with debug information.
if grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_PACKAGE")
else
  jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_RUN")
fi
cmake --build "$build" -j "$jobs" --target vantrel_installed >&2
if [ -w "$prefix" ] || { [ ! -e "$prefix" ] && mkdir -p "$prefix" 2>/dev/null; }; then
  cmake --install "$build" --prefix "$prefix" --strip
else
  sudo cmake --install "$build" --prefix "$prefix" --strip
fi
