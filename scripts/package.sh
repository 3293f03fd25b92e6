#!/usr/bin/env bash
# Builds the Debian packages of vantrel: a release build of the programs, the library and the
# desktop window (no tests, no benchmarks), then `cpack -G DEB`, which makes `vantrel` (the
# command, the library, the loopback server) and `vantrel-desktop` (the window). Prints their
# paths.
#   scripts/package.sh                     into build-package/
#   VANTREL_PACKAGE_DIR=dir VANTREL_JOBS=4 scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

./scripts/setup.sh

dir=${VANTREL_PACKAGE_DIR:-build-package}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_DESKTOP=ON \
      -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF
jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_PACKAGE")
cmake --build "$dir" -j "$jobs"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB)
for deb in "$dir"/*.deb; do echo "package: $deb"; done
