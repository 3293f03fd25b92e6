#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
#   scripts/test.sh            both builds
#   VANTREL_TEST_BUILDS=normal scripts/test.sh    only the normal one
#   VANTREL_TEST_BUILDS=tsan scripts/test.sh      a ThreadSanitizer build (not run by default)
# Then every fuzz target runs briefly (scripts/fuzz.sh). Compile and test jobs follow the
# machine's cores and free memory (scripts/jobs.sh); VANTREL_JOBS sets both.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

./scripts/setup.sh

builds=${VANTREL_TEST_BUILDS:-"normal asan"}

run_build() {
  local name=$1; shift
  : "${cxxflags:?}" "${job_mib:?}"
  local dir=build-ci-$name jobs test_jobs
  jobs=$(vantrel_jobs "$job_mib")
  test_jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_TEST")
  echo "== $name build"
  # Optimised enough for realistic timing, light on debug info: CI builds
  # everything twice on two cores.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$cxxflags" \
        -DVANTREL_BUILD_DESKTOP=ON -DVANTREL_BUILD_BENCH=ON "$@"
  cmake --build "$dir" -j "$jobs"
  echo "== $name tests"
  # Tests use loopback only; the machine's proxy settings must not reach them.
  env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy -u NO_PROXY -u no_proxy \
      QT_QPA_PLATFORM=offscreen \
      ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 300
}

for b in $builds; do
  case $b in
    normal) cxxflags="-O1" job_mib=$VANTREL_JOB_MIB_NORMAL run_build normal ;;
    asan)   cxxflags="-O1 -g1" job_mib=$VANTREL_JOB_MIB_ASAN ASAN_OPTIONS=detect_leaks=1 \
              run_build asan -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF ;;
    # Suppressions cover third-party code only (see the file). QProcess forks the Qt tests, which
    # have threads, and the child execs at once: TSan need not refuse that fork.
    tsan)   cxxflags="-O1 -g1 -fsanitize=thread" job_mib=$VANTREL_JOB_MIB_TSAN \
              TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 die_after_fork=0" \
              run_build tsan -DCMAKE_C_FLAGS=-fsanitize=thread -DVANTREL_BUILD_BENCH=OFF ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
done
# Every fuzz target for a short while on its seed corpus (VANTREL_TEST_FUZZ_SECONDS=0 skips it).
fuzz_seconds=${VANTREL_TEST_FUZZ_SECONDS:-15}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzz smoke test"
  ./scripts/fuzz.sh "$fuzz_seconds"
fi
echo "== all tests passed"
