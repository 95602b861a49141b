#pragma once
// The processes below one process, found by their parent links in /proc, and the way to
// end them all. Used by the launcher on a script host it gives up on, and by the host on
// what its script started.
//
// A process that leaves its session or group keeps its parent link; one whose parent
// died is linked to the nearest child subreaper above it. So below a subreaper (or the
// first process of a PID namespace) the links reach every process started under it.
//
// Process ids are those of the mounted /proc, which must be the caller's own PID
// namespace for `kill_descendants`. Linux only; blocking; thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace velkin::script_run::process_tree {

// The processes whose chain of parents leads to `root` right now, `root` left out.
std::vector<pid_t> descendants(pid_t root);

// Stops every process below `root` (looking again until no new one shows, so none can
// start another behind the walk), then kills them all with SIGKILL. `root` itself is
// neither stopped nor killed. Returns the number of processes killed.
//
// A process is signalled through a descriptor opened while its parent link to the tree
// was checked, so an id given anew to a process outside the tree is never signalled.
// Where the kernel gives no descriptor, or refuses signals through one, its id is used
// while the process has not ended.
std::size_t kill_descendants(pid_t root);

}  // namespace velkin::script_run::process_tree
