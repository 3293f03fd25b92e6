#!/usr/bin/env bash
# Peak resident size of the compiler for every unit of one build, largest first.
#   bench/build_memory/measure.sh SOURCE_DIR BUILD_DIR CONFIG [NINJA_TARGET...]
# CONFIG is one of the project's builds:
#   o1     scripts/test.sh's normal build      (-O1)
#   asan   scripts/test.sh's sanitizer build   (-O1 -g1, VANTREL_SANITIZE)
#   tsan   scripts/test.sh's ThreadSanitizer build (-O1 -g1 -fsanitize=thread)
#   rwdi   scripts/run.sh's build              (RelWithDebInfo)
#   rel    scripts/package.sh's build          (Release)
# Without targets every unit is built (from clean). The table goes to stdout and
# BUILD_DIR/rss.tsv. Jobs: VANTREL_JOBS (default 2); peaks are per process, so
# the job count does not change them.
set -euo pipefail
src=$(realpath "$1")
dir=$2
config=$3
shift 3
here=$(dirname "$(realpath "$0")")

case $config in
  o1)   args=(-DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DVANTREL_BUILD_DESKTOP=ON
              -DVANTREL_BUILD_BENCH=ON) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DVANTREL_BUILD_DESKTOP=ON
              -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1 -fsanitize=thread"
              -DCMAKE_C_FLAGS=-fsanitize=thread -DVANTREL_BUILD_DESKTOP=ON
              -DVANTREL_BUILD_BENCH=OFF) ;;
  rwdi) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF
              -DVANTREL_BUILD_BENCH=OFF) ;;
  rel)  args=(-DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_DESKTOP=ON -DVANTREL_BUILD_TESTS=OFF
              -DVANTREL_BUILD_BENCH=OFF) ;;
  *) echo "unknown build $config (o1, asan, tsan, rwdi, rel)" >&2; exit 2 ;;
esac

cmake -S "$src" -B "$dir" -G Ninja "${args[@]}" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$here/rss_launcher.sh" > "$dir.configure.log"
log=$(realpath "$dir")/rss.log
rm -f "$log"
if [ $# -gt 0 ]; then
  # Only these units, compiled afresh.
  ninja -C "$dir" -t clean "$@" > /dev/null
fi
VANTREL_RSS_LOG=$log ninja -C "$dir" -j "${VANTREL_JOBS:-2}" "$@" > "$dir.build.log"
sort -rn "$log" | awk -F'\t' '{ printf "%7.0f MiB  %s\n", $1 / 1024, $2 }' | tee "$dir/rss.tsv"
