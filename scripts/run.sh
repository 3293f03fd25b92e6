#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client.
#   scripts/run.sh                  the client against the bundled loopback tunnel server:
#                                   server on 127.0.0.1:1088, SOCKS5 on 127.0.0.1:1080,
#                                   HTTP proxy on 127.0.0.1:1086, with the live table
#   scripts/run.sh --remote wss://host/ws [client flags...]
#                                   the client against a server you name (flags go to
#                                   `vantrel client` unchanged)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF \
      -DVANTREL_BUILD_BENCH=OFF >&2
cmake --build build -j "$(nproc)" --target vantrel vantrel-loopback-server >&2

if [ $# -gt 0 ]; then
  exec ./build/src/cli/vantrel client "$@"
fi

./build/tools/vantrel-loopback-server --listen 127.0.0.1:1088 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
./build/src/cli/vantrel client --remote ws://127.0.0.1:1088/ --addr 127.0.0.1:1080 \
    --http --http-addr 127.0.0.1:1086
