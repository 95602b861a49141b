#include "script_run/host_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "script_run/process_tree.hpp"
#include "utils/json/read.hpp"
#include "utils/logging.hpp"
#include "utils/path_utils.hpp"
#include "utils/redact.hpp"
#include "utils/utf8.hpp"

extern char** environ;

namespace velkin::script_run {

namespace {

constexpr std::string_view kLogTarget = "velkin_lib::script_run::host";

using Clock = std::chrono::steady_clock;

// The outcome is a small record; anything near this size is not one.
constexpr std::size_t kOutcomeCap = 24u << 20;
// After the host has exited, how long stray holders of its pipes (a grandchild that
// left the process group) may keep us from reading to the end.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
// Polling step when the kernel has no process descriptors.
constexpr auto kReapPoll = std::chrono::milliseconds(20);
// Reads of one stream between two looks at the deadline: writers that keep the pipe
// full (a script's forked children) must not keep the loop from seeing it.
constexpr int kReadsPerRound = 16;
// Deadlines further away than this are no deadline at all.
constexpr std::uint64_t kLongestTimeout = 100ull * 365 * 24 * 3600;

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The child's descriptors 0 to 4 are placed by dup2 in order, so every source must lie
// above them or an earlier dup2 could overwrite a later source.
tl::expected<Fd, std::error_code> above_child_fds(Fd fd) {
  if (fd.get() >= 10) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return tl::unexpected(last_error());
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

tl::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(last_error());
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  auto r = above_child_fds(std::move(p.read));
  if (!r) return tl::unexpected(r.error());
  auto w = above_child_fds(std::move(p.write));
  if (!w) return tl::unexpected(w.error());
  if (::fcntl(r->get(), F_SETFL, O_NONBLOCK) != 0) return tl::unexpected(last_error());
  return Pipe{std::move(*r), std::move(*w)};
}

// The request as a sealed in-memory file: the host reads it whenever it likes, and a
// host that dies early can never block or signal the writer.
tl::expected<Fd, std::error_code> request_file(std::string_view text) {
  Fd fd(::memfd_create("velkin-script-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return tl::unexpected(last_error());
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return tl::unexpected(last_error());
  (void)::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return above_child_fds(std::move(fd));
}

// One of the host's output streams, kept up to a cap.
struct Capture {
  Capture() = default;
  Capture(Fd f, std::size_t c) : fd(std::move(f)), cap(c) {}

  Fd fd;
  std::size_t cap = 0;
  std::string data;
  bool truncated = false;

  // Reads what is there, up to kReadsPerRound reads; false at the end of the stream (or
  // on a read error).
  bool read_available() {
    std::array<char, 65536> buf;
    for (int reads = 0; reads < kReadsPerRound;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        ++reads;
        const std::size_t room = cap > data.size() ? cap - data.size() : 0;
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        data.append(buf.data(), take);
        if (take < static_cast<std::size_t>(n)) truncated = true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  // Well-formed UTF-8, with the mark when something was dropped.
  std::string text() const {
    std::string_view kept = data;
    if (truncated) kept = kept.substr(0, without_cut_sequence(kept));
    std::string out = utils::lossy_utf8(kept);
    if (truncated) out += kTruncationMark;
    return out;
  }

  // The length of `text` less a multi-byte sequence that the cap cut short at its end.
  static std::size_t without_cut_sequence(std::string_view text) {
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
      const auto c = static_cast<unsigned char>(text[text.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t at = text.size() - back;
      const bool lead = c >= 0xC0;
      return lead && utils::utf8_sequence_length(text, at) == 0 ? at : text.size();
    }
    return text.size();
  }
};

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (!extra.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Owns a started host until it is reaped; on any early exit it kills the host with every
// process below it and reaps it, so no run leaves a process behind.
//
// The host leads its own group, so its id names the group. The group is always killed
// before the host is reaped: until then the id stays taken (a zombie keeps it), so the
// signal can never reach a stranger that was given the id anew.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill();
  }

  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  // True once the host has ended (it is then reaped, and whatever it left in its group
  // killed); never waits.
  bool finished() {
    if (reaped_) return true;
    siginfo_t info{};
    for (;;) {
      const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
      if (r == 0) break;
      if (errno == EINTR) continue;
      return false;
    }
    if (info.si_pid != pid_) return false;
    reap();
    return true;
  }

  // Kills what runs below the host (in its group or not: a session of its own, or a
  // PID namespace whose first process is the host's child), then reaps the host.
  //
  // The host and its group are stopped first: a host that still ran while its children
  // died would see them go and write (a shell's "Killed", a reaper's record) after the
  // run's end, or start something new.
  void kill() {
    ::kill(-pid_, SIGSTOP);
    ::kill(pid_, SIGSTOP);
    process_tree::kill_descendants(pid_);
    reap();
  }

  // Kills the group (the host included) and reaps the host.
  void reap() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

struct RawRun {
  bool timed_out = false;
  int wait_status = 0;
  Capture outcome;
  Capture out;
  Capture err;
};

tl::expected<RawRun, std::error_code> run_host(const std::filesystem::path& executable, const HostCall& call,
                                               const HostOptions& options) {
  auto request = request_file(protocol::dump(call.request.to_json()));
  if (!request) return tl::unexpected(request.error());
  auto outcome_pipe = make_pipe();
  if (!outcome_pipe) return tl::unexpected(outcome_pipe.error());
  auto out_pipe = make_pipe();
  if (!out_pipe) return tl::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return tl::unexpected(err_pipe.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, request->get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outcome_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), protocol::kScriptStdoutFd);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), protocol::kScriptStderrFd);
  // Whatever another thread opened without close-on-exec stays ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, protocol::kScriptStderrFd + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals survive exec; the host starts with every signal at its default.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string exe = executable.string();
  const std::string parent = std::to_string(::getpid());
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(protocol::kParentPidFlag),
                             const_cast<char*>(parent.c_str())};
  if (!options.pid_namespace) argv.push_back(const_cast<char*>(protocol::kNoPidNamespaceFlag));
  argv.push_back(nullptr);
  auto env = child_environment(call.environment);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return tl::unexpected(std::error_code(spawned, std::system_category()));

  Child child(pid);
  request->reset();
  outcome_pipe->write.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();

  RawRun run;
  run.outcome = Capture{std::move(outcome_pipe->read), kOutcomeCap};
  run.out = Capture{std::move(out_pipe->read), options.output_cap};
  run.err = Capture{std::move(err_pipe->read), options.output_cap};
  std::array<Capture*, 3> streams = {&run.outcome, &run.out, &run.err};

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<Clock::time_point> deadline;
  if (call.request.timeout_seconds > 0) {
    deadline = Clock::now() + std::chrono::seconds(std::min(call.request.timeout_seconds, kLongestTimeout));
  }
  std::optional<Clock::time_point> drain_until;

  for (;;) {
    if (!child.reaped() && child.finished()) {
      // What the host started died with it; read what is left in the pipes.
      drain_until = Clock::now() + kDrainGrace;
    }
    const bool streams_open = std::any_of(streams.begin(), streams.end(), [](Capture* c) { return bool(c->fd); });
    if (child.reaped() && !streams_open) break;

    const auto now = Clock::now();
    if (!child.reaped() && deadline && now >= *deadline) {
      child.kill();
      run.timed_out = true;
      // What the run wrote just before the limit may still sit in the pipes.
      drain_until = now + kDrainGrace;
      continue;
    }
    if (drain_until && now >= *drain_until) break;

    std::optional<Clock::time_point> wake = child.reaped() ? drain_until : deadline;
    if (!child.reaped() && !pidfd) wake = wake ? std::min(*wake, now + kReapPoll) : now + kReapPoll;
    int timeout_ms = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    for (auto* c : streams) {
      if (c->fd) fds[n++] = pollfd{c->fd.get(), POLLIN, 0};
    }
    if (!child.reaped() && pidfd) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(fds.data(), n, timeout_ms);
    if (ready < 0 && errno != EINTR) return tl::unexpected(last_error());
    for (auto* c : streams) {
      if (c->fd && !c->read_available()) c->fd.reset();
    }
  }
  if (child.reaped()) run.wait_status = child.status();
  return run;
}

}  // namespace

std::string describe_signal(int sig) {
  const char* descr = ::sigdescr_np(sig);
  return descr != nullptr ? fmt::format("signal {} ({})", sig, descr) : fmt::format("signal {}", sig);
}

ScriptHost::ScriptHost(HostOptions options)
    : options_(std::move(options)),
      executable_(options_.executable.empty() ? default_executable() : options_.executable) {}

std::filesystem::path ScriptHost::default_executable() {
  auto dir = utils::executable_dir();
  return (dir ? *dir : std::filesystem::path(".")) / protocol::kHostExecutable;
}

tl::expected<HostReply, ScriptRunError> ScriptHost::call(const HostCall& call) const {
  auto run = run_host(executable_, call, options_);
  if (!run) {
    LOG_ERROR("Failed to start the script host {}: {}", executable_.string(), run.error().message());
    return tl::unexpected(ScriptRunError::io(run.error()));
  }
  HostReply reply;
  reply.stdout_text = run->out.text();
  reply.stderr_text = run->err.text();
  if (run->timed_out) {
    if (call.request.action != protocol::Action::Run) {
      return tl::unexpected(ScriptRunError::timeout(call.request.timeout_seconds));
    }
    reply.timed_out = true;
    return reply;
  }
  const int status = run->wait_status;
  const bool signaled = WIFSIGNALED(status);
  if (run->outcome.data.empty()) {
    if (signaled) {
      return tl::unexpected(ScriptRunError::execution("Task join error: the script host was killed by " +
                                                      describe_signal(WTERMSIG(status))));
    }
    return tl::unexpected(ScriptRunError::execution(
        fmt::format("Task join error: the script host exited with status {} without an outcome", WEXITSTATUS(status))));
  }
  auto unreadable = [](std::string why) {
    return tl::unexpected(ScriptRunError::execution("Task join error: the script host sent an unreadable outcome: " +
                                                    std::move(why)));
  };
  auto parsed = run->outcome.truncated
                    ? tl::expected<json::Json, json::ReadError>(tl::unexpected(json::ReadError{
                          json::ReadError::Kind::TooLarge, "the outcome is too large"}))
                    : json::read_json(run->outcome.data, {.max_bytes = kOutcomeCap, .max_depth = 8});
  if (!parsed) return unreadable(utils::clip_for_log(parsed.error().to_string()));
  auto outcome = protocol::Outcome::from_json(*parsed);
  if (!outcome) return unreadable(outcome.error());
  // Only a started script ends the host otherwise than with status 0.
  if (outcome->status != protocol::Outcome::Status::Started && (signaled || WEXITSTATUS(status) != 0)) {
    return unreadable(signaled ? "it does not agree with its death by " + describe_signal(WTERMSIG(status))
                               : fmt::format("it does not agree with its exit status {}", WEXITSTATUS(status)));
  }
  if (outcome->status == protocol::Outcome::Status::Failed) {
    return tl::unexpected(ScriptRunError::execution("Task join error: the script host failed: " +
                                                    outcome->error.value_or("")));
  }
  if (signaled) {
    reply.signal = WTERMSIG(status);
  } else {
    reply.exit_status = WEXITSTATUS(status);
  }
  reply.outcome = std::move(*outcome);
  return reply;
}

}  // namespace velkin::script_run
