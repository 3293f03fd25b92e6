#!/usr/bin/env bash
# Measures two builds of the programs against each other in one run and prints
# one markdown table: before, after, their ratio and the goal of every figure.
#
#   bench/compare.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [quick]
#
# Each build directory must hold the `vantrel` program and the loopback server
# program (a Release build: src/cli/vantrel, tools/vantrel-loopback-server).
# The program benchmarks of one build drive both (they link nothing of the
# product): those of AFTER_BUILD_DIR/bench/e2e, or of VANTREL_BENCH_BUILD.
# Every benchmark runs for both builds in turn, the order alternating from one
# repetition to the next, and the table shows medians over the repetitions.
# Afterwards the client is profiled (`perf record -g`) during churn, during a
# download and during the parallel downloads, once per build, unless
# VANTREL_BENCH_NO_PERF=1; those runs do not count in the table.
#
# Cores (taskset lists): the client on VANTREL_BENCH_CLIENT_CPUS (default 11),
# the loopback server on VANTREL_BENCH_SERVER_CPUS (12), the benchmark's own
# connections and targets on VANTREL_BENCH_DRIVER_CPUS (13,14).
# Repetitions: VANTREL_BENCH_REPS (3; 1 in quick). Logs, results and profiles
# go to VANTREL_BENCH_OUT (default: a new directory under /tmp, printed).
# A full run takes about 15 minutes, a quick one about 3.
set -euo pipefail
# The whole script is one group, read before anything runs: editing the file
# during a run cannot change the run.
{

usage() {
  echo "usage: $0 BEFORE_BUILD_DIR AFTER_BUILD_DIR [quick]" >&2
  echo "       $0 --table OUTPUT_DIR    (the table of an earlier run again)" >&2
  exit 2
}

# The table. Figures: key | label | goal kind | goal value | goal text.
#   ratio>=  after/before at least the value     after<= / after>= / after==  on the after figure
#   none     no goal (shown for reading the others)
figures=$(cat <<'EOF'
churn16.conn_per_s|churn, 16 workers: connections/s|ratio>=|2.5|≥ 2.5× before
churn16.cpu_us_per_conn|churn, 16 workers: client CPU per connection, µs|after<=|50|≤ 50
churn16.p50_ms|churn, 16 workers: latency p50, ms|none||
churn16.p99_ms|churn, 16 workers: latency p99, ms|none||
churn16.failed|churn, 16 workers: failed connections|after==|0|0
churn64.conn_per_s|churn, 64 workers: connections/s|ratio>=|2.5|≥ 2.5× before
churn64.cpu_us_per_conn|churn, 64 workers: client CPU per connection, µs|after<=|50|≤ 50
churn64.p50_ms|churn, 64 workers: latency p50, ms|none||
churn64.p99_ms|churn, 64 workers: latency p99, ms|none||
churn64.failed|churn, 64 workers: failed connections|after==|0|0
churn64.syscalls_per_conn|churn, 64 workers: client system calls per connection (profiled)|none||
bulk.download_mibs|single download, MiB/s|ratio>=|0.95|no regression (≥ 0.95× before)
bulk.upload_mibs|single upload, MiB/s|ratio>=|0.95|no regression (≥ 0.95× before)
bulk.upload_over_download|upload / download|after>=|0.8|≥ 0.8
bulk.parallel_mibs|8 parallel downloads, total MiB/s|none||
bulk.parallel_over_single|8 parallel / single download (same round)|after>=|1.2|≥ 1.2
bulk.download_client_cpu_s_per_gib|download: client CPU s per GiB|none||
bulk.upload_client_cpu_s_per_gib|upload: client CPU s per GiB|none||
bulk.download_syscalls_per_mib|download: client system calls per MiB (profiled)|none||
bulk.parallel_syscalls_per_mib|parallel downloads: client system calls per MiB (profiled)|none||
bulk.verified|every byte verified (1 = yes)|after==|1|1
idle.rss_mib|idle client resident size 1 s after start, MiB|after<=|5|≤ 5
idle.rss_after_churn_mib|idle client resident size after churn, MiB|none||
startup.ms|launch to listening line, ms|none||
relays.bytes_per_relay|resident bytes per idle relay (10,000 relays)|after<=|8192|≤ 8192
hol.alone_s|head-of-line: 50 MiB download alone, s|none||
hol.beside_s|head-of-line: the same beside a stalled application, s|none||
hol.extra_s|head-of-line: extra time beside it, s|after<=|5|≤ 5
hol.stalled_ended|head-of-line: stalled application ended alone (1 = yes)|after==|1|1
hol.peak_rss_mib|head-of-line: client peak resident size, MiB|none||under the cap
EOF
)

# table RESULTS_FILE: the markdown table of the collected figures.
table() {
  local results=$1
  echo
  echo "| figure | before | after | after / before | goal | goal met |"
  echo "|---|---|---|---|---|---|"
  awk -F'|' -v results="$results" '
    function isnum(x) { return x ~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/ }
    # The median of the numbers in `list`; lo and hi are left in the globals.
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) {  # insertion sort, numerically
        t = v[i] + 0
        for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]
        v[j + 1] = t
      }
      lo = v[1] + 0; hi = v[n] + 0; count = n
      if (n % 2) return v[(n + 1) / 2] + 0
      return (v[n / 2] + v[n / 2 + 1]) / 2
    }
    # "median (lowest – highest)" when there is more than one number.
    function spread(m) {
      if (count < 2 || lo == hi) return fmt(m)
      return fmt(m) " (" fmt(lo) " – " fmt(hi) ")"
    }
    function fmt(x) {
      if (x == "") return "–"
      if (!isnum(x)) return x
      if (x >= 100 || x <= -100) return sprintf("%.0f", x)
      if (x >= 10 || x <= -10) return sprintf("%.1f", x)
      return sprintf("%.3g", x)
    }
    # The shown value of `key` for `build`: the median of its numbers, or
    # the text of runs without a number ("stalled 3/3"), or both.
    function shown(build, key,   k, n, t) {
      k = build SUBSEP key
      n = nums[k]; t = texts[k]
      if (n == "" && t == "") return ""
      if (n == "") return t "(" tcount[k] "/" tcount[k] ")"
      if (t == "") return median(n)
      return fmt(median(n)) ", " t "(" tcount[k] "/" (tcount[k] + ncount[k]) ")"
    }
    BEGIN {
      while ((getline line < results) > 0) {
        split(line, f, " ")
        k = f[1] SUBSEP f[2]
        if (isnum(f[3])) { nums[k] = nums[k] " " f[3]; ncount[k]++ }
        else {
          if (index(" " texts[k], " " f[3] " ") == 0) texts[k] = texts[k] f[3] " "
          tcount[k]++
        }
      }
    }
    {
      key = $1; label = $2; kind = $3; goal = $4; text = $5
      b = shown("before", key); bs = isnum(b) ? spread(b) : b
      a = shown("after", key); as = isnum(a) ? spread(a) : a
      if (b == "" && a == "") next
      ratio = ""; verdict = ""
      if (isnum(b) && isnum(a) && b != 0) ratio = sprintf("%.2f×", a / b)
      if (kind != "none") {
        if (!isnum(a)) verdict = "no"
        else if (kind == "ratio>=") verdict = (ratio != "" && a / b >= goal) ? "yes" : "no"
        else if (kind == "after<=") verdict = (a <= goal) ? "yes" : "no"
        else if (kind == "after>=") verdict = (a >= goal) ? "yes" : "no"
        else if (kind == "after==") verdict = (a == goal) ? "yes" : "no"
      }
      if (bs == "") bs = "–"
      if (as == "") as = "–"
      printf "| %s | %s | %s | %s | %s | %s |\n", label, bs, as, ratio, text, verdict
    }
  ' <<<"$figures"
  if grep -q '\.exit_status ' "$results"; then
    echo
    echo "Failed invocations (build, benchmark, exit status):"
    grep '\.exit_status ' "$results" | sed 's/^/  /'
  fi
}


if [[ ${1:-} == --table ]]; then
  [[ $# -eq 2 && -f $2/results.txt ]] || usage
  table "$2/results.txt"
  exit 0
fi
[[ $# -ge 2 && $# -le 3 ]] || usage
[[ $# -lt 3 || $3 == quick ]] || usage
mode=${3:-full}

before=$(realpath "$1")
after=$(realpath "$2")
bench_build=$(realpath "${VANTREL_BENCH_BUILD:-$after}")
client_cpus=${VANTREL_BENCH_CLIENT_CPUS:-11}
server_cpus=${VANTREL_BENCH_SERVER_CPUS:-12}
driver_cpus=${VANTREL_BENCH_DRIVER_CPUS:-13,14}
if [[ $mode == quick ]]; then reps=${VANTREL_BENCH_REPS:-1}; else reps=${VANTREL_BENCH_REPS:-3}; fi
out=${VANTREL_BENCH_OUT:-$(mktemp -d /tmp/vantrel-compare.XXXXXX)}
mkdir -p "$out"
results=$out/results.txt
: >"$results"

# The program `name` of build directory `dir`: at its usual place, or wherever
# the build put it.
program() {
  local dir=$1 name=$2 usual=$3
  if [[ -x $dir/$usual ]]; then
    echo "$dir/$usual"
    return
  fi
  local found
  found=$(find "$dir" -type f -name "$name" -perm -u+x -print -quit)
  [[ -n $found ]] || { echo "no $name in $dir" >&2; exit 1; }
  echo "$found"
}
declare -A client server
for build in before after; do
  dir=$before
  [[ $build == after ]] && dir=$after
  client[$build]=$(program "$dir" vantrel src/cli/vantrel)
  server[$build]=$(program "$dir" vantrel-loopback-server tools/vantrel-loopback-server)
done
bench_dir=$bench_build/bench/e2e
for b in e2e_churn_bench e2e_bulk_bench e2e_idle_relays_bench e2e_head_of_line_bench; do
  [[ -x $bench_dir/$b ]] || { echo "no $b in $bench_dir (build the bench targets)" >&2; exit 1; }
done

# Benchmarks: name, then the binary and its arguments.
if [[ $mode == quick ]]; then
  benches=(
    "churn16 e2e_churn_bench 5000 16 3"
    "churn64 e2e_churn_bench 5000 64 3"
    "bulk e2e_bulk_bench 256 1 8"
    "relays e2e_idle_relays_bench 2000"
    "hol e2e_head_of_line_bench 50 1024 15"
  )
else
  benches=(
    "churn16 e2e_churn_bench 20000 16 5"
    "churn64 e2e_churn_bench 20000 64 5"
    "bulk e2e_bulk_bench 1024 3 8"
    "relays e2e_idle_relays_bench 10000"
    "hol e2e_head_of_line_bench 50 1024 30"
  )
fi

source_of() {  # the commit a build directory was built from
  local src
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
  [[ -n $src ]] && git -C "$src" log -1 --format='%h %s' 2>/dev/null || echo "unknown"
}

# run BUILD NAME BINARY ARGS... [env assignments in RUN_ENV]: one invocation,
# its log kept, its RESULT lines collected.
run() {
  local build=$1 name=$2 binary=$3 tag=$4
  shift 4
  local log=$out/$build.$name.$tag.log rc=0
  env "${RUN_ENV[@]}" VANTREL_BENCH_CLIENT_CPUS="$client_cpus" \
    VANTREL_BENCH_SERVER_CPUS="$server_cpus" \
    taskset -c "$driver_cpus" "$bench_dir/$binary" --vantrel "${client[$build]}" \
    --loopback "${server[$build]}" "$@" >"$log" 2>&1 || rc=$?
  # A stalled head-of-line run exits 1 by design; anything else must succeed.
  if [[ $rc -ne 0 ]] && ! grep -q '^RESULT hol.beside_s stalled' "$log"; then
    echo "  $build $name: exit status $rc (see $log)" >&2
    echo "$build $name.exit_status $rc" >>"$results"
  fi
  # Of the profiling runs only the system call counts are kept (nothing else
  # of them is comparable: the recording slows the client down).
  if [[ $tag == perf ]]; then
    sed -n "s/^RESULT \([^ ]*syscalls[^ ]*\) /$build \1 /p" "$log" >>"$results"
  else
    sed -n "s/^RESULT /$build /p" "$log" >>"$results"
  fi
}

{
  echo "before: ${client[before]} ($(source_of "$before"))"
  echo "after:  ${client[after]} ($(source_of "$after"))"
  echo "benchmarks: $bench_dir; $mode, $reps repetitions; client on CPU $client_cpus, server on" \
    "$server_cpus, benchmark on $driver_cpus"
  echo "logs: $out"
} | tee "$out/header.txt" >&2

RUN_ENV=()
for ((rep = 1; rep <= reps; rep++)); do
  order=(before after)
  ((rep % 2 == 0)) && order=(after before)
  for entry in "${benches[@]}"; do
    read -r name binary args <<<"$entry"
    for build in "${order[@]}"; do
      echo "[$(date +%T)] repetition $rep/$reps: $name, $build" >&2
      # shellcheck disable=SC2086
      run "$build" "$name" "$binary" "$rep" $args
    done
  done
done

profiles=()
if [[ ${VANTREL_BENCH_NO_PERF:-0} != 1 ]]; then
  if ! command -v perf >/dev/null; then
    echo "perf is not installed (apt-get install -y linux-perf): no profiles" >&2
  else
    for build in before after; do
      echo "[$(date +%T)] profiles: $build" >&2
      RUN_ENV=("VANTREL_BENCH_PERF=$out/perf-$build")
      if [[ $mode == quick ]]; then
        run "$build" churn64 e2e_churn_bench perf 5000 64 0
        run "$build" bulk e2e_bulk_bench perf 256 1 8
      else
        run "$build" churn64 e2e_churn_bench perf 20000 64 0
        run "$build" bulk e2e_bulk_bench perf 1024 1 8
      fi
      for phase in churn64 download parallel; do
        data=$out/perf-$build-$phase.data
        [[ -f $data ]] || continue
        # Every filter below reads its input to the end (sed -n, never head): under
        # pipefail an early close would fail the run with SIGPIPE.
        # The top entries by own time (kernel and user space), C++ names cut at 110 columns.
        perf report -i "$data" --stdio --no-children --percent-limit 0.5 -g none \
          --sort dso,symbol 2>/dev/null |
          sed -E -e '/^#/d' -e '/^$/d' -e 's/ +(- +- +)?$//' | cut -c1-110 \
          >"$out/perf-$build-$phase.txt"
        perf report -i "$data" --stdio --no-children -g none --sort dso 2>/dev/null |
          sed -E -e '/^#/d' -e '/^$/d' -e 's/ +(- +- +)?$//' | sed -n 1,6p \
          >"$out/perf-$build-$phase.dso.txt"
        # Time inside each system call, callees included (the kernel's call chains are
        # exact): at its entry (__x64_sys_*) and at its common part (__sys_*), since an
        # entry that is a tail call (recvmsg) shows nothing of its own.
        perf report -i "$data" --stdio --children -g none --sort symbol 2>/dev/null |
          sed -nE '/\[k\] (__x64_sys|__sys)_[a-z0-9_]+( |$)/{s/ +(- +- +)?$//;p}' |
          sed -n 1,12p >"$out/perf-$build-$phase.syscalls.txt"
        # The program's own code alone (share of all samples).
        perf report -i "$data" --stdio --no-children -g none --dsos vantrel --sort symbol \
          2>/dev/null | sed -E -e '/^#/d' -e '/^$/d' -e 's/ +(- +- +)?$//' | sed -n 1,12p |
          cut -c1-110 >"$out/perf-$build-$phase.own.txt"
        profiles+=("$build-$phase")
      done
    done
  fi
fi

table "$results" | tee "$out/table.md"

for p in "${profiles[@]}"; do
  echo
  echo "### client profile: $p (perf record -g)"
  echo "By object, own time; then system calls, time inside them (callees included; at the"
  echo "entry and at the common part of each, e.g. __x64_sys_sendto and __sys_sendto);"
  echo "then the top symbols by own time; then those of the client program itself."
  echo '```'
  cat "$out/perf-$p.dso.txt"
  echo
  cat "$out/perf-$p.syscalls.txt"
  echo
  head -30 "$out/perf-$p.txt"
  echo
  cat "$out/perf-$p.own.txt"
  echo '```'
done | tee "$out/profiles.md"
exit
}
