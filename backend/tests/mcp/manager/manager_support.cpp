#include "mcp/manager/manager_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velkin::mcp::test {

std::string refused_url() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot pick a free port");
  }
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/sse";
}

Json entry(const Json& snapshot, std::string_view id) {
  for (const auto& s : snapshot["servers"]) {
    if (s["config"]["id"] == id) return s;
  }
  return nullptr;
}

std::vector<Json> received(const NodePeer& peer, std::string_view method) {
  const auto state = Json::parse(peer.http("GET", "/control/state"));
  std::vector<Json> out;
  for (const auto& r : state["received"]) {
    if (r["message"].value("method", "") == method) out.push_back(r["message"]);
  }
  return out;
}

std::size_t open_sessions(const NodePeer& peer) {
  const auto state = Json::parse(peer.http("GET", "/control/state"));
  std::size_t n = 0;
  for (const auto& s : state["sessions"]) n += s["open"].get<bool>() ? 1 : 0;
  return n;
}

}  // namespace velkin::mcp::test
