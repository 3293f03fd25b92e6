#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client.
#   scripts/run.sh                  the client against the bundled loopback tunnel server:
#                                   server on 127.0.0.1:1088, SOCKS5 on 127.0.0.1:1080,
#                                   HTTP proxy on 127.0.0.1:1086, with the live table
#   scripts/run.sh -- [client flags...]
#                                   the same, with more flags for `vantrel client`
#   scripts/run.sh --remote wss://host/ws [client flags...]
#                                   the client against a server you name (the flags go to
#                                   `vantrel client`)
# Either way the client runs with four tunnels and early replies (-tunnels 4 -early-reply);
# flags given here come after those and win, e.g. `-tunnels 1 -early-reply=false`. With
# -config FILE the file decides them instead (a flag would win over its keys).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

./scripts/setup.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF \
      -DVANTREL_BUILD_BENCH=OFF >&2
jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_RUN")
cmake --build build -j "$jobs" --target vantrel vantrel-loopback-server >&2

if [ $# -gt 0 ] && [ "$1" != -- ]; then
  fast=(--tunnels 4 --early-reply)
  for arg in "$@"; do
    case $arg in -config | --config | -config=* | --config=*) fast=() ;; esac
  done
  exec ./build/src/cli/vantrel client ${fast[@]+"${fast[@]}"} "$@"
fi

exec ./scripts/start.sh "$@"
