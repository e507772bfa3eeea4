#!/bin/sh
# Fails when any relay of the integration run (built with ASan and UBSan) reported an error. The reports go
# to files in the first directory; a runtime that cannot open its file (when the test has used up the
# relay's descriptors) writes to stderr instead, so the relays' stderr logs kept in the second directory
# are searched too. Each report found is printed.
reports=$1
logs=$2
found=0
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  found=1
  echo "==== $f"
  head -n 200 "$f"
done
marks='runtime error:|ERROR: (Address|Leak)Sanitizer|SUMMARY: (Address|UndefinedBehavior|Leak)Sanitizer'
for f in "$logs"/*.stderr.log; do
  [ -e "$f" ] || continue
  if grep -qE "$marks" "$f"; then
    found=1
    echo "==== $f"
    grep -E -A 40 "$marks" "$f" | head -n 200
  fi
done
if [ "$found" = 1 ]; then
  echo "sanitizer reports found" >&2
  exit 1
fi
echo "no sanitizer reports"
