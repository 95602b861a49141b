#!/usr/bin/env bash
# launcher_get_suggestions through the page bridge: a test host per case, each with one SDK
# server of 3 or of 5,000 tools (bench_tools.mjs into the tests' tools-server.mjs), asked over
# its WebSocket bridge by bridge_bench.
# Usage: backend/bench/bridge.sh [build folder]
# VELKIN_TEST_HOST names another velkin-test-host to measure (default: the build's own).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bin/bridge_bench"
host="${VELKIN_TEST_HOST:-$build/bin/velkin-test-host}"
fixtures="$root/backend/tests/fixtures/mcp"
[ -x "$bench" ] || { echo "missing $bench (configure with libbenchmark-dev installed, then build)" >&2; exit 1; }
[ -x "$host" ] || { echo "missing $host" >&2; exit 1; }
[ -d "$fixtures/node_modules" ] || { echo "missing $fixtures/node_modules: run make test-peers" >&2; exit 1; }
[ -f "$root/frontend/dist/index.html" ] || { echo "missing frontend/dist: run make frontend" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for a line matching $2 in file $1 and prints it.
await_line() {
  for _ in $(seq 300); do
    if grep -q "$2" "$1"; then
      grep -m1 "$2" "$1"
      return
    fi
    sleep 0.1
  done
  echo "no line '$2' in $1" >&2
  exit 1
}

for tools in 3 5000; do
  case="$work/$tools"
  mkdir -p "$case/config" "$case/cache" "$case/apps"
  node "$root/backend/bench/bench_tools.mjs" "$tools" | node "$fixtures/tools-server.mjs" - >"$case/peer.out" &
  pids+=($!)
  peer="http://127.0.0.1:$(await_line "$case/peer.out" '^listening ' | awk '{print $2}')/sse"
  # The host runs until its standard input ends: a FIFO held open by this script.
  mkfifo "$case/stdin"
  XDG_CONFIG_HOME="$case/config" XDG_CACHE_HOME="$case/cache" VELKIN_TEST_HOST_APP_ROOTS="$case/apps" NO_COLOR=1 \
    "$host" "$root/frontend/dist" <"$case/stdin" >"$case/host.out" 2>&1 &
  pids+=($!)
  exec {keep}>"$case/stdin"
  page="$(await_line "$case/host.out" '^VELKIN_TEST_HOST ' | awk '{print $2}')"
  export "VELKIN_BENCH_BRIDGE_$tools=$page $peer"
done

# p50_us and p99_us: the median and 99th percentile of single requests, in microseconds.
# Goal: the median with 5000 tools at most three times the median with 3 tools plus 1 ms.
"$bench" --benchmark_counters_tabular=true --benchmark_out="$work/result.json" --benchmark_out_format=json 2>/dev/null
python3 - "$work/result.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[1]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if "p50_us" in b}
if "3" in runs and "5000" in runs:
    few, many = runs["3"]["p50_us"], runs["5000"]["p50_us"]
    print(f"median with 5000 tools: {many:.0f} us, {many / few:.2f} times the {few:.0f} us with 3 "
          f"(goal: at most {3 * few + 1000:.0f} us)")
PY
