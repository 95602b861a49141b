// The test host's server with a real WebSocket client, as a browser page uses it.
#include "bridge_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge_protocol.hpp"
#include "support/command_harness.hpp"

namespace velkin::test_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs a real server over a temporary folder, while the test thread plays the page with blocking
// calls. `server_` is declared after `app_` and `runtime_`, so it is destroyed before them, as it
// refers to the app.
class BridgeServerTest : public ::testing::Test {
 protected:
  BridgeServerTest() {
    velkin::testing::write_file(dist_.path() / "index.html", "<html><head></head><body></body></html>");
    auto server = BridgeServer::start(runtime_.executor(), app_, {std::filesystem::canonical(dist_.path()), "/* bridge */", "t0ken"});
    EXPECT_TRUE(server) << (server ? "" : server.error());
    server_ = std::move(*server);
    // As main.cpp wires it; slow, like a page that takes its time to deliver each event.
    app_.set_page_event_observer([this](const std::string& event, const json::Json& payload) {
      std::this_thread::sleep_for(10ms);
      server_->deliver(event, payload);
    });
  }
  // The order matters. The observer goes first, so no new event reaches a server that is stopping;
  // then the server stops while the runtime can still run its sessions. The workers are joined
  // last, because destroying a `std::thread` that is still joinable ends the process.
  ~BridgeServerTest() override {
    app_.set_page_event_observer({});
    server_->stop();
    app_.flush_main();
    runtime_.stop();
    runtime_.join();
    for (auto& w : workers_) w.join();
  }

  // A page of window `main`, connected to the bridge socket.
  websocket::stream<tcp::socket> connect() {
    tcp::resolver resolver(io_);
    websocket::stream<tcp::socket> ws(io_);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server_->port())));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
    // The client sends no Origin by itself, and the server checks it on upgrade, so it is added to
    // the handshake request.
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1", "/bridge?token=t0ken");
    return ws;
  }
  // Returns the next frame whatever its kind, so use it only while no event can arrive ahead of
  // the reply.
  static json::Json exchange(websocket::stream<tcp::socket>& ws, const json::Json& frame) {
    ws.write(asio::buffer(frame.dump()));
    return read(ws);
  }
  // Reads one whole message and blocks until it is there.
  static json::Json read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::Json::parse(beast::buffers_to_string(buffer.data()));
  }

  velkin::testing::TempDir dist_;
  asio::io_context io_;
  framework::HeadlessApp app_;
  async::Runtime runtime_{2, 1};
  std::unique_ptr<BridgeServer> server_;
  std::vector<std::thread> workers_;
};

// As the GTK layer delivers them: the events a command emits reach the page before the
// command's reply (settings_get's seven section events before its document).
TEST_F(BridgeServerTest, APageGetsTheEventsBeforeTheReplyOfTheCommandThatEmittedThem) {
  app_.set_invoke_handler([this](framework::InvokeCall& call) {
    // Answers from another thread, as a slow command would. `respond` is copied because `call` is
    // only a reference. Seven deliveries at 10 ms each take at least 70 ms, so a reply that did
    // not queue behind them would overtake some.
    workers_.emplace_back([this, respond = call.respond] {
      for (int i = 0; i < 7; ++i) app_.emit("section-" + std::to_string(i), json::Json(i));
      respond(json::Json("document"));
    });
    return true;
  });
  auto ws = connect();
  // Waits for each reply before going on, so all seven subscriptions exist before the command is
  // sent.
  for (int i = 0; i < 7; ++i) {
    const auto listened = exchange(ws, {{"id", i}, {"message", {{"kind", "listen"}, {"event", "section-" + std::to_string(i)}}}});
    ASSERT_EQ(listened["kind"], "reply") << listened;
  }
  ws.write(asio::buffer(json::Json{{"id", "get"}, {"message", {{"kind", "invoke"}, {"cmd", "settings_get"}, {"args", json::Json::object()}}}}.dump()));
  std::vector<std::string> frames;
  // Stops at the reply, so an event that came after it would be missing from `frames` and fail the
  // comparison below, which checks the order too.
  while (true) {
    const auto frame = read(ws);
    if (frame["kind"] == "reply") {
      EXPECT_EQ(frame["id"], "get");
      EXPECT_EQ(frame["reply"], (json::Json{{"ok", true}, {"value", "document"}}));
      break;
    }
    frames.push_back(frame["event"].get<std::string>());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"section-0", "section-1", "section-2", "section-3", "section-4",
                                              "section-5", "section-6"}));
  ws.close(websocket::close_code::normal);
}

}  // namespace
}  // namespace velkin::test_host
