#!/usr/bin/env bash
# The built-in MCP server with 500 tools, and its tools/call round trip next to the same
# call to an SDK server. Usage: backend/bench/launcher_server.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bin/launcher_server_bench"
fixtures="$root/backend/tests/fixtures/mcp"
[ -x "$bench" ] || { echo "missing $bench (configure with libbenchmark-dev installed, then build)" >&2; exit 1; }
[ -d "$fixtures/node_modules" ] || { echo "missing $fixtures/node_modules: run make test-peers" >&2; exit 1; }

out="$(mktemp)"
node "$root/backend/bench/sdk_launch_server.mjs" >"$out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^listening ' "$out" && break; sleep 0.1; done
VELKIN_BENCH_SDK_URL="http://127.0.0.1:$(awk '/^listening /{print $2}' "$out")/sse" "$bench"
