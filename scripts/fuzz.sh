#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on the whole build) and runs each on its seed
# corpus for the given number of seconds.
#   scripts/fuzz.sh            15 s per target
#   scripts/fuzz.sh 600        10 minutes per target
#   VANTREL_FUZZ_TARGETS="socks5 cookie" scripts/fuzz.sh 60    only these
# New inputs found go to build-fuzz/corpus/<target>/, never into the committed
# seeds (fuzz/corpus/<target>/). A crash stops the script with libFuzzer's
# report and leaves the input as build-fuzz/crash-*. VANTREL_FUZZ_DIR names
# another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

seconds=${1:-15}
jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_FUZZ")
dir=${VANTREL_FUZZ_DIR:-build-fuzz}
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
# Clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
# difference across sections"); every other UndefinedBehaviorSanitizer check stays.
flags+=" -fno-sanitize=function -fno-sanitize-recover=undefined"

mkdir -p "$dir"
# No precompiled headers: clang defers their template instantiations to the header's own object,
# which the fuzz targets do not link.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF -DVANTREL_BUILD_DESKTOP=OFF \
  -DVANTREL_BUILD_FUZZ=ON -DVANTREL_PCH=OFF > "$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" --target vantrel_fuzzers -j "$jobs"

targets=${VANTREL_FUZZ_TARGETS:-$(cd fuzz/corpus && ls)}
for t in $targets; do
  echo "== fuzz $t (${seconds}s)"
  mkdir -p "$dir/corpus/$t"
  log="$dir/fuzz-$t.log"
  if ! (cd "$dir" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
          "./fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 "corpus/$t" "../fuzz/corpus/$t" > "fuzz-$t.log" 2>&1); then
    tail -n 60 "$log"
    echo "fuzz $t: failed; the input is in $dir/crash-* (see $log)" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log"
done
echo "== all fuzz targets ran clean"
