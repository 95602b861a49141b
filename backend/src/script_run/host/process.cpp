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
#include <string_view>

#include "utils/json/read.hpp"

namespace velkin::script_host {

namespace {

tl::unexpected<std::string> fail(std::string message) { return tl::unexpected(std::move(message)); }
constexpr rlim_t kMaxOpenFiles = 256;
constexpr rlim_t kMaxFileBytes = rlim_t{1} << 30;

// Lowers both limits of `resource` to `value` (to the hard limit when that is lower).
bool lower_limit(int resource, rlim_t value) {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return false;
  rlimit wanted{value, value};
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) wanted = {current.rlim_max, current.rlim_max};
  return ::setrlimit(resource, &wanted) == 0;
}

}  // namespace

void fail_run(int outcome_fd, const std::string& why) {
  write_all(outcome_fd, script_run::protocol::dump(Outcome::failed(why).to_json()));
  ::_exit(0);
}

void fail_step(int outcome_fd, std::string_view step) {
  fail_run(outcome_fd, std::string(step) + ": " + std::strerror(errno));
}

std::optional<std::uint64_t> proc_number(const char* path, std::string_view key) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

void follow_parent(int argc, char** argv) {
  // Before the outcome channel moves: fd 1 is the launcher's.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_step(1, "cannot tie the host to the launcher's life");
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
    // Else the script's output would go to the outcome channel.
    if (::dup2(script_run::protocol::kScriptStdoutFd, 1) < 0 || ::dup2(script_run::protocol::kScriptStderrFd, 2) < 0) {
      fail_step(outcome, "cannot give the script its output streams");
    }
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

void forbid_core_files(int outcome_fd) {
  // One byte, not zero: the kernel writes no core file below a page, and hands none to a
  // core-pattern pipe at exactly one byte, where zero would still reach the pipe's
  // program (some of which ignore the limit).
  if (!lower_limit(RLIMIT_CORE, 1)) fail_step(outcome_fd, "cannot forbid core files");
}

void apply_base_limits(int outcome_fd, std::uint64_t timeout_seconds) {
  if (!lower_limit(RLIMIT_NOFILE, kMaxOpenFiles)) fail_step(outcome_fd, "cannot limit the open files");
  if (!lower_limit(RLIMIT_FSIZE, kMaxFileBytes)) fail_step(outcome_fd, "cannot limit the size of written files");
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
    if (::setrlimit(RLIMIT_CPU, &limit) != 0) fail_step(outcome_fd, "cannot limit the CPU time");
  }
}

void apply_memory_limit(int outcome_fd, script_run::ScriptLanguage language) {
  const bool python = language == script_run::ScriptLanguage::Python;
  // Each thread's malloc arena reserves 64 MiB of address space; under the GIL one
  // arena serves as well.
  if (python) ::mallopt(M_ARENA_MAX, 1);
  const auto kib = proc_number("/proc/self/status", python ? "\nVmSize:" : "\nVmData:");
  if (!kib) fail_run(outcome_fd, "cannot read the memory the engine holds");
  // Sanitizer builds map terabytes of shadow memory up front; the budget comes on top.
  if (!lower_limit(python ? RLIMIT_AS : RLIMIT_DATA, memory_limit_above(*kib * 1024))) {
    fail_step(outcome_fd, "cannot limit the script's memory");
  }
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
