#!/usr/bin/env python3
"""The tunnel sockets' state through a round, from drive.py's `ss -tin` log, as a table.

   ss_samples.py SS_LOG [EVERY_NTH]

One row per snapshot and end (server: the downloads' sender; client: their
receiver): time since the first snapshot, cwnd, ssthresh, the congestion
control's bandwidth estimate and the pacing and delivery rates (Mbit/s), rtt,
whether the last sample was app-limited, the peer's window (snd_wnd, KiB),
what the kernel holds unsent (notsent, KiB), the receive queue (KiB),
retransmits, and the shares of time limited by the receiver's window and by
the send buffer.
"""
import re
import sys


def field(text, name, conv=float, default=None):
    m = re.search(r"(?:^|\s)" + re.escape(name) + r"[: ]([^\s,)]+)", text)
    if not m:
        return default
    try:
        return conv(m.group(1).rstrip("bps").rstrip("%"))
    except ValueError:
        return default


def mbit(text, name):
    m = re.search(r"(?:^|[\s(,])" + re.escape(name) + r"[: ](\d+(?:\.\d+)?)bps", text)
    return float(m.group(1)) / 1e6 if m else None


def parse(end):
    """Every socket of one end's `ss -tin` output, by the client's port of the connection."""
    lines = [l for l in end.splitlines() if l.strip()]
    socks = {}
    for i, line in enumerate(lines):
        if not (line.startswith("\t") or line.startswith(" ")):
            continue
        head = lines[i - 1].split()
        info = line
        local, peer = head[-2], head[-1]
        # The client's (ephemeral, higher) port names the connection at both ends.
        port = max(local.rsplit(":", 1)[1], peer.rsplit(":", 1)[1], key=int)
        socks[port] = {
            "port": port,
            "bytes": field(info, "bytes_acked", int, 0) + field(info, "bytes_received", int, 0),
            "recvq": int(head[0]) / 1024 if head[0].isdigit() else None,
            "cwnd": field(info, "cwnd", int),
            "ssthresh": field(info, "ssthresh", int),
            "bw": mbit(info, "bw"),
            "pacing": mbit(info, "pacing_rate"),
            "delivery": mbit(info, "delivery_rate"),
            "rtt": field(info, "rtt", lambda v: float(v.split("/")[0])),
            "app_limited": int(" app_limited" in info),
            "snd_wnd": (field(info, "snd_wnd", int) or 0) / 1024,
            "notsent": (field(info, "notsent", int) or 0) / 1024,
            "retrans": field(info, "retrans", lambda v: int(v.split("/")[1])),
            "rwnd_lim": field(info, "rwnd_limited", lambda v: float(v.split("(")[1].rstrip("%)"))),
            "sndbuf_lim": field(info, "sndbuf_limited",
                                lambda v: float(v.split("(")[1].rstrip("%)"))),
        }
    return socks


def cell(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.1f}" if abs(v) < 1000 else f"{v:.0f}"
    return str(v)


def main():
    text = open(sys.argv[1]).read()
    nth = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    snaps = []
    for snap in re.split(r"^== ", text, flags=re.M)[1:]:
        head, _, body = snap.partition("\n")
        server, _, client = body.partition("-- client")
        snaps.append((head.split(" t=")[0], float(head.split("t=")[1]), parse(server), parse(client)))
    cols = ["cwnd", "ssthresh", "bw", "pacing", "delivery", "rtt", "app_limited", "snd_wnd",
            "notsent", "recvq", "retrans", "rwnd_lim", "sndbuf_lim"]
    print("| t, s | label | end, port | " + " | ".join(cols) + " |")
    print("|---" * (3 + len(cols)) + "|")
    # Each download's tunnel: the connection whose server sent the most from the
    # snapshot before the download to its last one.
    k = 0
    while k < len(snaps):
        if not snaps[k][0].startswith("after"):
            k += 1
            continue
        j = k + 1
        while j < len(snaps) and snaps[j][0].startswith("during"):
            j += 1
        first, last = snaps[k][2], snaps[j - 1][2]
        busy = max(last, key=lambda p: last[p]["bytes"] - first.get(p, {"bytes": 0})["bytes"],
                   default=None)
        t0 = snaps[k][1]
        for n in range(k, j):
            label, t, server, client = snaps[n]
            if n != k and (n - k) % nth and n != j - 1:
                continue
            for name, socks in (("server", server), ("client", client)):
                ports = [busy] if n != k else sorted(socks, key=lambda p: p != busy)
                for p in ports:
                    if p in socks:
                        s = socks[p]
                        print(f"| {t - t0:.1f} | {label} | {name} {p}{' *' if p == busy else ''} | " +
                              " | ".join(cell(s[c]) for c in cols) + " |")
        k = j


if __name__ == "__main__":
    main()
