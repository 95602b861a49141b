#!/usr/bin/env bash
# Tool-call round trip on loopback: our ClientSession against the SDK's own client, both
# calling `echo` on the SDK test server. Usage: backend/bench/mcp_round_trip.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bin/mcp_round_trip_bench"
fixtures="$root/backend/tests/fixtures/mcp"
[ -x "$bench" ] || { echo "missing $bench (configure with libbenchmark-dev installed, then build)" >&2; exit 1; }
[ -d "$fixtures/node_modules" ] || { echo "missing $fixtures/node_modules: run make test-peers" >&2; exit 1; }

out="$(mktemp)"
node "$fixtures/sdk-server.mjs" >"$out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^listening ' "$out" && break; sleep 0.1; done
url="http://127.0.0.1:$(awk '/^listening /{print $2}' "$out")/sse"

ours="$(VELKIN_BENCH_MCP_URL="$url" "$bench" --benchmark_format=json 2>/dev/null |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const b=JSON.parse(s).benchmarks[0];console.log(b.iterations, b.real_time.toFixed(1))})')"
sdk="$(node "$root/backend/bench/sdk_round_trip.mjs" "$url" 2 | awk '{print $2, $3}')"
read -r our_calls our_us <<<"$ours"
read -r sdk_calls sdk_us <<<"$sdk"
echo "ClientSession:      $our_us us per call ($our_calls calls)"
echo "SDK Client:         $sdk_us us per call ($sdk_calls calls)"
echo "ratio (ours / SDK): $(awk -v a="$our_us" -v b="$sdk_us" 'BEGIN{printf "%.2f", a/b}')"
