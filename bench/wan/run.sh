#!/usr/bin/env bash
# The WAN benchmark: vantrel beside a direct connection over an emulated link.
#
#   bench/wan/run.sh AFTER_BUILD_DIR [BEFORE_BUILD_DIR]
#
# Each build directory holds src/cli/vantrel and tools/vantrel-loopback-server.
# Two hosts are network namespaces inside a user namespace of this script's
# own (nothing leaves the machine): "cli" runs the client and the workloads,
# "srv" the loopback tunnel server and the HTTP target (bench/wan/target.py).
# Their link is a vde_switch hub and a wirefilter that delays (and drops)
# packets both ways. Profiles: VANTREL_WAN_PROFILES (default "20 20/1": 20 ms
# each way, then 20 ms and 1% loss each way; DELAY[/LOSS%[/MBIT]] each, MBIT
# a rate limit of the link in Mbit/s).
# Per profile and repetition (VANTREL_WAN_REPS, default 3) every way in runs
# one round of bench/wan/drive.py, in alternating order: direct, and each
# build's client through its loopback server on one long-lived tunnel. The
# table shows medians and the ratio to direct. `-tunnels N`
# (VANTREL_WAN_TUNNELS, default 4) and `-early-reply` are passed when the
# build's client has them. Each tunnel round makes VANTREL_WAN_PASSES (default
# 2) passes of the workloads on the same client and reports the last, so every
# figure is taken on a tunnel that has carried traffic. VANTREL_WAN_SLOW_READER
# (seconds, default 0) adds a download read at 100 KB/s to each pass, before
# its quiet spell, VANTREL_WAN_THROTTLE (seconds, default 0) a download over
# the path slowed to 2 Mbit/s there; VANTREL_WAN_CLIENT_FLAGS are added to the
# client's, VANTREL_WAN_DRIVE_FLAGS to drive.py's (e.g. "--single-mib 32"), and
# VANTREL_WAN_TCP_WMEM_MAX (bytes) sets the largest send buffer the kernel's
# autotuning gives (net.ipv4.tcp_wmem) in both namespaces. Results, logs and
# `ss -tin` snapshots of the server's tunnel socket go to VANTREL_WAN_OUT (default: a new directory
# under /tmp). Needs vde_switch and wirefilter (Debian: vde-switch,
# vde-wirefilter; installed here when missing), curl and python3.
# A run of the defaults takes about 10 minutes.
set -euo pipefail
{
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  [ $# -ge 1 ] || { echo "usage: $0 AFTER_BUILD_DIR [BEFORE_BUILD_DIR]" >&2; exit 2; }
  for b in "$@"; do
    [ -x "$b/src/cli/vantrel" ] && [ -x "$b/tools/vantrel-loopback-server" ] ||
      { echo "$b: no src/cli/vantrel or tools/vantrel-loopback-server" >&2; exit 2; }
  done
  if ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
    apt-get install -y vde-switch vde-wirefilter >/dev/null
  fi
  out=${VANTREL_WAN_OUT:-$(mktemp -d /tmp/vantrel-wan.XXXXXX)}
  mkdir -p "$out"
  echo "results and logs: $out" >&2
  # The machine's TCP memory pressure threshold (pages), which a new namespace does not show.
  VANTREL_WAN_TCP_PRESSURE=$(awk '{print $2}' /proc/sys/net/ipv4/tcp_mem 2>/dev/null || true)
  export VANTREL_WAN_TCP_PRESSURE
  args=(--inside "$out" "$(cd "$1" && pwd)")
  [ $# -ge 2 ] && args+=("$(cd "$2" && pwd)")
  exec unshare --user --map-root-user --net --mount --fork bash "$0" "${args[@]}"
fi

shift
out=$1; after=$2; before=${3:-}
reps=${VANTREL_WAN_REPS:-3}
profiles=${VANTREL_WAN_PROFILES:-"20 20/1"}
tunnels=${VANTREL_WAN_TUNNELS:-4}
passes=${VANTREL_WAN_PASSES:-2}
slow_reader=${VANTREL_WAN_SLOW_READER:-0}
throttle=${VANTREL_WAN_THROTTLE:-0}
client_extra=${VANTREL_WAN_CLIENT_FLAGS:-}
wmem_max=${VANTREL_WAN_TCP_WMEM_MAX:-}
drive_extra=${VANTREL_WAN_DRIVE_FLAGS:-}
cli_ip=198.18.0.1  # the benchmarking range (RFC 2544), only inside these namespaces
srv_ip=198.18.0.2
target_port=8080
tunnel_port=1088
socks_port=1080
results=$out/results.txt
: >"$results"

link_pids=()
run_pids=()
stop_pids() {  # stop_pids PID...: ends them and waits, each by its id
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
}
teardown_link() {
  stop_pids ${run_pids[@]+"${run_pids[@]}"}
  run_pids=()
  local p
  for p in ${link_pids[@]+"${link_pids[@]}"}; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  link_pids=()
  ip netns del cli 2>/dev/null || true
  ip netns del srv 2>/dev/null || true
}
trap teardown_link EXIT

mkdir -p /run/netns
mount -t tmpfs none /run/netns
ip link set lo up

# setup_link DELAY_MS LOSS_PERCENT [MBIT]
setup_link() {
  local dir=$out/link
  rm -rf "$dir"; mkdir -p "$dir"
  local loss=()
  [ "$2" != 0 ] && loss=(-l "$2")
  [ -n "${3:-}" ] && loss+=(-b $(($3 * 125000)))
  ip netns add cli
  ip netns add srv
  vde_switch --daemon --hub --tap tapA --sock "$dir/sw" --pidfile "$dir/sw.pid" </dev/null >"$dir/sw.log" 2>&1
  for _ in $(seq 50); do [ -s "$dir/sw.pid" ] && [ -e "$dir/sw/ctl" ] && break; sleep 0.1; done
  link_pids+=("$(cat "$dir/sw.pid")")
  setsid -f sh -c "echo \$\$ >'$dir/wf.pid'; sleep infinity | wirefilter -v '$dir/sw:tap://tapB' -d $1 ${loss[*]}" \
    </dev/null >"$dir/wf.log" 2>&1
  for _ in $(seq 50); do [ -s "$dir/wf.pid" ] && ip link show tapB >/dev/null 2>&1 && break; sleep 0.1; done
  link_pids+=("$(cat "$dir/wf.pid")")
  ip link set tapA netns cli
  ip link set tapB netns srv
  local ns dev ip peer
  for ns in cli srv; do ip -n $ns link set lo up; done
  if [ -n "$wmem_max" ]; then
    for ns in cli srv; do
      ip netns exec $ns sh -c "echo '4096 16384 $wmem_max' >/proc/sys/net/ipv4/tcp_wmem"
    done
  fi
  ip -n cli addr add $cli_ip/24 dev tapA
  ip -n srv addr add $srv_ip/24 dev tapB
  ip -n cli link set tapA up
  ip -n srv link set tapB up
  # Static neighbours: no ARP round trip in the first connection's time.
  ip -n cli neigh replace $srv_ip lladdr "$(ip -n srv -o link show tapB | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)" dev tapA nud permanent
  ip -n srv neigh replace $cli_ip lladdr "$(ip -n cli -o link show tapA | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)" dev tapB nud permanent
  ip netns exec srv python3 "$here/target.py" 0.0.0.0 $target_port >"$dir/target.log" 2>&1 &
  run_pids+=($!)
  wait_port srv $srv_ip $target_port
}

# wait_port NS HOST PORT: until something listens there (at most 10 s).
wait_port() {
  ip netns exec "$1" python3 - "$2" "$3" <<'PY'
import socket, sys, time
end = time.monotonic() + 10
while True:
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1).close()
        break
    except OSError:
        if time.monotonic() > end:
            sys.exit(f"nothing listens on {sys.argv[1]}:{sys.argv[2]}")
        time.sleep(0.05)
PY
}

# client_flags BUILD: the optional flags this build's client knows.
client_flags() {
  local help
  help=$("$1/src/cli/vantrel" client -h 2>&1 || true)
  if grep -q -- '-tunnels' <<<"$help"; then echo "-tunnels $tunnels"; fi
  if grep -q -- '-early-reply' <<<"$help"; then echo "-early-reply"; fi
}

# Both ends of the tunnel: the server's socket (downloads' sender), then the client's.
ss_cmd="ip netns exec srv ss -tin state established '( sport = :$tunnel_port )';\
 echo '-- client'; ip netns exec cli ss -tin state established '( dport = :$tunnel_port )'"

# A slow path for VANTREL_WAN_THROTTLE seconds: the server's way out at 2 Mbit/s.
throttle_cmd="ip netns exec srv tc qdisc add dev tapB root tbf rate 2mbit burst 16kb latency 200ms"
unthrottle_cmd="ip netns exec srv tc qdisc del dev tapB root"

# The same for direct downloads: the target's sockets, then curl's.
direct_ss_cmd="ip netns exec srv ss -tin state established '( sport = :$target_port )';\
 echo '-- client'; ip netns exec cli ss -tin state established '( dport = :$target_port )'"

# emulator_drops: packets the taps could not hand to the emulator (its own losses, not the
# profile's), both ways together.
emulator_drops() {
  local n=0 d ns dev
  for ns in cli:tapA srv:tapB; do
    d=$(ip -n "${ns%%:*}" -s -j link show "${ns#*:}" 2>/dev/null |
        python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["stats64"]["tx"]["dropped"])' \
        2>/dev/null || echo 0)
    n=$((n + d))
  done
  echo "$n"
}

# round PROFILE NAME [BUILD]: one round of the workloads, its JSON line into the results.
round() {
  local profile=$1 name=$2 build=${3:-} tag log line
  tag=$(echo "$profile-$name" | tr '/ ' '__')
  log=$out/$tag
  local drops_before
  drops_before=$(emulator_drops)
  if [ -z "$build" ]; then
    # shellcheck disable=SC2086
    line=$(ip netns exec cli python3 "$here/drive.py" --base "http://$srv_ip:$target_port" $drive_extra \
             --ss-cmd "$direct_ss_cmd" --ss-log "$log.ss.txt") ||
      line='{"round_failed": 1}'
  else
    ip netns exec srv "$build/tools/vantrel-loopback-server" --listen "$srv_ip:$tunnel_port" \
      >>"$log.server.log" 2>&1 &
    local server=$!
    wait_port srv $srv_ip $tunnel_port
    # shellcheck disable=SC2046
    ip netns exec cli "$build/src/cli/vantrel" client -remote "ws://$srv_ip:$tunnel_port/" \
      -addr "127.0.0.1:$socks_port" $(client_flags "$build") $client_extra >>"$log.client.log" 2>&1 </dev/null &
    local client=$!
    run_pids+=("$server" "$client")
    wait_port cli 127.0.0.1 $socks_port
    # shellcheck disable=SC2086
    line=$(ip netns exec cli python3 "$here/drive.py" --base "http://127.0.0.1:$target_port" $drive_extra \
             --socks "127.0.0.1:$socks_port" --passes "$passes" --slow-reader-seconds "$slow_reader" \
             --throttle-seconds "$throttle" --throttle-cmd "$throttle_cmd" \
             --unthrottle-cmd "$unthrottle_cmd" --ss-cmd "$ss_cmd" --ss-log "$log.ss.txt") ||
      line='{"round_failed": 1}'
    stop_pids "$client" "$server"
    run_pids=("${run_pids[@]:0:1}")
  fi
  line="${line%\}}, \"emulator_drops\": $(($(emulator_drops) - drops_before))}"
  echo "$profile $name $line" | tee -a "$results" >&2
}

for profile in $profiles; do
  IFS=/ read -r delay loss mbit <<<"$profile"
  setup_link "$delay" "${loss:-0}" "${mbit:-}"
  ways=(direct after)
  [ -n "$before" ] && ways+=(before)
  for rep in $(seq "$reps"); do
    # Alternate the order from one repetition to the next.
    order=("${ways[@]}")
    if [ $((rep % 2)) = 0 ]; then order=(); for ((i=${#ways[@]}-1; i>=0; i--)); do order+=("${ways[i]}"); done; fi
    for way in "${order[@]}"; do
      case $way in
        direct) round "$profile" direct ;;
        after) round "$profile" after "$after" ;;
        before) round "$profile" before "$before" ;;
      esac
    done
  done
  teardown_link
done

python3 "$here/table.py" "$results"
exit 0
}
