/*
 * Starts programs with `posix_spawn` and collects their output and exit status from a coroutine.
 * Spawning prepares the descriptors and signal state the child will see, then returns an object
 * owning the pid, a pidfd where one could be opened, and the read end of the output pipe. Waiting
 * passes both descriptors on to asio streams, drains the pipe first and reaps the child last.
 */
#include "app_run/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace velkin::app_run {

namespace {

std::string system_error_text(int err) { return std::make_error_code(static_cast<std::errc>(err)).message(); }

// Returns -1 where the headers lack the call or the kernel refuses it, which sends `wait` to the
// blocking pool. It must run before the child is reaped, since afterwards the pid may belong to
// another process.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Reaps a child that has ended (or blocks until it does, where no pidfd watched it).
tl::expected<int, std::string> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    // An interrupting signal says nothing about the child, so only other errors end the loop.
    if (errno != EINTR) return tl::unexpected(system_error_text(errno));
  }
}

// Releases the spawn structures on every return path. The flags record which ones were
// initialised, because destroying an uninitialised one is undefined.
struct SpawnGuards {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnGuards() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

tl::expected<ChildProcess, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                            const SpawnOptions& options) {
  if (argv.empty()) return tl::unexpected(system_error_text(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of `argv`, which must stay unchanged until the spawn call
  // returns; the cast only satisfies its C signature.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnGuards g;
  if (int err = posix_spawn_file_actions_init(&g.actions); err != 0) return tl::unexpected(system_error_text(err));
  g.have_actions = true;
  if (int err = posix_spawnattr_init(&g.attr); err != 0) return tl::unexpected(system_error_text(err));
  g.have_attr = true;

  std::array<int, 2> pipe_fds{-1, -1};
  auto close_pipe = [&] {
    for (int& fd : pipe_fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  if (options.capture_stdout) {
    // Close-on-exec keeps a child started at the same moment by another thread from holding the
    // write end, which would delay the end of file in `wait`.
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return tl::unexpected(system_error_text(errno));
    // The duplicate made in the child does not carry close-on-exec, so standard output stays open
    // in the new program.
    posix_spawn_file_actions_adddup2(&g.actions, pipe_fds[1], STDOUT_FILENO);
  }
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&g.actions, options.working_dir->c_str());
  // File actions run in the order they were added, so the pipe is already on descriptor 1 when
  // everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&g.actions, 3);

  sigset_t none;
  sigemptyset(&none);
  // A blocked or ignored signal stays so across exec, hence the empty mask here and the reset of
  // SIGPIPE below.
  posix_spawnattr_setsigmask(&g.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&g.attr, &defaults);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // The error comes back as the return value, not through `errno`.
  if (int err = posix_spawn(&pid, args.front(), &g.actions, &g.attr, args.data(), environ); err != 0) {
    close_pipe();
    return tl::unexpected(system_error_text(err));
  }
  const int out = pipe_fds[0];
  // Our copy of the write end has to go, or reading would never reach the end of file.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  return ChildProcess(pid, open_pidfd(pid), out);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)) {}

// Closes descriptors only: the child is neither stopped nor reaped here.
ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

async::Task<tl::expected<ChildExit, std::string>> ChildProcess::wait(async::Executor blocking, std::size_t max_output) {
  namespace asio = boost::asio;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  ChildExit exit;

  if (stdout_fd_ >= 0) {
    // The stream now owns the descriptor, and the -1 left behind keeps the destructor from closing
    // it a second time. Output is drained before the wait because a child blocked on a full pipe
    // would never end.
    asio::posix::stream_descriptor out(ex, std::exchange(stdout_fd_, -1));
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), token);
      // With a cap of 100, 90 bytes held and 30 read, 10 are kept and the output is marked as cut.
      // Reading continues past the cap so that the child can finish writing.
      const std::size_t keep = std::min(n, max_output - std::min(max_output, exit.output.size()));
      exit.output.append(buffer.data(), keep);
      if (keep < n) exit.output_cut = true;
      if (ec) break;  // end of file, or the pipe failed: either way nothing more comes
    }
  }

  tl::expected<int, std::string> status;
  if (pidfd_ >= 0) {
    asio::posix::stream_descriptor ended(ex, std::exchange(pidfd_, -1));
    // A pidfd becomes readable when its process ends, so the reaping that follows does not block
    // the worker.
    auto [ec] = co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, token);
    if (!ec) {
      status = reap(pid_);
    } else {
      // Reaped all the same, so the child never stays a zombie.
      auto wait_for = [pid = pid_] { return reap(pid); };
      status = co_await async::run_blocking(blocking, wait_for);
    }
  } else {
    auto wait_for = [pid = pid_] { return reap(pid); };
    status = co_await async::run_blocking(blocking, wait_for);
  }
  if (!status) co_return tl::unexpected(std::move(status.error()));
  // A child ended by a signal leaves `code` empty, and the wait still succeeds.
  if (WIFEXITED(*status)) exit.code = WEXITSTATUS(*status);
  co_return exit;
}

}  // namespace velkin::app_run
