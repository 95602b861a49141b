#!/usr/bin/env bash
# The launcher's local search and suggestion command against fzf --filter, and the size
# and build time of the tool-suggestion prompt. Installs fzf from Debian when missing.
# Usage: backend/bench/launcher.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bin/launcher_bench"
[ -x "$bench" ] || { echo "missing $bench (configure with libbenchmark-dev installed, then build)" >&2; exit 1; }

if ! command -v fzf > /dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends fzf
fi

# p50_us and p99_us: the median and 99th percentile of single requests, in microseconds.
# Goal: p99 of suggestions_command at 5000 tools under 2000 us.
"$bench" --benchmark_counters_tabular=true 2>/dev/null
