#!/usr/bin/env python3
"""Where the resident memory of an idle client goes.

    bench/idle_memory.py BUILD_DIR [--tty] [--settle SECONDS] [--maps N] [--cpus LIST]

Starts the loopback server program and `vantrel client` of BUILD_DIR (a Release
build: src/cli/vantrel, tools/vantrel-loopback-server) on ephemeral loopback
ports, waits for the client's listening line and then SETTLE seconds (1, as
the churn benchmark does), and prints the client's /proc/PID/smaps_rollup
totals and its mappings grouped by file (Rss, Pss, Private_Dirty, Anonymous, in
KiB), largest first. With --tty the client's standard output is a terminal, so
it draws its live connection table; without it, output goes to a pipe, as in
the benchmarks. Both programs run under `taskset -c LIST` (default 3). The
last line is machine-readable: `idle_rss_kib=N`. Figures move by a few hundred
KiB with the machine's load: compare builds in one run, alternating.
"""

import argparse
import collections
import os
import pty
import re
import subprocess
import sys
import time

LISTENING = b"listening on local address for incoming proxy requests."
FIELDS = ("Rss", "Pss", "Private_Dirty", "Anonymous")


def wait_for(stream_fd, pattern, limit):
    """Reads stream_fd until `pattern` matches what was read; returns the text."""
    deadline = time.monotonic() + limit
    seen = b""
    while time.monotonic() < deadline:
        try:
            chunk = os.read(stream_fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        match = re.search(pattern, seen)
        if match:
            return seen, match
    sys.exit("timed out waiting for %r; output so far:\n%s" % (pattern, seen.decode(errors="replace")))


def smaps(pid):
    """Per mapping name: the summed FIELDS; and the rollup totals."""
    groups = collections.defaultdict(lambda: dict.fromkeys(FIELDS, 0))
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = head[5] if len(head) > 5 else "[anon]"
                perms = head[1]
                name = "%s %s" % (os.path.basename(path), perms)
            elif head and head[0].rstrip(":") in FIELDS:
                groups[name][head[0].rstrip(":")] += int(head[1])
    rollup = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            head = line.split()
            if len(head) >= 2 and head[0].endswith(":"):
                rollup[head[0].rstrip(":")] = int(head[1])
    with open("/proc/%d/status" % pid) as f:
        status = dict(l.split(":", 1) for l in f if ":" in l)
    return groups, rollup, status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--tty", action="store_true")
    parser.add_argument("--settle", type=float, default=1.0)
    parser.add_argument("--maps", type=int, default=25)
    parser.add_argument("--cpus", default="3")
    args = parser.parse_args()
    vantrel = os.path.join(args.build, "src/cli/vantrel")
    loopback = os.path.join(args.build, "tools/vantrel-loopback-server")

    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    server = subprocess.Popen(["taskset", "-c", args.cpus, loopback, "--listen", "127.0.0.1:0"],
                              stderr=subprocess.PIPE, env=env)
    client = None
    try:
        _, match = wait_for(server.stderr.fileno(), rb" port=(\d+)", 10)
        url = "ws://127.0.0.1:%s" % match.group(1).decode()
        command = ["taskset", "-c", args.cpus, vantrel, "client", "--addr", "127.0.0.1:0",
                   "--remote", url]
        if args.tty:
            # Output and log both go to the terminal when stdout is one.
            leader, follower = pty.openpty()
            client = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower,
                                      stderr=follower, env=env)
            os.close(follower)
            out_fd = leader
        else:
            client = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            out_fd = client.stderr.fileno()
        wait_for(out_fd, re.escape(LISTENING), 10)
        time.sleep(args.settle)
        groups, rollup, status = smaps(client.pid)
    finally:
        if client:
            client.send_signal(2)
            client.wait(10)
        server.terminate()
        server.wait(10)

    print("client %s, terminal table %s, %.1f s after the listening line" %
          (vantrel, "on" if args.tty else "off", args.settle))
    print("VmRSS %s  (RssAnon %s, RssFile %s)  Threads %s" %
          (status["VmRSS"].strip(), status["RssAnon"].strip(), status["RssFile"].strip(),
           status["Threads"].strip()))
    print("rollup: " + "  ".join("%s %d" % (k, rollup.get(k, 0)) for k in
                                 ("Rss", "Pss", "Shared_Clean", "Private_Clean", "Private_Dirty",
                                  "Anonymous")))
    print("%-44s %7s %7s %7s %7s" % (("mapping",) + FIELDS))
    ordered = sorted(groups.items(), key=lambda kv: -kv[1]["Rss"])
    for name, sums in ordered[: args.maps]:
        print("%-44s %7d %7d %7d %7d" % ((name[:44],) + tuple(sums[k] for k in FIELDS)))
    rest = ordered[args.maps:]
    if rest:
        print("%-44s %7d %7d %7d %7d" % (("(%d more)" % len(rest),) +
                                         tuple(sum(s[k] for _, s in rest) for k in FIELDS)))
    print("idle_rss_kib=%d" % rollup.get("Rss", 0))


if __name__ == "__main__":
    main()
