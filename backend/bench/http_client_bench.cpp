// A 16 MiB reply on loopback through our HTTP client, next to curl fetching the same reply
// from the same server in the same run.
//
//   send_length         HttpClient::send, a Content-Length body
//   send_chunked        HttpClient::send, the same body in 16 KiB chunks
//   stream_length       open_stream and read_some to the end, pieces dropped
//   llm_post_json       LLMHttpClient::post_json: a chat answer of 16 MiB read and decoded
//   sse_event           open_stream and the event-stream reader: one event of nearly 16 MiB,
//                       chunked, as an MCP server's tool list arrives
//   curl_length         curl -o /dev/null of the send_length reply (curl's own time_total)
//   curl_chunked        the same for the send_chunked reply
//
// Counters: bytes_per_second; peak_rss_mib and rss_after_mib, the process's peak RSS during
// the case and its RSS once the reply is dropped, both above the RSS before the first call
// (the server's prepared replies included in neither); for curl, peak_rss_mib is the curl
// process's own peak. Earlier cases leave what they keep behind, so http_client.sh runs
// each case once more in a fresh process for the memory figures, with
// VELKIN_BENCH_ITERATIONS fixing the number of replies. The client runs on a runtime with
// as many workers as the launcher's, since each worker's allocator arena may keep a reply.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "llm/providers/http_client.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "utils/memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = velkin::net;

constexpr std::size_t kBodyBytes = 16u << 20;
constexpr std::size_t kChunkBytes = 16 * 1024;

template <class T>
T run(velkin::async::Executor ex, velkin::async::Task<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// --- memory figures -------------------------------------------------------------------------

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Sets the peak (VmHWM) back to the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// --- the replies ----------------------------------------------------------------------------

std::string filler(std::size_t n) {
  static constexpr std::string_view kWords = "lorem ipsum dolor sit amet consectetur adipiscing elit ";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(kWords.substr(0, std::min(kWords.size(), n - out.size())));
  return out;
}

std::string chunked(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / kChunkBytes * 12 + 16);
  for (std::size_t at = 0; at < body.size(); at += kChunkBytes) {
    const auto piece = body.substr(at, kChunkBytes);
    std::array<char, 16> size{};
    std::snprintf(size.data(), size.size(), "%zx\r\n", piece.size());
    out.append(size.data()).append(piece).append("\r\n");
  }
  return out.append("0\r\n\r\n");
}

// A chat answer of exactly kBodyBytes.
constexpr std::string_view kChatHead =
    R"({"id":"chatcmpl-bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")";
constexpr std::string_view kChatTail = R"("},"finish_reason":"stop"}]})";
constexpr std::size_t kChatContentBytes = kBodyBytes - kChatHead.size() - kChatTail.size();

// One event whose body is exactly kBodyBytes.
constexpr std::string_view kEventHead = "event: message\ndata: ";
constexpr std::string_view kEventTail = "\n\n";
constexpr std::size_t kEventDataBytes = kBodyBytes - kEventHead.size() - kEventTail.size();

std::string event_data() {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[],"note":")";
  constexpr std::string_view kTail = R"("}})";
  return std::string(kHead) + filler(kEventDataBytes - kHead.size() - kTail.size()) + std::string(kTail);
}

// Serves one prepared reply per path to one connection after another, on its own thread.
// Plain blocking sockets, so the server shares no code with the client it measures.
class ReplyServer {
 public:
  ReplyServer() {
    const std::string body = filler(kBodyBytes);
    const auto sized = [](std::string_view type, const std::string& b) {
      return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
             std::to_string(b.size()) + "\r\n\r\n" + b;
    };
    const auto in_chunks = [](std::string_view type, const std::string& b) {
      return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(b);
    };
    replies_["/length"] = sized("application/octet-stream", body);
    replies_["/chunked"] = in_chunks("application/octet-stream", body);
    replies_["/chat"] = sized("application/json", std::string(kChatHead) + filler(kChatContentBytes) + std::string(kChatTail));
    replies_["/events"] = in_chunks("text/event-stream", std::string(kEventHead) + event_data() + std::string(kEventTail));

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the reply server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~ReplyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      serve(fd);
      ::close(fd);
    }
  }

  // Reads the head and its Content-Length body, then writes the reply for its path.
  void serve(int fd) {
    std::string in;
    std::array<char, 64 * 1024> buf{};
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      if (auto at = in.find(name); at != std::string::npos && at < end) length = std::stoul(in.substr(at + 17));
    }
    while (in.size() < end + 4 + length) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    const auto path_at = in.find(' ') + 1;
    const auto path = in.substr(path_at, in.find(' ', path_at) - path_at);
    const auto it = replies_.find(path);
    std::string_view out = it != replies_.end() ? std::string_view(it->second)
                                                : std::string_view("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    while (!out.empty()) {
      const auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::map<std::string, std::string, std::less<>> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The server, the runtime the client runs on, and the RSS before the first call.
struct Bench {
  ReplyServer server;
  velkin::async::Runtime runtime;  // as many workers as the launcher's
  long baseline_kib = status_kib("VmRSS");
};

Bench& bench() {
  static Bench b;
  return b;
}

// Runs `body` (one exchange, answering the size of what it read, or an error) per iteration;
// that size must be `expected`.
template <class F>
void measure(benchmark::State& state, std::size_t expected, F body) {
  auto& b = bench();
  reset_peak();
  for (auto _ : state) {
    std::string failure;
    const std::size_t got = body(b, failure);
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    if (got != expected) {
      return state.SkipWithError(("read " + std::to_string(got) + " bytes of " + std::to_string(expected)).c_str());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
  state.counters["peak_rss_mib"] = mib(status_kib("VmHWM") - b.baseline_kib);
  state.counters["rss_after_mib"] = mib(status_kib("VmRSS") - b.baseline_kib);
}

std::size_t send_once(Bench& b, std::string_view path, std::string& failure) {
  net::HttpClient client(b.runtime.executor());
  auto r = run(b.runtime.executor(), client.send(net::Request{"GET", b.server.url(path), {}, {}}, 60s));
  if (!r) failure = r.error().message;
  return r ? r->body.size() : 0;
}

void send_length(benchmark::State& state) {
  measure(state, kBodyBytes, [](Bench& b, std::string& failure) { return send_once(b, "/length", failure); });
}

void send_chunked(benchmark::State& state) {
  measure(state, kBodyBytes, [](Bench& b, std::string& failure) { return send_once(b, "/chunked", failure); });
}

velkin::async::Task<net::HttpResult<std::size_t>> read_to_end(net::ResponseStream& stream) {
  std::size_t total = 0;
  for (;;) {
    auto piece = co_await stream.read_some(60s);
    if (!piece) co_return tl::unexpected(piece.error());
    if (piece->empty()) co_return total;
    total += piece->size();
  }
}

void stream_length(benchmark::State& state) {
  measure(state, kBodyBytes, [](Bench& b, std::string& failure) -> std::size_t {
    net::HttpClient client(b.runtime.executor());
    auto opened = run(b.runtime.executor(), client.open_stream(net::Request{"GET", b.server.url("/length"), {}, {}}, 60s));
    if (!opened) {
      failure = opened.error().message;
      return 0;
    }
    auto total = run(b.runtime.executor(), read_to_end(**opened));
    if (!total) failure = total.error().message;
    return total.value_or(0);
  });
}

void llm_post_json(benchmark::State& state) {
  measure(state, kChatContentBytes, [](Bench& b, std::string& failure) -> std::size_t {
    velkin::json::Json payload = {{"model", "bench"}, {"messages", velkin::json::Json::array()}};
    auto answer = run(b.runtime.executor(), velkin::llm::LLMHttpClient::post_json(b.server.url("/chat"), {}, payload, 60s));
    if (!answer) {
      failure = answer.error().to_string();
      return 0;
    }
    return (*answer)["choices"][0]["message"]["content"].get_ref<const std::string&>().size();
  });
}

velkin::async::Task<net::HttpResult<std::size_t>> read_events(net::ResponseStream& stream) {
  std::size_t data = 0;
  net::SseReader reader([&data](net::SseEvent e) { data += e.data.size(); }, kBodyBytes);
  for (;;) {
    auto piece = co_await stream.read_some(std::nullopt);
    if (!piece) co_return tl::unexpected(piece.error());
    if (piece->empty()) co_return data;
    if (!reader.feed(*piece)) co_return tl::unexpected(net::HttpError{net::HttpError::Kind::Protocol, "line too long"});
  }
}

void sse_event(benchmark::State& state) {
  measure(state, kEventDataBytes, [](Bench& b, std::string& failure) -> std::size_t {
    net::HttpClient client(b.runtime.executor());
    auto opened = run(b.runtime.executor(), client.open_stream(net::Request{"GET", b.server.url("/events"), {}, {}}, 60s));
    if (!opened) {
      failure = opened.error().message;
      return 0;
    }
    auto data = run(b.runtime.executor(), read_events(**opened));
    if (!data) failure = data.error().message;
    return data.value_or(0);
  });
}

// curl -o /dev/null: its own time_total (start-up excluded) and the process's peak RSS.
struct CurlRun {
  double seconds = 0;
  std::size_t bytes = 0;
  long peak_kib = 0;
  std::string failure;
};

// Runs curl from a process forked before anything big is allocated: a child's peak RSS
// counts the pages it inherited, so curl started from the benchmark itself would show the
// server's replies as its own. One URL per line in, one "seconds bytes peak_kib" line out.
class CurlRunner {
 public:
  // First thing in main, while the process is single-threaded and small.
  static void start() {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(in[1]);
      ::close(out[0]);
      serve(in[0], out[1]);
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) return;
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }

  static CurlRun fetch(const std::string& url) {
    if (from_ == nullptr) return CurlRun{0, 0, 0, "the curl runner did not start"};
    const std::string line = url + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<long>(line.size())) return CurlRun{0, 0, 0, "write failed"};
    CurlRun r;
    int status = 0;
    if (std::fscanf(from_, "%lf %zu %ld %d", &r.seconds, &r.bytes, &r.peak_kib, &status) != 4 || status != 0) {
      r.failure = "curl failed (status " + std::to_string(status) + ")";
    }
    return r;
  }

 private:
  static void serve(int in, int out) {
    FILE* requests = ::fdopen(in, "r");
    std::array<char, 512> url{};
    while (std::fgets(url.data(), url.size(), requests) != nullptr) {
      std::string u(url.data());
      if (!u.empty() && u.back() == '\n') u.pop_back();
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) return;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execlp("curl", "curl", "-s", "-S", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", u.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(pipe_fds[1]);
      std::string text;
      std::array<char, 256> buf{};
      for (long n; (n = ::read(pipe_fds[0], buf.data(), buf.size())) > 0;) text.append(buf.data(), static_cast<std::size_t>(n));
      ::close(pipe_fds[0]);
      int status = 0;
      rusage usage{};
      if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0) status = -1;
      double seconds = 0;
      std::size_t bytes = 0;
      std::istringstream(text) >> seconds >> bytes;
      const int code = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128);
      const std::string reply = std::to_string(seconds) + " " + std::to_string(bytes) + " " +
                                std::to_string(usage.ru_maxrss) + " " + std::to_string(code) + "\n";
      if (::write(out, reply.data(), reply.size()) != static_cast<long>(reply.size())) return;
    }
  }

  static inline int to_ = -1;
  static inline FILE* from_ = nullptr;
};

void curl_case(benchmark::State& state, std::string_view path) {
  auto& b = bench();
  long peak = 0;
  for (auto _ : state) {
    auto r = CurlRunner::fetch(b.server.url(path));
    if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
    if (r.bytes != kBodyBytes) return state.SkipWithError(("curl read " + std::to_string(r.bytes) + " bytes").c_str());
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_kib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
  state.counters["peak_rss_mib"] = mib(peak);
}

void curl_length(benchmark::State& state) { curl_case(state, "/length"); }
void curl_chunked(benchmark::State& state) { curl_case(state, "/chunked"); }

}  // namespace

int main(int argc, char** argv) {
  CurlRunner::start();
  velkin::utils::return_large_blocks_to_the_system();  // as the launcher's main does
  // A fixed number of replies in a row (http_client.sh's memory runs), so that what the
  // allocator keeps from one reply to the next shows alike in every case.
  const char* iterations = std::getenv("VELKIN_BENCH_ITERATIONS");
  const auto add = [iterations](const char* name, void (*f)(benchmark::State&), bool manual_time) {
    auto* b = benchmark::RegisterBenchmark(name, f)->Unit(benchmark::kMillisecond);
    manual_time ? b->UseManualTime() : b->UseRealTime();
    if (iterations != nullptr) b->Iterations(std::max(1, std::atoi(iterations)));
  };
  add("send_length", send_length, false);
  add("send_chunked", send_chunked, false);
  add("stream_length", stream_length, false);
  add("llm_post_json", llm_post_json, false);
  add("sse_event", sse_event, false);
  add("curl_length", curl_length, true);
  add("curl_chunked", curl_chunked, true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
