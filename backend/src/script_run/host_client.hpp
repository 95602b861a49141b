#pragma once
// The launcher's side of the script host: starts one `velkin-script-host` process per
// run, hands it the request, collects the script's output and the outcome, and ends the
// process (and everything it started) at the deadline.
//
// Everything here blocks; call it on the blocking pool only. Nothing is shared between
// calls, so any number may run at once (the run queue decides how many do).
//
// The host dies with the thread that started it (PR_SET_PDEATHSIG follows the parent
// thread, not the process); blocking-pool threads live as long as the runtime, so in
// practice it dies with the launcher.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "script_run/error.hpp"
#include "script_run/protocol.hpp"

namespace velkin::script_run {

struct HostOptions {
  // The host executable; empty: `velkin-script-host` beside the running executable.
  std::filesystem::path executable;
  // The most kept of each of the script's two streams; the rest is read and dropped,
  // and the kept text ends with kTruncationMark.
  std::size_t output_cap = 4u << 20;
  // False: the host never puts a run in a PID namespace of its own, and contains it as
  // child subreaper alone, as it does where the kernel allows no namespace.
  bool pid_namespace = true;
};

using protocol::kTruncationMark;

// One host run. The request's `timeout_seconds` counts from the start of the process
// (0: no limit).
struct HostCall {
  protocol::Request request;
  // Added to the launcher's own environment for the host process.
  std::map<std::string, std::string> environment;
};

// What a host run left behind.
struct HostReply {
  // The host's record; absent only when `timed_out`. `Started` for a run whose script's
  // code ran: how the process ended then tells how the run did. Any other record (among
  // them `Stopped`, a run its reaper ended at the memory limit) agrees with an exit
  // status of 0.
  std::optional<protocol::Outcome> outcome;
  // A run past its limit: the process group was killed.
  bool timed_out = false;
  int exit_status = 0;
  // The signal that ended a started script's process (0: it exited).
  int signal = 0;
  std::string stdout_text;  // well-formed UTF-8, capped
  std::string stderr_text;
};

// "signal 11 (Segmentation fault)".
std::string describe_signal(int signal);

class ScriptHost {
 public:
  explicit ScriptHost(HostOptions options = {});

  const std::filesystem::path& executable() const { return executable_; }
  std::size_t output_cap() const { return options_.output_cap; }

  // Runs the host to its end. A run that passes its limit (the host is then killed with
  // every process below it), or whose started script's process dies by a signal, is a
  // reply that keeps what the script wrote. Errors: `IoError` when the host cannot be
  // started, `Timeout` (with the call's seconds) when other work passes its limit,
  // `ExecutionError` ("Task join error: ...") when the host died by a signal before a
  // script started, ended without a record, sent one that does not read or does not agree
  // with how the process ended, or reported that it could not do the work.
  tl::expected<HostReply, ScriptRunError> call(const HostCall& call) const;

  // `velkin-script-host` beside the running executable.
  static std::filesystem::path default_executable();

 private:
  HostOptions options_;
  std::filesystem::path executable_;
};

}  // namespace velkin::script_run
