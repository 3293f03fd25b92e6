#!/usr/bin/env bash
# Compiler launcher for measure.sh: runs the compile and appends
# "<peak resident KiB><TAB><object>" to $VANTREL_RSS_LOG.
out=unknown
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
peak=$(mktemp)
/usr/bin/time -f "%M" -o "$peak" "$@"
rc=$?
printf '%s\t%s\n' "$(tail -n1 "$peak")" "$out" >> "$VANTREL_RSS_LOG"
rm -f "$peak"
exit "$rc"
