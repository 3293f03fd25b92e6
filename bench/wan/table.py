#!/usr/bin/env python3
"""The WAN benchmark's table: medians per profile and way in, ratios to direct.

   table.py RESULTS_FILE   (lines "PROFILE WAY {json}", as run.sh writes them)
"""
import json
import statistics
import sys

FIGURES = [
    ("ttfb_ms", "time to first byte, small fetch, warm, ms"),
    ("beside_bulk_p50_ms", "20 small fetches beside a download: p50, ms"),
    ("beside_bulk_max_ms", "20 small fetches beside a download: max, ms"),
    ("single_mbs", "one download after the others, MB/s"),
    ("fresh_single_mbs", "one download on a new tunnel (first of the round), MB/s"),
    ("parallel_mbs", "8 parallel downloads, total MB/s"),
    ("single_complete", "every single download complete (1 = yes)"),
    ("parallel_complete", "every parallel download complete (1 = yes)"),
    ("small_failed", "failed small fetches, most in one round"),
    ("round_failed", "rounds that failed to run"),
    ("tcp_memory_load", "machine's TCP memory / pressure threshold, highest"),
    ("emulator_drops", "packets the emulator itself dropped, most in one round"),
]


def main():
    rows = {}
    for line in open(sys.argv[1]):
        profile, way, blob = line.split(" ", 2)
        rows.setdefault(profile, {}).setdefault(way, []).append(json.loads(blob))
    for profile, ways in rows.items():
        delay, loss, mbit = (profile.split("/") + ["", ""])[:3]
        print(f"\n### {delay} ms each way" + (f", {loss}% loss each way" if loss and loss != "0" else "")
              + (f", {mbit} Mbit/s" if mbit else ""))
        names = [w for w in ("direct", "before", "after") if w in ways]
        print("\n| figure | " + " | ".join(names) +
              "".join(f" | {w} / direct" for w in names if w != "direct") + " |")
        print("|---" * (1 + len(names) + len(names) - 1) + "|")
        for key, label in FIGURES:
            med = {}
            for w in names:
                vals = [r[key] for r in ways[w] if key in r]
                pick = min if key.endswith("_complete") else max if key in ("small_failed", "tcp_memory_load", "emulator_drops") else sum if key == "round_failed" else statistics.median
                med[w] = pick(vals) if vals else None
            cells = [f"{med[w]:.1f}" if med[w] is not None else "-" for w in names]
            ratios = []
            for w in names:
                if w == "direct" or key.endswith("_complete") or key.endswith("_failed") or key in ("tcp_memory_load", "emulator_drops"):
                    if w != "direct":
                        ratios.append("")
                    continue
                d = med.get("direct")
                ratios.append(f"{med[w] / d:.2f}×" if d and med[w] is not None else "-")
            print(f"| {label} | " + " | ".join(cells) + "".join(f" | {r}" for r in ratios) + " |")
        runs = ", ".join(f"{w}: {len(ways[w])}" for w in names)
        print(f"\n(median of runs; {runs})")


if __name__ == "__main__":
    main()
