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
. scripts/jobs.sh

./scripts/setup.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF \
      -DVANTREL_BUILD_BENCH=OFF >&2
jobs=$(vantrel_jobs "$VANTREL_JOB_MIB_RUN")
cmake --build build -j "$jobs" --target vantrel vantrel-loopback-server >&2

if [ $# -gt 0 ]; then
  exec ./build/src/cli/vantrel client "$@"
fi

exec ./scripts/start.sh
