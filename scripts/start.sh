#!/usr/bin/env bash
# Starts the bundled loopback tunnel server and the client against it, from a tree already
# built (the last step of scripts/run.sh; nothing is installed or built here).
#   scripts/start.sh [--build DIR] [--server HOST:PORT] [--socks HOST:PORT] [--http HOST:PORT]
#                    [-- CLIENT FLAGS...]
# Defaults: the tree's build/, the server on 127.0.0.1:1088, SOCKS5 on 127.0.0.1:1080 and the
# HTTP proxy on 127.0.0.1:1086; port 0 picks a free port. The client runs with four tunnels and
# early replies (-tunnels 4 -early-reply); flags after -- come after those and win, e.g.
# `-- -tunnels 1 -early-reply=false`. The client starts once the server accepts connections
# (waiting at most VANTREL_START_LIMIT seconds, 10 by default). Ctrl-C goes to the client alone
# (the first one lets its live connections finish); the server stops once the client has ended,
# and the script ends with the client's exit status.
set -euo pipefail

usage() {
  echo "usage: scripts/start.sh [--build DIR] [--server HOST:PORT] [--socks HOST:PORT]" \
       "[--http HOST:PORT] [-- CLIENT FLAGS...]" >&2
  exit 2
}

build=$(cd "$(dirname "$0")/.." && pwd)/build
server_addr=127.0.0.1:1088
socks_addr=127.0.0.1:1080
http_addr=127.0.0.1:1086
client_flags=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then
    shift
    client_flags=("$@")
    break
  fi
  [ $# -ge 2 ] || usage
  case $1 in
    --build) build=$2 ;;
    --server) server_addr=$2 ;;
    --socks) socks_addr=$2 ;;
    --http) http_addr=$2 ;;
    *) usage ;;
  esac
  shift 2
done
limit=${VANTREL_START_LIMIT:-10}
server_program=$build/tools/vantrel-loopback-server
client_program=$build/src/cli/vantrel
for p in "$server_program" "$client_program"; do
  [ -x "$p" ] || { echo "start: $p is not built (scripts/run.sh builds it)" >&2; exit 1; }
done

tmp=$(mktemp -d)
server=
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap stop_server EXIT

# The server writes its port to the pipe once it accepts connections, or closes it by ending.
# A Ctrl-C on the terminal reaches every process of this script; the server starts with it
# ignored (and keeps it so), since the client it serves drains through it after the first one.
mkfifo "$tmp/ready"
(trap '' INT; exec "$server_program" --listen "$server_addr" --ready-fd 3 3>"$tmp/ready") &
server=$!
port=
waited=0
read -r -t "$limit" port < "$tmp/ready" || waited=$?
if [ -z "$port" ]; then
  # A read that timed out returns above 128; an end of file means the server ended (it may not
  # be reaped yet, so kill -0 cannot tell).
  if [ "$waited" -gt 128 ]; then
    echo "start: the loopback server did not accept connections on $server_addr within" \
         "${limit} s" >&2
  else
    status=0
    wait "$server" || status=$?
    server=
    echo "start: the loopback server could not start on $server_addr (exit status $status)" >&2
  fi
  exit 1
fi

host=${server_addr%:*}
case $host in '' | 0.0.0.0) host=127.0.0.1 ;; '[::]') host='[::1]' ;; esac
# In the foreground, so the terminal's Ctrl-C reaches it; the exit stops the server after it.
status=0
"$client_program" client --remote "ws://$host:$port/" --addr "$socks_addr" \
    --http --http-addr "$http_addr" --tunnels 4 --early-reply \
    ${client_flags[@]+"${client_flags[@]}"} || status=$?
exit "$status"
