#pragma once
// The counters of benchmarks that time every iteration on its own: p50_us and p99_us, the
// median and the 99th percentile of the times, in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace velkin::bench {

inline void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

}  // namespace velkin::bench
