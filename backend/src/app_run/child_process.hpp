#pragma once
// A child process started from an argument vector: no shell, no PATH search, no splitting.
//
// The child inherits the environment, standard input and standard error; standard output
// is inherited or connected to a pipe. It gets no other descriptor of ours (all from 3 up
// are closed in it), an empty signal mask and the default SIGPIPE action, whatever the
// launcher's threads use.
//
// Waiting does not occupy a thread: the end of the child is watched through a pidfd on
// the worker pool. Where the kernel refuses pidfds, the wait runs on the blocking pool.
// A child must be waited for exactly once (that reaps it); a ChildProcess destroyed unwaited
// leaves a zombie, which is why the launcher hands every child to a waiter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <tl/expected.hpp>

#include "async/runtime.hpp"

namespace velkin::app_run {

struct SpawnOptions {
  bool capture_stdout = false;
  std::optional<std::string> working_dir;
};

struct ChildExit {
  std::optional<int> code;  // absent when a signal ended the child
  std::string output;       // captured standard output, at most the cap given to wait
  bool output_cut = false;  // the child wrote more than the cap; the rest was read and dropped
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, taken as it stands) with argv. Fails with the system's text,
  // e.g. "No such file or directory", when the program cannot be started.
  static tl::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv,
                                                       const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Reads the captured output to its end (keeping at most `max_output` bytes), then waits
  // for the child to end and reaps it. Fails with the system's text when waiting fails.
  // `blocking` serves the wait where no pidfd is available. Call once.
  async::Task<tl::expected<ChildExit, std::string>> wait(async::Executor blocking, std::size_t max_output);

 private:
  ChildProcess(pid_t pid, int pidfd, int stdout_fd) : pid_(pid), pidfd_(pidfd), stdout_fd_(stdout_fd) {}

  pid_t pid_ = -1;
  int pidfd_ = -1;      // -1: none (refused by the kernel)
  int stdout_fd_ = -1;  // the read end of the output pipe, -1 when not captured
};

}  // namespace velkin::app_run
