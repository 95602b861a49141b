#include "script_run/host_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "script_test_support.hpp"
#include "utils/json/read.hpp"

namespace velkin::script_run {
namespace {

using testing::fake_host;
using velkin::testing::read_file;
using velkin::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The launcher's side against stand-in hosts that misbehave the ways a real one could.
class HostClient : public ::testing::Test {
 protected:
  // The file is called host.sh whatever the body, so a test with several bodies must finish with
  // one host before it makes the next. The cap applies to each output stream by itself and is 1
  // MiB unless a test needs a smaller one.
  ScriptHost host(std::string_view body, std::size_t cap = 1u << 20) {
    return ScriptHost(HostOptions{fake_host(dir_.path(), "host.sh", body), cap});
  }
  static HostCall call(std::uint64_t timeout = 10) {
    HostCall c;
    c.request.code = "print('hi')";
    c.request.timeout_seconds = timeout;
    return c;
  }
  // The result is pasted unquoted into shell bodies, so names passed here must need no quoting.
  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }

  // GoogleTest builds a new fixture for each test, so pid files and recorded requests are not
  // shared between tests.
  TempDir dir_;
};

constexpr std::string_view kFinished = R"(printf '{"status":"finished","success":true}')";
// Marks that the script has begun. With this record, an early end of the host counts as the result
// of the run; without any record it is an error.
constexpr std::string_view kStarted = R"(printf '{"status":"started"}')";
constexpr std::string_view kStopped = R"(printf '{"status":"stopped","error":"MemoryError: past the limit"}')";

TEST_F(HostClient, HandsOverTheRequestAndEnvironmentAndKeepsTheStreamsApart) {
  auto h = host("cat > " + path("request.json") + "\nprintf 'out:%s' \"$VELKIN_TEST_VALUE\" >&3\nprintf 'err' >&4\n" +
                std::string(kFinished));
  auto c = call();
  c.request.safety_checks = true;
  c.environment["VELKIN_TEST_VALUE"] = "v\"1";
  auto reply = h.call(c);
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->outcome);
  EXPECT_EQ(reply->outcome->status, protocol::Outcome::Status::Finished);
  EXPECT_TRUE(reply->outcome->success);
  EXPECT_EQ(reply->stdout_text, "out:v\"1");
  EXPECT_EQ(reply->stderr_text, "err");
  auto request = json::read_json(read_file(path("request.json")));
  ASSERT_TRUE(request);
  auto decoded = protocol::Request::from_json(*request);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->code, "print('hi')");
  EXPECT_EQ(decoded->timeout_seconds, 10u);
  EXPECT_TRUE(decoded->safety_checks);
}

TEST_F(HostClient, TheHostHoldsNoOtherDescriptorOfTheLaunchersAndReadsNothingMore) {
  // Deliberately without close-on-exec, and above the descriptors the host is given.
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // F_DUPFD takes the lowest free number from 20 up and leaves close-on-exec off in the copy, so a
  // plain exec would hand this descriptor to the host.
  const int leaked = ::fcntl(opened, F_DUPFD, 20);
  ::close(opened);
  ASSERT_GE(leaked, 20);
  // Each check prints a word only when it fails, so an empty stdout_text below means that the
  // leaked number and 5 were closed and 4 was open.
  auto h = host("cat > /dev/null\n[ -e /proc/self/fd/" + std::to_string(leaked) +
                " ] && printf leaked >&3\n[ -e /proc/self/fd/5 ] && printf five >&3\n[ -e /proc/self/fd/4 ] || printf no-four >&3\n" + std::string(kFinished));
  auto reply = h.call(call());
  ::close(leaked);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->stdout_text, "");
}

TEST_F(HostClient, CapsEachStreamWithAVisibleMarkAndLetsTheHostFinish) {
  // The launcher must go on reading after the first 1000 bytes: if it stopped, the pipe would
  // fill, tr would block and the finished record would never be written. The short stderr stays
  // without a mark, as it has a cap of its own.
  auto h = host("head -c 3000000 /dev/zero | tr '\\0' a >&3\nprintf 'short' >&4\n" + std::string(kFinished), 1000);
  auto reply = h.call(call());
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->outcome);
  EXPECT_EQ(reply->stdout_text, std::string(1000, 'a') + std::string(kTruncationMark));
  EXPECT_EQ(reply->stderr_text, "short");
}

TEST_F(HostClient, OutputIsWellFormedUtf8EvenWhereTheCapCutsASequence) {
  // "aaa" then é (C3 A9): a cap of 4 keeps only the first byte of é.
  auto cut = host("printf 'aaa\\303\\251' >&3\nprintf '\\377ok' >&4\n" + std::string(kFinished), 4);
  auto reply = cut.call(call());
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->stdout_text, "aaa" + std::string(kTruncationMark));
  // The byte FF can't occur in UTF-8 and becomes U+FFFD, three bytes long. The result is 5 bytes
  // under a cap of 4 and still has no mark, so the cap counts the 3 bytes that were read, not the
  // repaired text.
  EXPECT_EQ(reply->stderr_text, "\xEF\xBF\xBDok");
}

TEST_F(HostClient, AtTheDeadlineTheWholeProcessGroupIsKilled) {
  // The inner sleep is a grandchild of the host, and killing the host's own process alone would
  // leave it running.
  auto h = host("(sleep 60 & echo $! > " + path("grandchild") + "; wait) &\nsleep 60");
  testing::with_limits_until_reached({1, 5, 30}, [&](std::uint64_t limit) {
    // A pid left by an earlier round would otherwise be taken for this round's process.
    std::filesystem::remove(path("grandchild"));
    const auto start = Clock::now();
    auto reply = h.call(call(limit));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(reply && reply->timed_out);
    // Only a hang guard: the run ends at its limit, the rest is the kill and the drain.
    EXPECT_LT(took, std::chrono::seconds(limit + 7));
    const pid_t grandchild = testing::read_pid(path("grandchild"));
    if (grandchild <= 0) return false;
    EXPECT_TRUE(testing::eventually_gone(grandchild));
    return true;
  });
}

TEST_F(HostClient, AtTheDeadlineWhatLeftTheGroupOrSessionIsKilledToo) {
  // Below the host, out of its group: a session of its own, and a group of its own
  // whose parent left the host's session too.
  auto h = host("setsid sleep 60 & echo $! > " + path("session") +
                "\n(setsid sh -c 'sleep 60 & echo $! > " + path("group") + "; wait') &\nsleep 60");
  testing::with_limits_until_reached({2, 10, 30}, [&](std::uint64_t limit) {
    for (const char* name : {"session", "group"}) std::filesystem::remove(path(name));
    auto reply = h.call(call(limit));
    EXPECT_TRUE(reply && reply->timed_out);
    const pid_t session = testing::read_pid(path("session"));
    const pid_t group = testing::read_pid(path("group"));
    for (const pid_t pid : {session, group}) {
      if (pid > 0) EXPECT_TRUE(testing::eventually_gone(pid)) << pid;
    }
    // Both processes must have been started for the round to count, though any pid that was
    // recorded has already been checked.
    return session > 0 && group > 0;
  });
}

TEST_F(HostClient, WritersThatKeepThePipeFullStillMeetTheDeadline) {
  // Each writer stops by itself well after the bound, so a reader that never looks at
  // the deadline while data comes shows as a slow run, not a hang.
  auto h = host("for i in 1 2 3 4 5 6 7 8; do timeout 40 cat /dev/zero >&3 & done\nwait");
  const auto start = Clock::now();
  auto reply = h.call(call(2));
  ASSERT_TRUE(reply) << reply.error().to_string();
  // No record was written at all, yet this is a reply and not an error: for a request with the
  // default action, passing the limit is enough.
  EXPECT_TRUE(reply->timed_out);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_F(HostClient, WhatTheHostLeftRunningDiesWithItAndCannotHoldTheReplyBack) {
  // The sleeper inherits the write ends of both streams, so end of file would come only after 60
  // seconds unless the launcher kills what outlives the host. The request's limit is 60 seconds
  // too, so the deadline can't be what ends the wait within 10.
  auto h = host("sleep 60 >&3 2>&4 &\necho $! > " + path("child") + "\n" + std::string(kFinished));
  const auto start = Clock::now();
  auto reply = h.call(call(60));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(testing::eventually_gone(testing::read_pid(path("child"))));
}

TEST_F(HostClient, ADeathBySignalBeforeTheScriptIsAnExecutionError) {
  auto h = host("kill -SEGV $$");
  auto reply = h.call(call());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ScriptRunError::Kind::ExecutionError);
  EXPECT_EQ(reply.error().to_string(),
            "Script execution error: Task join error: the script host was killed by signal 11 (Segmentation fault)");
}

// Past its limit the run stops as it stands: the host is held before anything below it
// dies, so it cannot see a child die and write after the deadline. Many children below
// the host's own widen the window in which a host that still ran would write.
TEST_F(HostClient, PastItsLimitTheHostWritesNothingMore) {
  auto h = host(std::string(kStarted) + "\nprintf before >&3\nsh -c 'for i in $(seq 60); do sleep 60 & done; sleep 60'" +
                "\nprintf after >&3\nprintf after >&4");
  // The order of the kills is a race, so one good round would show little.
  for (int round = 0; round < 3; ++round) {
    testing::with_limits_until_reached({1, 5, 30}, [&](std::uint64_t limit) {
      auto reply = h.call(call(limit));
      EXPECT_TRUE(reply && reply->timed_out);
      // Empty output means that the host had not reached its first printf when the limit struck.
      // The exact comparison after this would catch "beforeafter".
      if (!reply || reply->stdout_text.empty()) return false;
      EXPECT_EQ(reply->stdout_text, "before") << "round " << round;
      EXPECT_EQ(reply->stderr_text, "") << "round " << round;
      return true;
    });
  }
}

// A run that passes its limit, or dies, keeps what the script wrote; other work that
// passes its limit is a time-out error.
TEST_F(HostClient, ARunThatTimesOutOrDiesKeepsItsOutput) {
  const std::string partial = std::string(kStarted) + "\nprintf out >&3\nprintf err >&4\n";
  auto sleeper = host(partial + "sleep 60");
  testing::with_limits_until_reached({1, 5, 30}, [&](std::uint64_t limit) {
    auto reply = sleeper.call(call(limit));
    EXPECT_TRUE(reply && reply->timed_out);
    if (!reply || reply->stderr_text.empty()) return false;
    EXPECT_EQ(reply->stdout_text, "out");
    EXPECT_EQ(reply->stderr_text, "err");
    return true;
  });

  // The same signal as in the test of a death before the script, but after the started record: now
  // it is a reply that carries the signal, not an error.
  auto reply = host(partial + "kill -SEGV $$").call(call());
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_FALSE(reply->timed_out);
  EXPECT_EQ(reply->signal, SIGSEGV);
  EXPECT_EQ(reply->stdout_text, "out");
  EXPECT_EQ(reply->stderr_text, "err");

  auto check = call(1);
  check.request.action = protocol::Action::Check;
  auto refused = host(partial + "sleep 60").call(check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Execution timeout after 1 seconds");
}

// Exit status 3 without any record is an error, but after the started record it is passed on in
// the reply. The status stays Started, since no other record came.
TEST_F(HostClient, OnceTheScriptStartedHowTheHostEndsIsTheOutcome) {
  auto h = host(std::string(kStarted) + "\nprintf partial >&3\nexit 3");
  auto reply = h.call(call());
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->outcome);
  EXPECT_EQ(reply->outcome->status, protocol::Outcome::Status::Started);
  EXPECT_EQ(reply->exit_status, 3);
  EXPECT_EQ(reply->stdout_text, "partial");
}

// A run its reaper stopped at the memory limit is a record of its own, and keeps its output.
TEST_F(HostClient, ARunStoppedByItsReaperKeepsItsOutputAndTheReason) {
  // The stopped record stands alone, with no started record before it, and the shell ends with
  // printf's status 0, which agrees with it.
  auto h = host("printf out >&3\nprintf err >&4\n" + std::string(kStopped));
  auto reply = h.call(call());
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->outcome);
  EXPECT_EQ(reply->outcome->status, protocol::Outcome::Status::Stopped);
  EXPECT_EQ(reply->outcome->error, "MemoryError: past the limit");
  EXPECT_EQ(reply->stdout_text, "out");
  EXPECT_EQ(reply->stderr_text, "err");
}

// The host writes one record and ends as it says; a record that does not fit how the
// process ended is not the host's.
TEST_F(HostClient, ARecordThatDisagreesWithTheEndOfTheHostIsUnreadable) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The fourth case ends normally but writes two records back to back, which is not one JSON
  // value; a host therefore can't send started and later finished. In the last, output on
  // descriptor 3 does not make up for the lacking record.
  const std::vector<Case> cases = {
      {std::string(kFinished) + "\nexit 1", "the script host sent an unreadable outcome: it does not agree with its exit status 1"},
      {std::string(kStopped) + "\nexit 1", "the script host sent an unreadable outcome: it does not agree with its exit status 1"},
      {R"(printf '{"status":"refused","items":["x"]}')" "\nkill -KILL $$",
       "the script host sent an unreadable outcome: it does not agree with its death by signal 9 (Killed)"},
      {std::string(kStarted) + "\n" + std::string(kFinished), "the script host sent an unreadable outcome: not valid JSON"},
      {"printf partial >&3\nexit 3", "the script host exited with status 3 without an outcome"},
  };
  for (const auto& c : cases) {
    auto reply = host(c.body).call(call());
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error().kind(), ScriptRunError::Kind::ExecutionError) << c.body;
    // text() leaves out the "Script execution error: " that to_string() puts in front. Only the
    // start is compared, so further detail may follow the message.
    EXPECT_TRUE(reply.error().text().starts_with("Task join error: " + c.message)) << reply.error().text();
  }
}

TEST_F(HostClient, OutcomesThatDoNotReadAreExecutionErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The printf cases end with status 0, so it is the record's content that is rejected and not its
  // disagreement with the exit. A lacking `success` is reported like one of the wrong type, and
  // 100 brackets go well past the 8 levels allowed. The "failed" record is well formed, and its
  // own error text is passed on.
  const std::vector<Case> cases = {
      {"printf 'not json'", "the script host sent an unreadable outcome: not valid JSON"},
      {"printf '" + std::string(100, '[') + std::string(100, ']') + "'",
       "the script host sent an unreadable outcome: JSON nested deeper than 8 levels"},
      {R"(printf '{"status":"finished"}')", "the script host sent an unreadable outcome: the outcome's `success` is not a boolean"},
      {R"(printf '{"status":"bogus"}')", "the script host sent an unreadable outcome: the outcome has no known `status`"},
      {R"(printf '{"status":"modules","items":[1]}')",
       "the script host sent an unreadable outcome: `items` holds a value that is not a text"},
      {R"(printf '{"status":"failed","error":"boom"}')", "the script host failed: boom"},
      {"head -c 30000000 /dev/zero | tr '\\0' ' '", "the script host sent an unreadable outcome: the outcome is too large"},
  };
  for (const auto& c : cases) {
    auto reply = host(c.body).call(call());
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error().kind(), ScriptRunError::Kind::ExecutionError) << c.body;
    EXPECT_TRUE(reply.error().text().starts_with("Task join error: " + c.message)) << reply.error().text();
  }
}

TEST_F(HostClient, AHostThatCannotBeStartedIsAnIoError) {
  // Nothing is created under this name, so starting it fails with the system's own error. That is
  // kept apart from ExecutionError, which the tests above expect of hosts that did start.
  ScriptHost missing(HostOptions{dir_.path() / "no-such-host"});
  auto reply = missing.call(call());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ScriptRunError::Kind::IoError);
  EXPECT_EQ(reply.error().to_string(), "IO error: No such file or directory");
}

TEST_F(HostClient, TheDefaultHostLiesBesideTheRunningExecutable) {
  EXPECT_EQ(ScriptHost::default_executable().filename(), "velkin-script-host");
  // Only paths are compared and no host is started, so the executable need not exist for this
  // test.
  EXPECT_EQ(ScriptHost().executable(), ScriptHost::default_executable());
}

}  // namespace
}  // namespace velkin::script_run
