/*
 * Exercises events, commands, main-thread work and exit codes through the headless app. An emitted
 * event takes two paths: native listeners run at once on the emitting thread, and pages receive it
 * later on the main thread. Tests must therefore wait before they look at page events, but can
 * check listener effects as soon as emit returns. Command replies are awaited with
 * invoke_and_wait, and flush_main waits for queued main-thread work.
 */
#include "framework/app_handle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "framework/headless/headless_app.hpp"

namespace velkin::framework {
namespace {

using namespace std::chrono_literals;

TEST(AppHandle, ListenersRunOnTheEmittingThreadBeforeEmitReturns) {
  HeadlessApp app;
  std::vector<std::string> seen;
  std::thread::id listener_thread;
  app.listen("settings-advanced-changed", [&](const Json& p) {
    listener_thread = std::this_thread::get_id();
    seen.push_back("first:" + p.dump());
  });
  app.listen("settings-advanced-changed", [&](const Json&) { seen.push_back("second"); });
  app.listen("other", [&](const Json&) { seen.push_back("other"); });

  app.emit("settings-advanced-changed", Json{{"debugMode", true}});
  // The vector shows three things at once: registration order is kept, the payload arrives, and
  // the listener of "other" stays silent.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:{\"debugMode\":true}", "second"}));
  EXPECT_EQ(listener_thread, std::this_thread::get_id());

  // Pages get it later, on the main thread.
  ASSERT_TRUE(app.wait_for_page_event("settings-advanced-changed", 1, 5s));
  const auto events = app.page_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (Json{{"debugMode", true}}));
}

TEST(AppHandle, AFailingListenerDoesNotStopTheOthers) {
  HeadlessApp app;
  int after = 0;
  // Registered first on purpose, so its exception is thrown before the second listener has had its
  // turn.
  app.listen("e", [](const Json&) { throw std::runtime_error("listener broke"); });
  app.listen("e", [&](const Json&) { ++after; });
  app.emit("e", nullptr);
  EXPECT_EQ(after, 1);
}

TEST(AppHandle, UnlistenAndListenFromInsideAListener) {
  HeadlessApp app;
  int calls = 0;
  ListenerId self = 0;
  // The id is known only after listen returns, so the lambda captures self by reference and reads
  // it when the event fires. It also changes the listener set while emit is going through it.
  self = app.listen("e", [&](const Json&) {
    ++calls;
    app.unlisten(self);
    app.listen("late", [](const Json&) {});
  });
  app.emit("e", nullptr);
  // Without a working unlisten this second event would raise the count to 2.
  app.emit("e", nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(AppHandle, UnknownCommandsAreRejectedAsNotFound) {
  HeadlessApp app;
  auto reply = app.invoke_and_wait("main", "nothing_here", Json::object());
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error(), "Command nothing_here not found");

  // A page's 10 MB name is not echoed whole.
  reply = app.invoke_and_wait("main", std::string(10u << 20, 'x'), Json::object());
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->has_value());
  // 10u << 20 is 10485760. The first 300 characters are kept, followed by the full size.
  EXPECT_EQ(reply->error(), "Command " + std::string(300, 'x') + "\u2026 (10485760 bytes) not found");
}

TEST(AppHandle, RunOnMainRunsOnTheMainThreadInOrder) {
  HeadlessApp app;
  std::vector<int> order;
  bool on_main = false;
  for (int i = 0; i < 5; ++i) app.run_on_main([&, i] { order.push_back(i); });
  app.run_on_main([&] { on_main = app.on_main_thread(); });
  // Waits for the queued tasks. Without it the checks below would read order and on_main while the
  // main thread may still be writing them.
  app.flush_main();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(on_main);
  EXPECT_FALSE(app.on_main_thread());
}

// As in the GTK layer: a page sees what a command emitted before the command's reply,
// whichever thread replies.
TEST(HeadlessApp, APageSeesTheEventsACommandEmittedBeforeItsReply) {
  HeadlessApp app;
  // Slow pages give a worker's reply time to overtake the queued deliveries.
  app.set_page_event_observer([](const std::string&, const Json&) { std::this_thread::sleep_for(20ms); });
  std::vector<std::thread> workers;
  app.set_invoke_handler([&](InvokeCall& call) {
    // The thread can outlive the handler's call, so it takes its own copy of respond instead of a
    // reference to call.
    workers.emplace_back([&app, respond = call.respond] {
      for (int i = 0; i < 7; ++i) app.emit("section-" + std::to_string(i), Json(i));
      respond(Json("done"));
    });
    return true;
  });
  std::vector<std::size_t> seen_at_reply;
  for (int round = 0; round < 3; ++round) {
    // Starts each round from zero; otherwise the counts would grow to 7, 14 and 21.
    app.clear_page_events();
    auto reply = app.invoke_and_wait("main", "settings_get", Json::object());
    ASSERT_TRUE(reply && reply->has_value());
    // Read straight after the reply. With seven deliveries of 20 ms each, a reply that overtook
    // them would leave fewer than 7 here.
    seen_at_reply.push_back(app.page_events().size());
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(seen_at_reply, (std::vector<std::size_t>{7, 7, 7}));
}

TEST(AppHandle, ExitKeepsTheFirstCode) {
  HeadlessApp app;
  EXPECT_FALSE(app.exit_code());
  app.exit(0);
  app.exit(101);
  // Zero counts as a set code, so the later 101 must not replace it.
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace
}  // namespace velkin::framework
