#!/usr/bin/env bash
# A 16 MiB reply on loopback through our HTTP client against curl -o /dev/null of the same
# reply from the same server: MB/s of interleaved repetitions in one run, then the memory
# figures of eight replies in a row in a fresh process per case (what one case keeps would
# hide what another does).
# Usage: backend/bench/http_client.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bin/http_client_bench"
[ -x "$bench" ] || { echo "missing $bench (configure with libbenchmark-dev installed, then build)" >&2; exit 1; }
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }

cases=(send_length send_chunked stream_length llm_post_json sse_event curl_length curl_chunked)
speed="$(mktemp)"
memory="$(mktemp)"
trap 'rm -f "$speed" "$memory"' EXIT

"$bench" --benchmark_format=json --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true 2>/dev/null >"$speed"
for c in "${cases[@]}"; do
  VELKIN_BENCH_ITERATIONS=8 "$bench" --benchmark_format=json --benchmark_filter="^$c/" 2>/dev/null
done >"$memory"

node - "$speed" "$memory" <<'EOF'
const fs = require("fs");
const [speedFile, memoryFile] = process.argv.slice(2);
const name = b => b.run_name.split("/")[0];
const rate = {};
for (const b of JSON.parse(fs.readFileSync(speedFile, "utf8")).benchmarks) {
  if (b.aggregate_name === "median") rate[name(b)] = b.bytes_per_second / 1e6;
}
// One JSON document per fresh process, one after the other.
const mem = {};
for (const doc of fs.readFileSync(memoryFile, "utf8").split(/\n(?=\{)/)) {
  for (const b of JSON.parse(doc).benchmarks) mem[name(b)] = b;
}
const curlOf = { send_length: "curl_length", stream_length: "curl_length", llm_post_json: "curl_length",
                 send_chunked: "curl_chunked", sse_event: "curl_chunked" };
const mb = n => (n === undefined ? "-" : n.toFixed(0)).padStart(7);
const mib = n => (n === undefined ? "-" : n.toFixed(1)).padStart(7);
console.log("16 MiB reply on loopback   MB/s  / curl's  peak RSS MiB  RSS after MiB");
for (const [c, m] of Object.entries(mem)) {
  const ratio = curlOf[c] ? (rate[c] / rate[curlOf[c]]).toFixed(2).padStart(8) : "        ";
  const peak = m.peak_rss_mib;
  const after = c.startsWith("curl") ? undefined : m.rss_after_mib;
  console.log(`${c.padEnd(22)} ${mb(rate[c])} ${ratio}       ${mib(peak)}        ${mib(after)}`);
}
console.log("ours: RSS above the process's before the first call; curl: the curl process's own peak.");
console.log("goal: send and streams at least 0.50 of curl's MB/s; peak near the 16 MiB body, little kept after.");
EOF
