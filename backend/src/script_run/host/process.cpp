#include "script_run/host/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "utils/json/read.hpp"

namespace velkin::script_host {

namespace {


tl::unexpected<std::string> fail(std::string message) { return tl::unexpected(std::move(message)); }
constexpr rlim_t kMaxOpenFiles = 256;
constexpr rlim_t kMaxFileBytes = rlim_t{1} << 30;

void lower_limit(int resource, rlim_t value) {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return;
  rlimit wanted{value, value};
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) wanted = {current.rlim_max, current.rlim_max};
  ::setrlimit(resource, &wanted);
}

// A line of /proc/self/status ("VmData:", "VmSize:"), in bytes.
rlim_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return static_cast<rlim_t>(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
  }
  return 0;
}

}  // namespace

void follow_parent(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == script_run::protocol::kParentPidFlag) {
      const auto parent = static_cast<pid_t>(std::strtol(argv[i + 1], nullptr, 10));
      // The launcher may have died between starting us and the line above.
      if (::getppid() != parent) ::_exit(70);
    }
  }
}

int take_outcome_channel() {
  const int outcome = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  if (outcome < 0) ::_exit(71);
  if (::fcntl(script_run::protocol::kScriptStdoutFd, F_GETFD) >= 0 &&
      ::fcntl(script_run::protocol::kScriptStderrFd, F_GETFD) >= 0) {
    ::dup2(script_run::protocol::kScriptStdoutFd, 1);
    ::dup2(script_run::protocol::kScriptStderrFd, 2);
    ::close(script_run::protocol::kScriptStdoutFd);
    ::close(script_run::protocol::kScriptStderrFd);
  }
  return outcome;
}

tl::expected<Request, std::string> read_request() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::string("cannot read the request: ") + std::strerror(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > script_run::protocol::kMaxRequestBytes) {
      return fail("the request is larger than the host accepts");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  auto parsed = json::read_json(text, {.max_bytes = script_run::protocol::kMaxRequestBytes, .max_depth = 8});
  if (!parsed) return fail("unreadable request: " + parsed.error().to_string());
  return Request::from_json(*parsed);
}

void write_outcome(int fd, const Outcome& outcome) {
  write_all(fd, script_run::protocol::dump(outcome.to_json()));
  ::close(fd);
}

void apply_base_limits(std::uint64_t timeout_seconds) {
  lower_limit(RLIMIT_CORE, 0);
  lower_limit(RLIMIT_NOFILE, kMaxOpenFiles);
  lower_limit(RLIMIT_FSIZE, kMaxFileBytes);
  // Writing past the size limit fails with EFBIG instead of killing the script.
  ::signal(SIGXFSZ, SIG_IGN);
  if (timeout_seconds > 0) {
    // CPU time adds up over every thread (the engine's own, or a script's that drop the
    // GIL), so a run within its wall-clock limit can use that limit on each CPU. The CPU
    // limit is only a backstop past that. The count is of the machine's CPUs, not of the
    // affinity mask, which the script may widen.
    const rlim_t cpus = static_cast<rlim_t>(std::max(::sysconf(_SC_NPROCESSORS_CONF), 1L));
    const rlim_t cpu = static_cast<rlim_t>(std::min<std::uint64_t>(timeout_seconds, 1u << 30)) * cpus + 2;
    rlimit limit{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &limit);
  }
}

void apply_memory_limit(script_run::ScriptLanguage language) {
  const bool python = language == script_run::ScriptLanguage::Python;
  // Each thread's malloc arena reserves 64 MiB of address space; under the GIL one
  // arena serves as well.
  if (python) ::mallopt(M_ARENA_MAX, 1);
  const rlim_t used = status_bytes(python ? "VmSize:" : "VmData:");
  if (used == 0) return;
  // Sanitizer builds map terabytes of shadow memory up front; the budget comes on top.
  lower_limit(python ? RLIMIT_AS : RLIMIT_DATA, used + kMemoryBudgetBytes);
}

std::string executable_dir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace velkin::script_host
