#pragma once
// The script host's own process: the check that the launcher still lives, the
// descriptors it works with, the request it reads, the outcome it writes and the
// resource limits it runs the script under.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "script_run/protocol.hpp"

namespace velkin::script_host {

using script_run::protocol::Outcome;
using script_run::protocol::Request;

// Ends the run before any user code ran: a "failed" outcome on `outcome_fd`, then exit
// status 0. Every step below (and in contain.hpp) that confines the run fails it so, with
// `fail_step`, which names the step and the error in errno ("cannot ...: <error>").
[[noreturn]] void fail_run(int outcome_fd, const std::string& why);
[[noreturn]] void fail_step(int outcome_fd, std::string_view step);

// The first number after `key` in a /proc file, or nullopt.
std::optional<std::uint64_t> proc_number(const char* path, std::string_view key);

// Dies with the launcher: SIGKILL when the parent ends, and an exit right away when it
// ended before that was armed. `argv` may name the parent with --parent-pid.
void follow_parent(int argc, char** argv);

// Moves the outcome channel (fd 1) out of the script's way, onto a close-on-exec
// descriptor it returns, and gives the script the launcher's fds 3 and 4 as its fds 1
// and 2. Without fds 3 and 4 (run by hand) the script shares fds 1 and 2.
int take_outcome_channel();

// Reads the request from fd 0 to its end, then puts /dev/null there.
tl::expected<Request, std::string> read_request();

void write_outcome(int fd, const Outcome& outcome);

// No core file from this process or any it starts: the host and the run's reaper end as
// the script did, by its signal too (contain.cpp), and so would leave one of theirs.
void forbid_core_files(int outcome_fd);

// A bounded number of open files and size of written files, and a CPU time limit that
// work on every CPU within the wall-clock limit (which the launcher enforces) cannot
// reach.
void apply_base_limits(int outcome_fd, std::uint64_t timeout_seconds);

// What a script may use beyond what the engine holds when the script starts.
inline constexpr std::uint64_t kMemoryBudgetBytes = std::uint64_t{1} << 30;

// The most a run may hold once `baseline` bytes are counted as the engine's: the budget
// beyond them, saturating rather than wrapping.
inline std::uint64_t memory_limit_above(std::uint64_t baseline) {
  return baseline > UINT64_MAX - kMemoryBudgetBytes ? UINT64_MAX : baseline + kMemoryBudgetBytes;
}

// Writes all of `data` to `fd`, retrying interrupted writes; false on an error (the
// reader then sees a short record).
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Caps the memory the process may add from here on: set once the engine is up, right
// before the script runs, so the engine's own start is not counted. Python gets an
// address-space limit, which counts every mapping (shared ones too); JavaScriptCore
// reserves far more address space than it uses, so it gets a data limit, and the run's
// reaper bounds what it really uses (contain.hpp).
void apply_memory_limit(int outcome_fd, script_run::ScriptLanguage language);

// The folder of the host executable.
std::string executable_dir();

}  // namespace velkin::script_host
