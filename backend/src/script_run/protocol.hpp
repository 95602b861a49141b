#pragma once
// What the launcher and its script host say to each other, one run per host process.
//
// The launcher starts `velkin-script-host --parent-pid <pid> [--no-pid-namespace]` with
//   fd 0  the request, one JSON object (read to its end, then replaced by /dev/null),
//   fd 1  the outcome, one JSON object, the only thing ever written there,
//   fd 3  the script's standard output, fd 4 its error output (the host moves them to
//         fds 1 and 2 before the engine starts, so the script writes nowhere else).
// The host holds no other descriptor of the launcher's.
//
// Request:  {"action": "run" | "check" | "modules", "language": "python" | "javascript",
//            "code": text, "timeoutSeconds": n (0: none), "safetyChecks": bool}
// Outcome:  {"status": "started"}                          the script's code runs next
//           {"status": "finished", "success": bool, "error": text (when !success)}
//           {"status": "refused", "items": [reason...]}    safety checks flagged the code
//           {"status": "checked", "items": [issue...]}     syntax check
//           {"status": "modules", "items": [name...]}      module list
//           {"status": "failed", "error": text}            the host could not do the work
//           {"status": "stopped", "error": text}           the run's reaper ended the run at
//                                                          its memory limit; `error` says so
//
// A run writes "started" and closes the channel right before the script's code runs, so
// nothing the script does can write it; the run's end is then told by how the process
// ends, as a script's own interpreter would end it: the exit status (0 for success), the
// error text on the script's stderr. The one exception is a run whose processes pass the
// memory limit: the run's reaper, a process the script's code never runs in, kills them
// all and writes "stopped" in place of the "started" it relayed. That and every other
// outcome (which comes from work that ran no user code) are followed by exit status 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "script_run/types.hpp"
#include "utils/json/value.hpp"

namespace velkin::script_run::protocol {

inline constexpr const char* kHostExecutable = "velkin-script-host";
// The JavaScript engine: a module the host loads only for JavaScript work, so Python
// runs do not pay for loading JavaScriptCore.
inline constexpr const char* kJavaScriptModule = "velkin-script-host-js.so";
inline constexpr const char* kParentPidFlag = "--parent-pid";
// Never a PID namespace, only the host as child subreaper (the path where the kernel
// allows no namespace), so that it can be tried everywhere.
inline constexpr const char* kNoPidNamespaceFlag = "--no-pid-namespace";
inline constexpr int kScriptStdoutFd = 3;
inline constexpr int kScriptStderrFd = 4;

// The most a request may hold.
inline constexpr std::size_t kMaxRequestBytes = 64u << 20;

// A script can make an error text or a list of findings as long as it likes; the host
// keeps each outcome's texts to this many bytes together, so the outcome always fits
// what the launcher reads.
inline constexpr std::size_t kMaxReportBytes = 1u << 20;
inline constexpr std::string_view kTruncationMark = "\n[output truncated]";

enum class Action : std::uint8_t { Run, Check, Modules };

struct Request {
  Action action = Action::Run;
  ScriptLanguage language = ScriptLanguage::Python;
  std::string code;
  std::uint64_t timeout_seconds = 0;
  bool safety_checks = false;

  json::Json to_json() const;
  static tl::expected<Request, std::string> from_json(const json::Json& j);
};

struct Outcome {
  enum class Status : std::uint8_t { Started, Finished, Refused, Checked, Modules, Failed, Stopped };
  Status status = Status::Failed;
  bool success = false;
  std::optional<std::string> error;
  std::vector<std::string> items;
  // Inside the host only, never written: how the process ends once the script's code
  // has run (`exited`).
  int exit_status = 0;

  static Outcome started();
  // These keep the texts to kMaxReportBytes (clip_report).
  static Outcome finished(bool success, std::optional<std::string> error = std::nullopt);
  static Outcome list(Status status, std::vector<std::string> items);
  static Outcome failed(std::string error);
  // A run ended by its reaper; `reason` is the limit's text.
  static Outcome stopped(std::string reason);
  // The end of a run whose code ran: the engine has written any error text to stderr.
  static Outcome exited(int status);

  json::Json to_json() const;
  static tl::expected<Outcome, std::string> from_json(const json::Json& j);
};

// `text` cut to kMaxReportBytes at a character boundary, then kTruncationMark.
std::string clip_report(std::string text);
// The leading items that fit kMaxReportBytes together (a longer first one clipped), the
// last kept one marked with kTruncationMark when any were left out.
std::vector<std::string> clip_report(std::vector<std::string> items);

// JSON text of a value whose strings may hold ill-formed UTF-8 (replaced, never thrown).
std::string dump(const json::Json& j);

}  // namespace velkin::script_run::protocol
