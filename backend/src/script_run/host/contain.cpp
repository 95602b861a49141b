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

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "script_run/process_tree.hpp"
#include "script_run/protocol.hpp"

namespace velkin::script_host {

namespace {

using script_run::protocol::Outcome;

// How often the reaper looks for orphans handed to it while the script works.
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

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool write_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

[[noreturn]] void fail_run(int outcome_fd, const std::string& why) {
  write_all(outcome_fd, script_run::protocol::dump(Outcome::failed(why).to_json()));
  ::_exit(0);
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
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    fail_run(outcome_fd, std::string("cannot map the user into the run's namespace: ") + std::strerror(errno));
  }
  return Namespace::UserAndPid;
}

// The capabilities a new user namespace grants: the script gets none of them.
void drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  (void)::syscall(SYS_capset, &header, data);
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

// The reaper's life: waits for the script, then ends everything below, relays the
// outcome and ends as the script did (in a namespace, by telling the host through
// `status_fd`, since the first process of a namespace cannot signal itself to death).
[[noreturn]] void reap(pid_t script, int outcome_in, int outcome_fd, bool namespace_init, int status_fd) {
  Relay relay{outcome_in, {}};
  ::fcntl(outcome_in, F_SETFL, O_NONBLOCK);
  const int script_fd = static_cast<int>(::syscall(SYS_pidfd_open, script, 0));
  std::optional<int> script_status;
  while (!script_status) {
    pollfd fds[2];
    nfds_t n = 0;
    if (relay.fd >= 0) fds[n++] = pollfd{relay.fd, POLLIN, 0};
    if (script_fd >= 0) fds[n++] = pollfd{script_fd, POLLIN, 0};
    (void)::poll(fds, n, kTickMs);
    relay.read_available();
    reap_ended(script, script_status);
  }

  // The script has ended; so does everything it started.
  const pid_t self = ::getpid();
  for (;;) {
    if (namespace_init) {
      ::kill(-1, SIGKILL);  // everyone in the namespace but us
    } else {
      script_run::process_tree::kill_descendants(self);
    }
    if (!reap_ended(script, script_status)) break;
    relay.read_available();
    (void)::poll(nullptr, 0, kEndPollMs);
  }
  relay.read_available();
  write_all(outcome_fd, relay.data);
  ::close(outcome_fd);
  if (status_fd >= 0) {
    const int status = *script_status;
    write_all(status_fd, std::string_view(reinterpret_cast<const char*>(&status), sizeof status));
    ::_exit(0);
  }
  exit_as(*script_status);
}

// Starts the script's process below this one, the reaper; returns in the script's
// process only.
int start_script(int outcome_fd, bool namespace_init, bool drop_caps, int status_fd) {
  Pipe outcome = make_pipe();
  if (outcome.read < 0) fail_run(outcome_fd, std::string("cannot make a pipe: ") + std::strerror(errno));
  const pid_t self = ::getpid();
  const pid_t script = ::fork();
  if (script < 0) fail_run(outcome_fd, std::string("cannot start the script's process: ") + std::strerror(errno));
  if (script == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(70);
    close_fd(outcome.read);
    ::close(outcome_fd);
    if (status_fd >= 0) ::close(status_fd);
    if (drop_caps) drop_capabilities();
    return outcome.write;
  }
  close_fd(outcome.write);
  reap(script, outcome.read, outcome_fd, namespace_init, status_fd);
}

}  // namespace

bool pid_namespace_wanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == script_run::protocol::kNoPidNamespaceFlag) return false;
  }
  return true;
}

int contain(int outcome_fd, bool pid_namespace) {
  const Namespace ns = pid_namespace ? enter_pid_namespace(outcome_fd) : Namespace::None;
  if (ns == Namespace::None) {
    // Orphans of the run come to us instead of to the system's first process.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      fail_run(outcome_fd, std::string("cannot become a child subreaper: ") + std::strerror(errno));
    }
    return start_script(outcome_fd, false, false, -1);
  }

  Pipe status = make_pipe();
  Pipe alive = make_pipe();  // the host holds its writing end until it ends
  if (status.read < 0 || alive.read < 0) fail_run(outcome_fd, std::string("cannot make a pipe: ") + std::strerror(errno));
  const pid_t reaper = ::fork();
  if (reaper < 0) fail_run(outcome_fd, std::string("cannot start the run's namespace: ") + std::strerror(errno));
  if (reaper == 0) {
    // The first process of the namespace. Its parent lies outside it, so whether the
    // host still lives shows on the pipe, not in getppid().
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    close_fd(alive.write);
    pollfd p{alive.read, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) ::_exit(70);
    close_fd(alive.read);
    close_fd(status.read);
    return start_script(outcome_fd, true, ns == Namespace::UserAndPid, status.write);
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

}  // namespace velkin::script_host
