#pragma once
// Keeps every process a script starts inside its run, whatever session or group it moves
// to, and ends them all when the script's process ends.
//
// The script runs in a process of its own below a reaper of ours:
// - where the kernel allows it, the reaper is the first process of a new PID namespace
//   (as root a PID namespace alone, else inside a user namespace that maps only our own
//   user and group); when the first process of a namespace ends, the kernel kills every
//   other, and the host process the launcher started only waits for it;
// - else the host process is the reaper itself, a child subreaper (PR_SET_CHILD_SUBREAPER),
//   to which orphans of the run are handed, and it kills everything below it.
// The reaper relays the script's outcome to the launcher and ends with the script's own
// exit status. Should the launcher kill the host, the reaper and the script die with it
// (PR_SET_PDEATHSIG); what else runs is the launcher's to end (script_run/process_tree).

#include "script_run/types.hpp"

namespace velkin::script_host {

// False when `argv` holds --no-pid-namespace: the subreaper path alone.
bool pid_namespace_wanted(int argc, char** argv);

// Sets the run up and returns in the script's process only, with the descriptor to write
// the outcome to; the other processes supervise and exit. `outcome_fd` is the launcher's.
int contain(int outcome_fd, bool pid_namespace);

}  // namespace velkin::script_host
