#include "script_run/host/contain.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "script_run/host/process.hpp"
#include "script_run/process_tree.hpp"
#include "script_run/protocol.hpp"

namespace velkin::script_host {

namespace {

using script_run::protocol::Outcome;
using Clock = std::chrono::steady_clock;

// How often the reaper looks for orphans handed to it, and at the run's memory, while
// the script works.
constexpr int kTickMs = 100;
// Between two looks for what still lives below the reaper while it ends them.
constexpr int kEndPollMs = 10;
// Outcome bytes past this are dropped: the launcher refuses outcomes far smaller.
constexpr std::size_t kRelayCap = 32u << 20;

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// Ends as a process with `status` would: the same exit code, or the same signal.
[[noreturn]] void exit_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

enum class Namespace { None, Pid, UserAndPid };

// Makes this process's next child the first of a new PID namespace. Without privilege
// that takes a user namespace too, which maps our own user and group only.
Namespace enter_pid_namespace(int outcome_fd) {
  if (::unshare(CLONE_NEWPID) == 0) return Namespace::Pid;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return Namespace::None;
  // There is no way back from here: a run without the mapping would not be ours.
  if (!write_file("/proc/self/setgroups", "deny")) fail_step(outcome_fd, "cannot deny setgroups in the run's namespace");
  if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) {
    fail_step(outcome_fd, "cannot map the user into the run's namespace");
  }
  if (!write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    fail_step(outcome_fd, "cannot map the group into the run's namespace");
  }
  return Namespace::UserAndPid;
}

// Set in the script's process for `script_starting`.
script_run::ScriptLanguage g_language = script_run::ScriptLanguage::Python;
int g_start_fd = -1;

std::string proc_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// Resident bytes, cheap to read; pages shared between processes count in each.
std::uint64_t resident_bytes(pid_t pid) {
  const auto pages = proc_number(proc_path(pid, "statm").c_str(), " ");
  return pages ? *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Resident bytes with shared pages split between their holders, so a run's processes add
// up to what the run really holds.
std::uint64_t proportional_bytes(const std::string& proc_dir) {
  const auto kib = proc_number((proc_dir + "/smaps_rollup").c_str(), "\nPss:");
  if (kib) return *kib * 1024;
  const auto pages = proc_number((proc_dir + "/statm").c_str(), " ");
  return pages ? *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// What the run's processes below `root` hold, when it is more than `limit`.
bool holds_more_than(pid_t root, std::uint64_t limit) {
  const auto below = script_run::process_tree::descendants(root);
  std::uint64_t resident = 0;
  for (const pid_t pid : below) resident += resident_bytes(pid);
  if (resident <= limit) return false;
  std::uint64_t proportional = 0;
  for (const pid_t pid : below) proportional += proportional_bytes("/proc/" + std::to_string(pid));
  return proportional > limit;
}

// This process's id as /proc names it (in a PID namespace, not the one getpid gives).
std::optional<pid_t> proc_self() {
  char link[32] = {};
  if (::readlink("/proc/self", link, sizeof link - 1) <= 0) return std::nullopt;
  return static_cast<pid_t>(std::strtol(link, nullptr, 10));
}

// The capabilities a new user namespace grants: the script gets none of them.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Reaps every process below that has ended; false once none is left.
bool reap_ended(pid_t script, std::optional<int>& script_status) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == script) script_status = status;
      continue;
    }
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

// The script's outcome, read as it comes so the script never waits on a full pipe.
struct Relay {
  int fd = -1;
  std::string data;

  void read_available() {
    char buf[65536];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, std::min(static_cast<std::size_t>(n), kRelayCap - std::min(kRelayCap, data.size())));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(fd);
      return;
    }
  }
};

// The memory the script's process reports when the script starts (text, in bytes).
struct Baseline {
  int fd = -1;
  std::string text;

  // The limit of the run once the whole report is in.
  std::optional<std::uint64_t> read_available() {
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0 && text.size() < 64) {
        text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      close_fd(fd);
      if (text.empty()) return std::nullopt;
      return memory_limit_above(std::strtoull(text.c_str(), nullptr, 10));
    }
  }
};

// The reaper's life: waits for the script (killing the run should it pass its memory
// budget), then ends everything below, relays the outcome and ends as the script did
// (in a namespace, by telling the host through `status_fd`, since the first process of
// a namespace cannot signal itself to death).
[[noreturn]] void reap(pid_t root, pid_t script, int outcome_in, int start_in, int outcome_fd, bool namespace_init,
                       int status_fd, script_run::ScriptLanguage language) {
  Relay relay{outcome_in, {}};
  Baseline baseline{start_in, {}};
  // Without it the reaper still reaps, at its ticks.
  const int script_fd = static_cast<int>(::syscall(SYS_pidfd_open, script, 0));
  std::optional<std::uint64_t> limit;
  // The run's memory is looked at once a tick from the script's start on: a sample right
  // at the start would find only the engine, and would hold up the end of a short run.
  Clock::time_point next_sample;
  bool out_of_memory = false;
  std::optional<int> script_status;
  while (!script_status) {
    pollfd fds[3];
    nfds_t n = 0;
    if (relay.fd >= 0) fds[n++] = pollfd{relay.fd, POLLIN, 0};
    if (baseline.fd >= 0) fds[n++] = pollfd{baseline.fd, POLLIN, 0};
    if (script_fd >= 0) fds[n++] = pollfd{script_fd, POLLIN, 0};
    const auto wait = limit ? std::chrono::ceil<std::chrono::milliseconds>(next_sample - Clock::now()).count() : kTickMs;
    (void)::poll(fds, n, static_cast<int>(std::clamp<long long>(wait, 0, kTickMs)));
    relay.read_available();
    if (baseline.fd >= 0) {
      limit = baseline.read_available();
      next_sample = Clock::now() + std::chrono::milliseconds(kTickMs);
    }
    reap_ended(script, script_status);
    if (script_status || !limit || Clock::now() < next_sample) continue;
    next_sample = Clock::now() + std::chrono::milliseconds(kTickMs);
    if (holds_more_than(root, *limit)) {
      out_of_memory = true;
      break;
    }
  }

  // The script has ended; so does everything it started. Below a subreaper or the first
  // process of a namespace, every process of the run is a child or has one above it, so
  // a reaper without children has nothing left to end (and no /proc to walk).
  const pid_t self = ::getpid();
  while (reap_ended(script, script_status)) {
    if (namespace_init) {
      ::kill(-1, SIGKILL);  // everyone in the namespace but us
    } else {
      script_run::process_tree::kill_descendants(self);
    }
    relay.read_available();
    (void)::poll(nullptr, 0, kEndPollMs);
  }
  relay.read_available();
  if (out_of_memory) {
    // In place of the "started" the script's process relayed: the run did not end as the
    // script would have, so its status says nothing, and the host ends with 0.
    relay.data = script_run::protocol::dump(Outcome::stopped(std::string(memory_limit_error(language))).to_json());
    script_status = W_EXITCODE(0, 0);
  }
  write_all(outcome_fd, relay.data);
  ::close(outcome_fd);
  if (status_fd >= 0) {
    const int status = script_status.value_or(W_EXITCODE(1, 0));
    write_all(status_fd, std::string_view(reinterpret_cast<const char*>(&status), sizeof status));
    ::_exit(0);
  }
  exit_as(script_status.value_or(W_EXITCODE(1, 0)));
}

// Starts the script's process below this one, the reaper; returns in the script's
// process only.
int start_script(int outcome_fd, script_run::ScriptLanguage language, bool namespace_init, bool drop_caps,
                 int status_fd) {
  Pipe outcome = make_pipe();
  Pipe start = make_pipe();
  if (outcome.read < 0 || start.read < 0) fail_step(outcome_fd, "cannot make a pipe");
  // The reaper reads both as data comes, never blocking while the script works.
  if (::fcntl(outcome.read, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(start.read, F_SETFL, O_NONBLOCK) != 0) {
    fail_step(outcome_fd, "cannot set up the reaper's pipes");
  }
  const auto root = proc_self();
  if (!root) fail_step(outcome_fd, "cannot find the reaper in /proc");
  const pid_t self = ::getpid();
  const pid_t script = ::fork();
  if (script < 0) fail_step(outcome_fd, "cannot start the script's process");
  if (script == 0) {
    // From here on a failure is reported through the reaper, like the script's outcome.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_step(outcome.write, "cannot tie the script to the reaper's life");
    if (::getppid() != self) ::_exit(70);
    close_fd(outcome.read);
    close_fd(start.read);
    ::close(outcome_fd);
    if (status_fd >= 0) ::close(status_fd);
    if (drop_caps && !drop_capabilities()) fail_step(outcome.write, "cannot drop the capabilities of the run's namespace");
    // The reaper reads this process's memory use; its core limit still holds.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) fail_step(outcome.write, "cannot let the reaper read the script's memory");
    g_language = language;
    g_start_fd = start.write;
    return outcome.write;
  }
  close_fd(outcome.write);
  close_fd(start.write);
  reap(*root, script, outcome.read, start.read, outcome_fd, namespace_init, status_fd, language);
}

}  // namespace

bool pid_namespace_wanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == script_run::protocol::kNoPidNamespaceFlag) return false;
  }
  return true;
}

int contain(int outcome_fd, script_run::ScriptLanguage language, bool pid_namespace) {
  const Namespace ns = pid_namespace ? enter_pid_namespace(outcome_fd) : Namespace::None;
  // The host and the reaper end by the script's signal when it died of one: no core of
  // theirs, whatever the core pattern (and no ptrace or /proc access for the script).
  // Only now: a process that cannot dump cannot write its own namespace's maps either.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) fail_step(outcome_fd, "cannot keep the host from dumping core");
  if (ns == Namespace::None) {
    // Orphans of the run come to us instead of to the system's first process.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_step(outcome_fd, "cannot become a child subreaper");
    return start_script(outcome_fd, language, false, false, -1);
  }

  Pipe status = make_pipe();
  Pipe alive = make_pipe();  // the host holds its writing end until it ends
  if (status.read < 0 || alive.read < 0) fail_step(outcome_fd, "cannot make a pipe");
  const pid_t reaper = ::fork();
  if (reaper < 0) fail_step(outcome_fd, "cannot start the run's namespace");
  if (reaper == 0) {
    // The first process of the namespace. Its parent lies outside it, so whether the
    // host still lives shows on the pipe, not in getppid().
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_step(outcome_fd, "cannot tie the reaper to the host's life");
    close_fd(alive.write);
    pollfd p{alive.read, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) ::_exit(70);
    close_fd(alive.read);
    close_fd(status.read);
    return start_script(outcome_fd, language, true, ns == Namespace::UserAndPid, status.write);
  }
  close_fd(status.write);
  close_fd(alive.read);
  ::close(outcome_fd);
  int reaper_status = 0;
  while (::waitpid(reaper, &reaper_status, 0) < 0 && errno == EINTR) {
  }
  int script_status = 0;
  const ssize_t n = ::read(status.read, &script_status, sizeof script_status);
  exit_as(n == static_cast<ssize_t>(sizeof script_status) ? script_status : reaper_status);
}

void script_starting(int outcome_fd) {
  apply_memory_limit(outcome_fd, g_language);
  if (g_start_fd < 0) return;
  // Once only, and closed before user code runs, so the script cannot report again.
  if (!write_all(g_start_fd, std::to_string(proportional_bytes("/proc/self")))) {
    fail_step(outcome_fd, "cannot tell the reaper the memory the engine holds");
  }
  close_fd(g_start_fd);
}

std::string_view memory_limit_error(script_run::ScriptLanguage language) {
  return language == script_run::ScriptLanguage::JavaScript
             ? "JavaScript execution error: RangeError: Out of memory (the run used more than its limit of 1 GiB)"
             : "MemoryError: the run used more memory than its limit of 1 GiB";
}

}  // namespace velkin::script_host
