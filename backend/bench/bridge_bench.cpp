// `launcher_get_suggestions` as the page reaches it: frames over the test host's WebSocket
// bridge (the messages the GTK bridge carries) into the real back end of velkin-test-host,
// with one SDK server of 3 or of 5,000 tools configured and no model, so the local search
// answers. The query matches no tool, so every tool is looked at.
//
// bridge.sh starts a host and a server per case and passes them in
//   VELKIN_BENCH_BRIDGE_<tools> = "<the host's page address> <the server's /sse address>"
// Each iteration is one request, timed from the frame's write to its reply's read: the
// counters p50_us and p99_us are the median and the 99th percentile of those times.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "percentiles.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeerId = "bench-peer";
constexpr const char* kQuery = "zzqx";

// One page of window "main" on the host's bridge socket.
class BridgeClient {
 public:
  // `page`: "http://127.0.0.1:<port>/?token=<token>", as the host announces it.
  explicit BridgeClient(const std::string& page) : ws_(io_) {
    const auto host_start = page.find("//");
    const auto port_start = page.find(':', host_start + 2);
    const auto path_start = page.find('/', port_start);
    const auto token_start = page.find("token=");
    if (host_start == std::string::npos || port_start == std::string::npos || path_start == std::string::npos ||
        token_start == std::string::npos) {
      throw std::runtime_error("not a page address: " + page);
    }
    const auto host = page.substr(host_start + 2, port_start - host_start - 2);
    const auto port = page.substr(port_start + 1, path_start - port_start - 1);
    const auto token = page.substr(token_start + 6);
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve(host, port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    const auto origin = "http://" + host + ":" + port;
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake(host + ":" + port, "/bridge?token=" + token + "&window=main");
    ws_.text(true);
  }

  // The bridge's reply {"ok": ..., "value" | "error": ...} to one invoke.
  Json invoke(const std::string& command, Json args = Json::object()) {
    const auto id = next_id_++;
    const Json frame = {{"id", id}, {"message", {{"kind", "invoke"}, {"cmd", command}, {"args", std::move(args)}}}};
    ws_.write(asio::buffer(frame.dump()));
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      auto reply = Json::parse(beast::buffers_to_string(buffer.data()));
      if (reply.value("kind", "") == "reply" && reply["id"] == id) return std::move(reply["reply"]);
    }
  }

  // The value of a command that answers inside the MCP envelope; throws on any failure.
  Json data(const std::string& command, Json args = Json::object()) {
    auto reply = invoke(command, std::move(args));
    if (!reply.value("ok", false) || !reply["value"].value("success", false)) {
      throw std::runtime_error(command + " failed: " + reply.dump());
    }
    return std::move(reply["value"]["data"]);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::int64_t next_id_ = 1;
};

Json checked(Json reply, const std::string& what) {
  if (!reply.value("ok", false)) throw std::runtime_error(what + " failed: " + reply.dump());
  return std::move(reply["value"]);
}

// Accepts the agreement, configures the SDK server as the only MCP server and waits until
// it is connected with its `tools` tools listed.
void prepare(BridgeClient& client, const std::string& peer, std::size_t tools) {
  checked(client.invoke("eula_accept"), "eula_accept");
  auto settings = checked(client.invoke("settings_get"), "settings_get");
  settings["mcp"]["servers"] = Json::array({{{"id", kPeerId},
                                             {"name", "Bench Peer"},
                                             {"url", peer},
                                             {"enabled", true},
                                             {"autoReconnect", true},
                                             {"reconnectDelay", 5},
                                             {"timeoutSeconds", 30},
                                             {"metadata", Json::object()}}});
  checked(client.invoke("settings_save", {{"settings", settings}}), "settings_save");
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto snapshot = client.data("mcp_get_all_servers");
    std::string status;
    std::size_t listed = 0;
    for (const auto& server : snapshot["servers"]) {
      if (server["config"]["id"] != kPeerId) continue;
      status = server["state"]["connectionStatus"];
      listed = server["state"]["availableTools"].size();
    }
    if (status == "connected" && listed == tools) return;
    if (Clock::now() > deadline) throw std::runtime_error("the SDK server did not connect (" + status + ")");
    if (status != "connecting") client.invoke("mcp_connect_server", {{"serverId", kPeerId}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void bridge_suggestions(benchmark::State& state) {
  const auto tools = static_cast<std::size_t>(state.range(0));
  const char* setting = std::getenv(("VELKIN_BENCH_BRIDGE_" + std::to_string(tools)).c_str());
  if (setting == nullptr) {
    state.SkipWithError("no host for this case (run bridge.sh)");
    return;
  }
  std::istringstream words(setting);
  std::string page, peer;
  words >> page >> peer;
  const Json args = {{"request", {{"userInput", kQuery}, {"attachedFiles", Json::array()}, {"maxSuggestions", 8}}}};
  std::unique_ptr<BridgeClient> client;
  try {
    client = std::make_unique<BridgeClient>(page);
    prepare(*client, peer, tools);
    for (int i = 0; i < 20; ++i) client->data("launcher_get_suggestions", args);  // warm caches and allocator
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> micros;
  std::uint64_t total = 0;
  for (auto _ : state) {
    Json data;
    const auto started = Clock::now();
    try {
      data = client->data("launcher_get_suggestions", args);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    total = data["totalAvailableTools"];
    if (!data["tools"].empty()) {
      state.SkipWithError("the query matched a tool");
      break;
    }
  }
  state.SetLabel(std::to_string(total) + " tools in the reply's count");
  velkin::bench::report_percentiles(state, micros);
}

BENCHMARK(bridge_suggestions)->Arg(3)->Arg(5000)->Unit(benchmark::kMicrosecond)->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
