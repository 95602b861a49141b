#!/usr/bin/env bash
# A trivial script through the script host against python3 -c and node -e, in one run.
# Usage: backend/bench/script_host.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bin/script_host_bench"
[ -x "$bench" ] || { echo "missing $bench (configure with libbenchmark-dev installed, then build)" >&2; exit 1; }

# Interleaved repetitions, so a busy moment of the machine hits every contender alike.
"$bench" --benchmark_format=json --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true 2>/dev/null |
  node -e '
    let s = "";
    process.stdin.on("data", d => s += d).on("end", () => {
      const median = {};
      for (const b of JSON.parse(s).benchmarks) if (b.aggregate_name === "median") median[b.run_name.split("/")[0]] = b.real_time;
      const ms = n => median[n].toFixed(1).padStart(7) + " ms";
      console.log(`host, Python:      ${ms("host_python")}`);
      console.log(`python3 -c:        ${ms("python3_c")}`);
      console.log(`host, JavaScript:  ${ms("host_javascript")}`);
      console.log(`node -e:           ${ms("node_e")}`);
      console.log(`ratio host Python / python3 -c:  ${(median.host_python / median.python3_c).toFixed(2)} (goal: at most 1.20)`);
      console.log(`ratio host JavaScript / node -e: ${(median.host_javascript / median.node_e).toFixed(2)}`);
    });'
