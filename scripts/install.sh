#!/usr/bin/env bash
# Builds what is installed and installs it, from any state of the build tree (none yet, the two
# programs scripts/run.sh builds, or a full build).
#   scripts/install.sh                        into ~/.local, from build/
#   scripts/install.sh --prefix DIR           into DIR (a system prefix needs sudo for the install)
#   scripts/install.sh --build DIR            from another build tree
# A tree that exists keeps its settings; a new one is configured as scripts/run.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

usage() {
  echo "usage: scripts/install.sh [--prefix DIR] [--build DIR]" >&2
  exit 2
}
prefix=$HOME/.local
build=build
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --prefix) prefix=$2 ;;
    --build) build=$2 ;;
    *) usage ;;
  esac
  shift 2
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  ./scripts/setup.sh >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF \
        -DVANTREL_BUILD_BENCH=OFF >&2
fi
jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_RUN")
cmake --build "$build" -j "$jobs" --target vantrel_installed >&2
if [ -w "$prefix" ] || { [ ! -e "$prefix" ] && mkdir -p "$prefix" 2>/dev/null; }; then
  cmake --install "$build" --prefix "$prefix"
else
  sudo cmake --install "$build" --prefix "$prefix"
fi
