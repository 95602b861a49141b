#include "script_run/process_tree.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "script_test_support.hpp"

namespace velkin::script_run {
namespace {

// A process of the test's own (the root) starts three sleepers (one in a session of its
// own, one with a child of its own), then ends everything below it; where the kernel (or a
// seccomp filter, as in some containers) refuses one way of signalling, another is taken.
TEST(ProcessTree, KillsEveryProcessBelowItsRootHoweverTheKernelLetsItSignal) {
  struct Case {
    std::string name;
    std::optional<testing::Refusal> refusal;
  };
  const std::vector<Case> cases = {
      {"through descriptors", std::nullopt},
      {"pidfd_send_signal unknown", testing::Refusal{.nr = SYS_pidfd_send_signal, .error = ENOSYS}},
      {"pidfd_send_signal not permitted", testing::Refusal{.nr = SYS_pidfd_send_signal, .error = EPERM}},
      {"pidfd_open unknown", testing::Refusal{.nr = SYS_pidfd_open, .error = ENOSYS}},
  };
  constexpr int kBelow = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2];
    int go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t root = ::fork();
    if (root == 0) {
      ::close(report[0]);
      ::close(go[1]);
      if (c.refusal && !testing::refuse(*c.refusal)) ::_exit(100);
      auto sleeper = [&](bool own_session) {
        if (own_session) ::setsid();
        const pid_t self = ::getpid();
        if (::write(report[1], &self, sizeof self) != sizeof self) ::_exit(126);
        ::execlp("sleep", "sleep", "60", nullptr);
        ::_exit(127);
      };
      for (int i = 0; i < 3; ++i) {
        if (::fork() != 0) continue;
        if (i == 2 && ::fork() == 0) sleeper(false);
        sleeper(i == 1);
      }
      ::close(report[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(101);
      // Left to the system to reap: waiting here would only wait out sleepers not killed.
      ::_exit(static_cast<int>(process_tree::kill_descendants(::getpid())));
    }
    ::close(report[1]);
    ::close(go[0]);
    std::vector<pid_t> below;
    pid_t pid = 0;
    while (below.size() < kBelow && ::read(report[0], &pid, sizeof pid) == sizeof pid) below.push_back(pid);
    ::close(report[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(root, &status, 0), root);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kBelow);
    ASSERT_EQ(below.size(), std::size_t{kBelow});
    for (const pid_t p : below) {
      EXPECT_TRUE(testing::eventually_gone(p, std::chrono::seconds(5))) << p;
      ::kill(p, SIGKILL);  // whatever a failing case left
    }
  }
}

}  // namespace
}  // namespace velkin::script_run
