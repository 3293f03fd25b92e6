#!/usr/bin/env python3
"""One round of the WAN workloads through one way in, printed as JSON on one line.

   drive.py --base URL [--socks HOST:PORT] [--ss-cmd CMD] [--ss-log FILE]

The order is that of an everyday session on one long-lived tunnel: first
bytes of small fetches, parallel downloads, small fetches beside a long
download, and last one download, which so runs on whatever state the
earlier workloads left in the tunnel. Every transfer is bounded in time.
"""
import argparse
import json
import os
import statistics
import subprocess
import time

MiB = 1 << 20


def curl(args, url, socks, max_time):
    cmd = ["curl", "-s", "-o", "/dev/null", "--max-time", str(max_time),
           "-w", "%{time_starttransfer} %{time_total} %{size_download} %{http_code}"]
    if socks:
        cmd += ["--socks5-hostname", socks]
    return subprocess.Popen(cmd + args + [url], stdout=subprocess.PIPE, text=True)


def result(proc):
    out, _ = proc.communicate()
    first, total, size, code = out.split()
    return float(first), float(total), int(size), code


def tcp_memory_load():
    """The machine's TCP memory in use over its pressure threshold (above 1: the kernel
    shrinks every connection's windows, direct ones too, and the round says little)."""
    try:
        # The threshold is the machine's; run.sh reads it before it enters its namespaces.
        pressure = int(os.environ.get("VANTREL_WAN_TCP_PRESSURE") or
                       open("/proc/sys/net/ipv4/tcp_mem").read().split()[1])
        for line in open("/proc/net/sockstat"):
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) / pressure
    except (OSError, ValueError, IndexError):
        pass
    return 0.0


def ss_snapshot(opt, label):
    if not opt.ss_cmd:
        return
    out = subprocess.run(opt.ss_cmd, shell=True, capture_output=True, text=True).stdout
    with open(opt.ss_log, "a") as f:
        f.write(f"== {label} t={time.time():.3f}\n{out}\n")


def small(opt, n, failed):
    """n small fetches one after another; the times of those that succeeded."""
    times = []
    for _ in range(n):
        first, total, size, code = result(curl([], opt.base + "/small", opt.socks, 10))
        if code != "200":
            failed[0] += 1
            continue
        times.append((first, total))
    return times


def single(opt, sample):
    """One download; its MB/s, whether it was complete."""
    want = opt.single_mib * MiB
    proc = curl([], f"{opt.base}/bytes/{want}", opt.socks, 60)
    if sample and opt.ss_cmd:
        while proc.poll() is None:
            time.sleep(opt.ss_every)
            ss_snapshot(opt, "during the download")
    first, total, size, code = result(proc)
    return (size / total / 1e6 if total > 0 else 0), int(size == want)


def run_pass(opt, sample, fresh):
    """One pass of the workloads; `sample`: snapshot the tunnel's sockets; `fresh`: the
    way in is new, and a download first measures it so."""
    r = {}
    failed = [0]
    load = [tcp_memory_load()]
    if fresh:
        r["fresh_single_mbs"], _ = single(opt, False)

    # Time to first byte over a warm way in (the first fetch warms it).
    small(opt, 1, failed)
    firsts = [f for f, _ in small(opt, 7, failed)]
    if firsts:
        r["ttfb_ms"] = statistics.median(firsts) * 1000

    # 8 parallel downloads.
    begin = time.monotonic()
    procs = [curl([], f"{opt.base}/bytes/{opt.parallel_mib * MiB}", opt.socks, 30) for _ in range(8)]
    got = sum(result(pr)[2] for pr in procs)
    r["parallel_mbs"] = got / (time.monotonic() - begin) / 1e6
    r["parallel_complete"] = int(got == 8 * opt.parallel_mib * MiB)

    load.append(tcp_memory_load())
    # 20 small fetches beside one long download, which then is closed by its application.
    bulk = curl([], f"{opt.base}/bytes/{4096 * MiB}", opt.socks, 60)
    time.sleep(1.0)  # let it reach its rate
    totals = [t for _, t in small(opt, 20, failed)]
    bulk.terminate()
    bulk.communicate()
    if totals:
        r["beside_bulk_p50_ms"] = statistics.median(totals) * 1000
        r["beside_bulk_max_ms"] = max(totals) * 1000
    # An application that reads slowly (a player, a stalled tab), then is closed.
    if opt.slow_reader_seconds > 0:
        slow = curl(["--limit-rate", "100k"], f"{opt.base}/bytes/{4096 * MiB}", opt.socks,
                    opt.slow_reader_seconds)
        slow.communicate()
    # A spell in which the path itself is slow (a congested link, a window held
    # small by the receiver): what the tunnel's congestion control learns in it
    # stays with the connection.
    if opt.throttle_seconds > 0 and opt.throttle_cmd:
        subprocess.run(opt.throttle_cmd, shell=True, check=True)
        try:
            curl([], f"{opt.base}/bytes/{4096 * MiB}", opt.socks, opt.throttle_seconds).communicate()
        finally:
            subprocess.run(opt.unthrottle_cmd, shell=True, check=True)
    # A quiet spell of small fetches only, as after a page load.
    small(opt, 20, failed)
    if sample:
        ss_snapshot(opt, "after the small fetches")

    load.append(tcp_memory_load())
    # One download, on what the earlier workloads left behind.
    r["single_mbs"], r["single_complete"] = single(opt, sample)
    r["small_failed"] = failed[0]
    load.append(tcp_memory_load())
    r["tcp_memory_load"] = max(load)
    return r


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--base", required=True)
    p.add_argument("--socks")
    p.add_argument("--ss-cmd")
    p.add_argument("--ss-log")
    p.add_argument("--ss-every", type=float, default=0.1,
                   help="seconds between snapshots during the last download")
    p.add_argument("--single-mib", type=int, default=64)
    p.add_argument("--parallel-mib", type=int, default=16)
    p.add_argument("--slow-reader-seconds", type=float, default=0,
                   help="before the quiet spell, a download read at 100 KB/s for this long")
    p.add_argument("--throttle-seconds", type=float, default=0,
                   help="before the quiet spell, a download this long over a slowed path")
    p.add_argument("--throttle-cmd", help="slows the path")
    p.add_argument("--unthrottle-cmd", help="undoes --throttle-cmd")
    p.add_argument("--passes", type=int, default=1,
                   help="passes on the same way in; only the last one is reported, so every "
                        "figure of it is taken on a tunnel that already carried a whole pass")
    opt = p.parse_args()
    fresh = None
    for i in range(opt.passes):
        r = run_pass(opt, i == opt.passes - 1, i == 0 and opt.passes > 1)
        fresh = r.get("fresh_single_mbs", fresh)
    if fresh is not None:
        r["fresh_single_mbs"] = fresh
    print(json.dumps(r), flush=True)


if __name__ == "__main__":
    main()
