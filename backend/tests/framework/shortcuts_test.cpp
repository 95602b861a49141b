/*
 * Checks how shortcut text is parsed and how registered keys reach their handlers. The parser
 * tests run tables of text through parse_shortcut and compare either the canonical form or the
 * exact error message. The fixture tests drive a headless app: the facility binds handlers and
 * registers keys, while the headless side plays the system, simulating key events and injected
 * failures. A handler and a registration are separate steps, and a key press is recorded only when
 * both are in place.
 */
#include "framework/shortcuts.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/headless/headless_app.hpp"

namespace velkin::framework {
namespace {

TEST(ParseShortcut, ReadsModifiersAndOneKeyInAnyCase) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // Different spellings of a modifier or key must meet in one canonical form, and modifier order
  // is fixed too: "ctrl+shift+space" comes back as "shift+ctrl+space".
  const std::vector<Case> cases = {
      {"cmd+`", "super+grave"},
      {"CMD+Backquote", "super+grave"},
      {"Command+grave", "super+grave"},
      {"super+`", "super+grave"},
      {"Meta+`", "super+grave"},
      {"ctrl+shift+space", "shift+ctrl+space"},
      {"Control+Alt+Delete", "ctrl+alt+Delete"},
      {"option+a", "alt+a"},
      {"Shift+F12", "shift+F12"},
      {"f1", "F1"},
      {"F24", "F24"},
      {"alt+7", "alt+7"},
      {"ctrl+-", "ctrl+minus"},
      {"ctrl+=", "ctrl+equal"},
      {"ctrl+\\", "ctrl+backslash"},
      {"ctrl+'", "ctrl+apostrophe"},
      {"ctrl+/", "ctrl+slash"},
      {"super+Enter", "super+Return"},
      {"super+esc", "super+Escape"},
      {"super+PageDown", "super+Page_Down"},
      {"super+ArrowLeft", "super+Left"},
      {"Z", "z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    // GoogleTest evaluates the streamed message only on failure, so error() is read only when
    // parsing gave no value.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
    EXPECT_EQ(parse_shortcut(parsed->to_string()), parsed) << c.text;  // the canonical text round-trips
  }
}

TEST(ParseShortcut, NamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The rows also pin which complaint is made: "a+ctrl" is reported for its order, not as a
  // missing key. Function keys stop at F24 and start at F1, and spaces are not trimmed, so " `" is
  // an unknown key.
  const std::vector<Case> cases = {
      {"", "the shortcut is empty"},
      {"cmd+", "the shortcut \"cmd+\" has an empty part"},
      {"+a", "the shortcut \"+a\" has an empty part"},
      {"ctrl++a", "the shortcut \"ctrl++a\" has an empty part"},
      {"ctrl+shift", "the shortcut \"ctrl+shift\" names no key"},
      {"a+b", "the shortcut \"a+b\" names more than one key"},
      {"a+ctrl", "the shortcut \"a+ctrl\" has a modifier after its key"},
      {"hyper+a", "unknown key or modifier \"hyper\" in the shortcut \"hyper+a\""},
      {"ctrl+F25", "unknown key or modifier \"F25\" in the shortcut \"ctrl+F25\""},
      {"ctrl+F0", "unknown key or modifier \"F0\" in the shortcut \"ctrl+F0\""},
      {"ctrl+ab", "unknown key or modifier \"ab\" in the shortcut \"ctrl+ab\""},
      {"cmd+ `", "unknown key or modifier \" `\" in the shortcut \"cmd+ `\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The facility's bookkeeping, through the headless backend.
class Shortcuts : public ::testing::Test {
 protected:
  struct Call {
    std::string shortcut;
    ShortcutState state;
    bool on_main;
  };

  // The handler captures the fixture by pointer and takes the mutex, because it may run on the
  // main thread while the test body reads the list.
  ShortcutHandler recorder() {
    return [this](AppHandle&, const Shortcut& s, ShortcutState state) {
      std::lock_guard lock(mutex_);
      calls_.push_back({s.to_string(), state, app_.on_main_thread()});
    };
  }
  // Returns a copy made under the lock, so a test can inspect it without holding the mutex.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Dereferences the result unchecked, so pass only text that parses.
  Shortcut key(std::string_view text) { return *parse_shortcut(text); }

  // Must stay declared before the two references below, which are initialised from it.
  HeadlessApp app_;
  HeadlessShortcuts& keys_ = app_.headless_shortcuts();
  GlobalShortcuts& facility_ = app_.global_shortcuts();
  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST_F(Shortcuts, ARegisteredKeyReachesItsHandlerOnTheMainThreadOncePerPressAndRelease) {
  ASSERT_TRUE(facility_.on_shortcut(key("cmd+`"), recorder()));
  EXPECT_TRUE(keys_.system_keys().empty()) << "binding registers nothing";
  keys_.press(key("cmd+`"));
  EXPECT_TRUE(calls().empty()) << "not registered yet";

  ASSERT_TRUE(facility_.register_shortcut(key("cmd+`")));
  EXPECT_EQ(keys_.system_keys(), std::vector<Shortcut>{key("super+grave")});
  keys_.key_down(key("cmd+`"));
  keys_.key_down(key("cmd+`"));  // the keyboard's repeat
  keys_.key_up(key("cmd+`"));
  keys_.key_up(key("cmd+`"));  // no press to end
  keys_.press(key("ctrl+a"));  // not registered
  // Five steps after registration leave two records: the first key_down and the first key_up. They
  // are read without waiting, so the handler must have run by the time the key calls return.
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].shortcut, "super+grave");
  EXPECT_EQ(seen[0].state, ShortcutState::Pressed);
  EXPECT_EQ(seen[1].state, ShortcutState::Released);
  EXPECT_TRUE(seen[0].on_main && seen[1].on_main);
}

TEST_F(Shortcuts, EachKeyIsRegisteredOnce) {
  ASSERT_TRUE(facility_.register_shortcut(key("ctrl+space")));
  // Another spelling of the same key counts as a duplicate, and the error quotes the canonical
  // text rather than what was typed.
  auto again = facility_.register_shortcut(key("Control+Space"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the shortcut \"ctrl+space\" is registered already");
  EXPECT_EQ(keys_.system_keys().size(), 1u);
}

TEST_F(Shortcuts, ARefusedRegistrationLeavesNothingRegistered) {
  keys_.fail_on(HeadlessShortcuts::Op::Register, "the key is held by another program");
  auto refused = facility_.register_shortcut(key("cmd+`"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key is held by another program");
  EXPECT_TRUE(facility_.registered().empty());
  EXPECT_TRUE(keys_.system_keys().empty());
}

TEST_F(Shortcuts, UnregisterAllDropsEveryKeyAndHandlerEvenWhenTheSystemComplains) {
  for (const char* text : {"cmd+`", "ctrl+space"}) {
    ASSERT_TRUE(facility_.on_shortcut(key(text), recorder()));
    ASSERT_TRUE(facility_.register_shortcut(key(text)));
  }
  // The key is still held down when everything is unregistered, which sets up the check that its
  // later release reaches no handler.
  keys_.key_down(key("cmd+`"));
  keys_.fail_on(HeadlessShortcuts::Op::Unregister, "ungrab failed");
  auto done = facility_.unregister_all();
  // The error is reported, yet both key lists must end up empty: a failed ungrab does not stop the
  // clearing.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "ungrab failed");
  EXPECT_TRUE(facility_.registered().empty());
  EXPECT_TRUE(keys_.system_keys().empty());

  // Registered again, the key has no handler: nothing is called, not even the old release.
  keys_.fail_on(HeadlessShortcuts::Op::Unregister, "");
  ASSERT_TRUE(facility_.register_shortcut(key("cmd+`")));
  keys_.key_up(key("cmd+`"));
  keys_.press(key("cmd+`"));
  EXPECT_EQ(calls().size(), 1u);  // the press before unregistering
}

TEST_F(Shortcuts, OperationsFromTheMainThreadDoNotWaitForThemselves) {
  std::promise<GlobalShortcuts::Status> done;
  app_.run_on_main([&] {
    auto bound = facility_.on_shortcut(key("cmd+`"), recorder());
    // A failed binding is passed on as the result, so registration is tried only after binding
    // succeeds.
    done.set_value(bound ? facility_.register_shortcut(key("cmd+`")) : bound);
  });
  auto f = done.get_future();
  // An operation that waited for the main thread while running on it would never finish. The time
  // limit turns that hang into a failure, and the assertion keeps get() from blocking.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace velkin::framework
