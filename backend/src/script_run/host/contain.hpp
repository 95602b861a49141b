#pragma once
// Keeps every process a script starts inside its run, whatever session or group it moves
// to, ends them all when the script's process ends, and bounds the memory they hold.
//
// The script runs in a process of its own below a reaper of ours:
// - where the kernel allows it, the reaper is the first process of a new PID namespace
//   (as root a PID namespace alone, else inside a user namespace that maps only our own
//   user and group); when the first process of a namespace ends, the kernel kills every
//   other, and the host process the launcher started only waits for it;
// - else the host process is the reaper itself, a child subreaper (PR_SET_CHILD_SUBREAPER),
//   to which orphans of the run are handed, and it kills everything below it.
// The reaper samples the resident memory of every process of the run; once they hold
// more than kMemoryBudgetBytes beyond what the script's process held when the script
// started, it kills them all and reports the run stopped at its memory limit (a "stopped"
// record, then exit status 0). Else it relays the script's outcome to the launcher and ends
// with the script's own exit status. Should the launcher kill the host, the reaper and the
// script die with it (PR_SET_PDEATHSIG); what else runs is the launcher's to end
// (script_run/process_tree). The host and the reaper cannot dump core (they end by the
// script's signal when it died of one), and every process of the run has a core limit of
// one byte (process.hpp). A step of all this that fails fails the run before its code runs.

#include <string_view>

#include "script_run/types.hpp"

namespace velkin::script_host {

// False when `argv` holds --no-pid-namespace: the subreaper path alone.
bool pid_namespace_wanted(int argc, char** argv);

// Sets the run up and returns in the script's process only, with the descriptor to write
// the outcome to; the other processes supervise and exit. `outcome_fd` is the launcher's.
int contain(int outcome_fd, script_run::ScriptLanguage language, bool pid_namespace);

// In the script's process, right before user code runs: its own memory limit, and the
// memory it holds now, from which the reaper counts the budget. `outcome_fd` is where a
// failure of either is reported.
void script_starting(int outcome_fd);

// The error of a run whose processes held more memory than the budget, as the launcher
// shows it.
std::string_view memory_limit_error(script_run::ScriptLanguage language);

}  // namespace velkin::script_host
