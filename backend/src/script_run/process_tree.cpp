#include "script_run/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace velkin::script_run::process_tree {

namespace {

// Looks at the tree this many times at most before killing what it holds; stopped
// processes start nothing, so a walk settles in a few.
constexpr int kMaxRounds = 200;

// The parent of `pid` from its stat line; nullopt when it is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const char* end_of_name = std::strrchr(buf, ')');
  if (end_of_name == nullptr) return std::nullopt;
  char state = 0;
  int parent = 0;
  if (std::sscanf(end_of_name + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// Every process below `root`, parents before their children.
std::vector<pid_t> walk(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      if (auto parent = parent_of(static_cast<pid_t>(pid))) children.emplace(*parent, static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return found;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) { return walk(root); }

std::size_t kill_descendants(pid_t root) {
  // Held processes, stopped, by id, with their descriptors (or -1).
  std::map<pid_t, int> held;
  // Through the descriptor, else by id: where there is no descriptor, or the kernel (or
  // a seccomp filter) refuses the call, as long as the process has not ended (its id may
  // be another's by then). True once delivered.
  auto signal = [](pid_t pid, int fd, int sig) {
    if (fd >= 0) {
      if (::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0) return true;
      if (errno == ESRCH || has_exited(fd)) return false;
    }
    return ::kill(pid, sig) == 0;
  };
  // The parent still is the process of that id: the root, or one held that has not
  // ended (an id is only given anew once its process is reaped).
  auto in_tree = [&](pid_t parent) {
    if (parent == root) return true;
    auto it = held.find(parent);
    return it != held.end() && (it->second < 0 || !has_exited(it->second));
  };

  for (int round = 0; round < kMaxRounds; ++round) {
    bool grew = false;
    for (const pid_t pid : walk(root)) {
      if (held.contains(pid)) continue;
      const int fd = open_pidfd(pid);
      // Without a descriptor (none in the kernel, or none left to open) the id is used.
      if (fd < 0 && errno == ESRCH) continue;
      // Asked again now that the descriptor pins the process down.
      const auto parent = parent_of(pid);
      if (!parent || !in_tree(*parent)) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      signal(pid, fd, SIGSTOP);
      held.emplace(pid, fd);
      grew = true;
    }
    if (!grew) break;
  }
  std::size_t killed = 0;
  for (const auto& [pid, fd] : held) {
    if (signal(pid, fd, SIGKILL)) ++killed;
    if (fd >= 0) ::close(fd);
  }
  return killed;
}

}  // namespace velkin::script_run::process_tree
