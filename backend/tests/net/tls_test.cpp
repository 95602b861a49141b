// The client over TLS against a throwaway certificate authority made for each run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/drive.hpp"
#include "net/http_client.hpp"
#include "script_server.hpp"
#include "support/command_harness.hpp"

namespace velkin::net {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;
using test::Peer;
using test::ScriptServer;
namespace fs = std::filesystem;

constexpr auto kTlsGuard = 10s;

// A CA and two server certificates signed by it: one for "localhost", one for
// "other.example". Made with the openssl tool, once for the whole suite.
class Pki {
 public:
  static const Pki& get() {
    static Pki pki;
    return pki;
  }

  bool ok() const { return ok_; }
  fs::path ca() const { return dir_.path() / "ca.pem"; }
  fs::path cert(const std::string& name) const { return dir_.path() / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir_.path() / (name + ".key"); }

 private:
  Pki() {
    const std::string d = dir_.path().string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = sh("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -days 2 -subj '/CN=Velkin Test CA'"
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
          server_cert("localhost", "DNS:localhost") && server_cert("other", "DNS:other.example");
  }

  bool server_cert(const std::string& name, const std::string& san) {
    const std::string d = dir_.path().string();
    testing::write_file(dir_.path() / (name + ".ext"),
                        "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
              ".key -out " + d + "/" + name + ".csr -subj '/CN=" + name + "'") &&
           sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
  }

  static bool sh(const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }

  testing::TempDir dir_;
  bool ok_ = false;
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::unique_ptr<SSL_CTX, SslCtxFree> server_context(const std::string& name) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  const auto& pki = Pki::get();
  if (SSL_CTX_use_certificate_file(ctx.get(), pki.cert(name).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), pki.key(name).c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "could not load the server certificate " << name;
  }
  return ctx;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Pki::get().ok()) GTEST_SKIP() << "the openssl tool could not make the test certificates";
  }

  HttpClient trusting_client() {
    ClientSettings settings;
    settings.extra_ca_file = Pki::get().ca().string();
    return HttpClient(runtime_.executor(), settings);
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::test::run_on(runtime_.executor(), std::move(task));
  }

  async::Runtime runtime_{2, 1};
};

struct VerifyCase {
  const char* name;
  std::string cert;  // which server certificate the peer shows
  std::string host;  // the host in the URL
  bool trust_ca;
  bool succeeds;
  std::string reason;  // part of the error message
};

class TlsVerify : public TlsTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(TlsVerify, ChecksChainAndHostName) {
  const auto& c = GetParam();
  auto ctx = server_context(c.cert);
  ScriptServer server(ScriptServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"), 1, ctx.get());
  ClientSettings settings;
  if (c.trust_ca) settings.extra_ca_file = Pki::get().ca().string();
  HttpClient client(runtime_.executor(), settings);

  auto r = run(client.send(Request{"GET", server.url("/", c.host), {}, {}}, kTlsGuard));
  if (c.succeeds) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "secure");
    server.join();
    EXPECT_EQ(server.server_names(), std::vector<std::string>{c.host});
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Tls) << r.error().message;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    EXPECT_TRUE(server.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerify,
    ::testing::Values(VerifyCase{"trusted_and_matching", "localhost", "localhost", true, true, ""},
                      VerifyCase{"untrusted_authority", "localhost", "localhost", false, false, "certificate"},
                      VerifyCase{"other_host_name", "other", "localhost", true, false, "hostname mismatch"},
                      VerifyCase{"address_not_in_certificate", "localhost", "127.0.0.1", true, false,
                                 "IP address mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTest, StreamsOverTlsEndWithOrWithoutCloseNotify) {
  for (const bool close_notify : {true, false}) {
    auto ctx = server_context("localhost");
    ScriptServer server(
        [close_notify](Peer& peer) {
          peer.read_request();
          peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: a\n\n");
          if (close_notify) peer.shutdown_tls();
        },
        1, ctx.get());
    auto client = trusting_client();
    auto s = run(client.open_stream(Request{"GET", server.url("/sse", "localhost"), {}, {}}, kTlsGuard));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    std::string all;
    for (;;) {
      auto piece = run((*s)->read_some(kTlsGuard));
      ASSERT_TRUE(piece.has_value()) << "close_notify " << close_notify << ": " << piece.error().message;
      if (piece->empty()) break;
      all += *piece;
    }
    EXPECT_EQ(all, "data: a\n\n") << "close_notify " << close_notify;
  }
}

TEST_F(TlsTest, AnUnreadableCaFileFailsHttpsCalls) {
  ClientSettings settings;
  settings.extra_ca_file = "/nonexistent/ca.pem";
  HttpClient client(runtime_.executor(), settings);
  auto r = run(client.send(Request{"GET", "https://localhost:1/", {}, {}}, kTlsGuard));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Tls);
  EXPECT_NE(r.error().message.find("/nonexistent/ca.pem"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace velkin::net
