// One MCP tool call (tools/call of `echo`) through ClientSession: POST, answer on the
// event stream. The server is the SDK test peer, started by mcp_round_trip.sh, which
// passes its stream URL in VELKIN_BENCH_MCP_URL.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "mcp/protocol/client_session.hpp"

namespace {

using velkin::json::Json;
using namespace velkin::mcp::protocol;

// Starts the task on `ex` and waits for it through a future, rethrowing what the task throws. It
// must not be called from a runtime thread, which the task may need to make progress.
template <class T>
T run(velkin::async::Executor ex, velkin::async::Task<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// One session is opened before the loop and reused, so the handshake is not in the figures and
// each iteration is a single request and its answer.
void tool_call_round_trip(benchmark::State& state) {
  const char* url = std::getenv("VELKIN_BENCH_MCP_URL");
  if (url == nullptr) {
    state.SkipWithError("VELKIN_BENCH_MCP_URL is not set (run backend/bench/mcp_round_trip.sh)");
    return;
  }
  velkin::async::Runtime runtime(2, 1);
  SessionOptions options;
  options.initialize_params = Json::parse(
      R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"Velkin","version":"0.1.0"}})");
  auto opened = run(runtime.executor(), ClientSession::open(runtime.executor(), url, options));
  if (!opened) {
    state.SkipWithError(("open failed: " + opened.error().description).c_str());
    return;
  }
  auto session = *opened;
  const Json params = Json::parse(R"({"name":"echo","arguments":{"text":"ping"}})");
  for (auto _ : state) {
    auto result = run(runtime.executor(), session->request("tools/call", params));
    if (!result) {
      state.SkipWithError(("call failed: " + result.error().description).c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // Reached after a failed call too, since the loop breaks rather than returns; the close
  // completes while the runtime is still alive.
  run(runtime.executor(), session->close());
}

// The calling thread spends the round trip blocked, so wall time, not its CPU time, is the
// meaningful figure.
BENCHMARK(tool_call_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
