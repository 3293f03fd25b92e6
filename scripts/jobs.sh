# shellcheck shell=bash disable=SC2034 # the figures are read by the scripts that source this
# Sourced by the build scripts: how many compile jobs this machine can run at once.
#   vantrel_jobs PER_JOB_MIB
# prints min(cores, available memory / PER_JOB_MIB), at least 1. Available memory is
# MemAvailable, or less when the scripts run in a memory-limited cgroup. VANTREL_JOBS, when
# set, wins.

# What one compile job of each build may need, in MiB: the peak of its largest unit in the
# compiler (docs/benchmarks.md, "Build memory") and some room.
VANTREL_JOB_MIB_NORMAL=1536  # scripts/test.sh's normal build, -O1
VANTREL_JOB_MIB_ASAN=2304    # its sanitizer build
VANTREL_JOB_MIB_TSAN=1536    # its ThreadSanitizer build
VANTREL_JOB_MIB_RUN=2048     # scripts/run.sh, RelWithDebInfo (and install.sh from such a tree)
VANTREL_JOB_MIB_PACKAGE=1280 # scripts/package.sh and scripts/install.sh, Release
VANTREL_JOB_MIB_FUZZ=2048    # scripts/fuzz.sh, clang (not measured: counted as run.sh's)
# One test program under the sanitizers, for ctest's jobs (an estimate with room).
VANTREL_JOB_MIB_TEST=512

# Memory the cgroup of this shell may still take, in MiB; nothing without a limit.
vantrel_cgroup_room_mib() {
  local limit usage cache
  if [ -r /sys/fs/cgroup/memory.max ]; then
    limit=$(cat /sys/fs/cgroup/memory.max)
    usage=$(cat /sys/fs/cgroup/memory.current)
    cache=$(awk '$1 == "file" { print $2 }' /sys/fs/cgroup/memory.stat)
  elif [ -r /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    limit=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes)
    usage=$(cat /sys/fs/cgroup/memory/memory.usage_in_bytes)
    cache=$(awk '$1 == "total_cache" { print $2 }' /sys/fs/cgroup/memory/memory.stat)
  else
    return 0
  fi
  # "max", or cgroup v1's stand-in for no limit (about 2^63).
  case $limit in max | 9223372036854*) return 0 ;; esac
  # The page cache gives way under pressure: it does not count as used.
  echo $(((limit - usage + ${cache:-0}) / 1048576))
}

vantrel_jobs() {
  local per_job=$1
  if [ -n "${VANTREL_JOBS:-}" ]; then
    case $VANTREL_JOBS in
      '' | *[!0-9]* | 0) echo "VANTREL_JOBS must be a positive number, not \"$VANTREL_JOBS\"" >&2
                         return 2 ;;
    esac
    echo "$VANTREL_JOBS"
    return 0
  fi
  local cores avail room jobs
  cores=$(nproc)
  avail=$(awk '$1 == "MemAvailable:" { print int($2 / 1024) }' /proc/meminfo)
  room=$(vantrel_cgroup_room_mib)
  if [ -n "$room" ] && [ "$room" -lt "$avail" ]; then avail=$room; fi
  jobs=$((avail / per_job))
  [ "$jobs" -le "$cores" ] || jobs=$cores
  [ "$jobs" -ge 1 ] || jobs=1
  echo "jobs: $jobs ($cores cores, $avail MiB available, $per_job MiB per job;" \
       "VANTREL_JOBS overrides)" >&2
  echo "$jobs"
}
