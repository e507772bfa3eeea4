#!/usr/bin/env bash
# Start-up latency, idle memory and /healthz throughput of the real binary on loopback.
# Usage: bench/core.sh [build-dir]   (needs wrk; scripts/setup installs it)
set -euo pipefail
BIN=${1:-build}/zembrask-relay-server
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start=$(date +%s%N)
(cd "$work" && NO_COLOR=1 RELAY_AUTH_TOKEN=bench RELAY_CACHE_PASSPHRASE=bench BIND_ADDR=127.0.0.1:$port \
  exec "$OLDPWD/$BIN" >"$work/out.log" 2>&1) &
pid=$!
until grep -q 'listening on' "$work/out.log" 2>/dev/null; do sleep 0.001; done
listening=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 1
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
echo "listening after ${listening} ms (target < 100 ms)"
echo "idle resident memory ${rss} KiB (target < 20480 KiB)"
echo "cores: $(nproc)"
wrk -t"$(nproc)" -c64 -d5s "http://127.0.0.1:$port/healthz" | tee "$work/wrk.txt"
rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
echo "healthz: ${rps} requests/s with 64 connections on $(nproc) cores (target >= 100000)"
kill -INT $pid
wait $pid || true
