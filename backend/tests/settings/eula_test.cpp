// The licence-agreement commands.
#include <gtest/gtest.h>

#include <regex>

#include "settings/commands.hpp"
#include "settings/hooks.hpp"
#include "settings/state.hpp"
#include "support/command_harness.hpp"
#include "utils/path_utils.hpp"

namespace velkin::settings {
namespace {

namespace fs = std::filesystem;
using json::Json;
using velkin::testing::read_file;
using velkin::testing::write_file;

// Fixture that registers the licence commands on a harness, backs them with a settings state
// rooted in a temporary directory and replaces the window-closing hook with a counter. Tests call
// commands by name, then look at the reply, the emitted events, the settings file and closes_.
class EulaCommands : public ::testing::Test {
 protected:
  EulaCommands() {
    register_eula_commands(h_.table());
    state_ = std::make_shared<SettingsState>(std::move(*SettingsManager::create_in(dir_.path())));
    h_.states().manage(state_);
    // The count rises before close_fails_ is looked at, so a failed attempt counts too. The
    // coroutine reaches the fixture through the lambda object stored in hooks_, so that hook must
    // not be replaced while a close is pending.
    hooks_->close_eula_window = [this](framework::AppHandle&) -> async::Task<tl::expected<void, errors::BackendError>> {
      ++closes_;
      if (close_fails_) co_return tl::unexpected(errors::BackendError::window("Main window not found"));
      co_return tl::expected<void, errors::BackendError>{};
    };
    h_.states().manage(hooks_);
  }

  // Dereferences the load result unchecked, so call it only where loading is expected to succeed.
  SettingsData on_disk() { return *state_->manager()->load_settings(); }

  // Declared first and therefore destroyed last, so the directory outlives the harness and the
  // state that use it.
  velkin::testing::TempDir dir_;
  velkin::testing::CommandHarness h_;
  std::shared_ptr<SettingsState> state_;
  std::shared_ptr<ServiceHooks> hooks_ = std::make_shared<ServiceHooks>();
  int closes_ = 0;
  bool close_fails_ = false;
};

TEST_F(EulaCommands, ContentIsChosenByExactLanguage) {
  // The test binary's EULA folder is the one installed beside it.
  const auto dir = *utils::get_eula_dir();
  const auto english = read_file(dir / "EULA.md");
  const auto chinese = read_file(dir / "EULA.zh-CN.md");
  ASSERT_FALSE(english.empty());
  ASSERT_NE(english, chinese);
  // Just "zh" and "zh-CN" select the Chinese text. Another casing or region, or an empty language,
  // falls back to English instead of failing.
  const std::vector<std::pair<std::string, const std::string*>> cases = {
      {"zh", &chinese}, {"zh-CN", &chinese}, {"en", &english},   {"ZH", &english},
      {"zh-cn", &english}, {"zh-TW", &english}, {"", &english},
  };
  for (const auto& [language, text] : cases) {
    auto reply = h_.call("eula_get_content", Json{{"language", language}});
    ASSERT_TRUE(reply) << language;
    EXPECT_EQ(*reply, Json(*text)) << language;
  }
}

TEST_F(EulaCommands, AcceptRecordsTheMomentAnnouncesGeneralAndClosesTheWindow) {
  auto before = h_.call("eula_get_acceptance_info");
  ASSERT_TRUE(before);
  // Before acceptance the date key is present with a null value, not left out.
  EXPECT_EQ(*before, (Json{{"accepted", false}, {"date", nullptr}}));
  EXPECT_EQ(*h_.call("eula_is_accepted"), Json(false));

  ASSERT_TRUE(h_.call("eula_accept"));
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(h_.event_names(), std::vector<std::string>{"settings-general-changed"});
  const auto saved = on_disk();
  EXPECT_TRUE(saved.general.eula_accepted);
  ASSERT_TRUE(saved.general.eula_accepted_date);
  // Accepts no fraction or one of exactly 3, 6 or 9 digits, and the offset must be written +00:00:
  // 2024-05-01T10:00:00.123+00:00 matches, the same moment ending in Z does not.
  const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(*saved.general.eula_accepted_date, rfc3339)) << *saved.general.eula_accepted_date;
  // The rest of the document is the defaults: a first start writes a complete file.
  auto expected = SettingsData::defaults();
  expected.general.eula_accepted = true;
  // The clock can't be predicted, so the saved date is copied over and the comparison pins every
  // other field.
  expected.general.eula_accepted_date = saved.general.eula_accepted_date;
  EXPECT_EQ(saved, expected);

  EXPECT_EQ(*h_.call("eula_is_accepted"), Json(true));
  auto info = h_.call("eula_get_acceptance_info");
  EXPECT_EQ(*info, (Json{{"accepted", true}, {"date", *saved.general.eula_accepted_date}}));

  // Accepting again is no error and closes the window again; there is no shortcut for an agreement
  // already accepted.
  ASSERT_TRUE(h_.call("eula_accept"));
  EXPECT_EQ(closes_, 2);
}

TEST_F(EulaCommands, AWindowFailureIsReportedButTheAcceptanceStays) {
  close_fails_ = true;
  auto reply = h_.call("eula_accept");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Window management error: Main window not found");
  // Saving comes before closing and is not rolled back when closing fails.
  EXPECT_TRUE(on_disk().general.eula_accepted);
  EXPECT_EQ(h_.call("eula_accepted_proceed").error(), "Window management error: Main window not found");
}

TEST_F(EulaCommands, AcceptThatCannotSaveChangesNothing) {
  // A directory in the place of the settings file makes reading it fail, which stops the command
  // before it closes the window or emits an event.
  fs::create_directory(dir_.path() / "settings.json");
  auto reply = h_.call("eula_accept");
  ASSERT_FALSE(reply);
  // rfind with position 0 is a prefix test; the system's own wording after it is left open.
  EXPECT_EQ(reply.error().rfind("Settings error: Failed to read settings file: ", 0), 0u) << reply.error();
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(h_.event_names().empty());
}

TEST_F(EulaCommands, DeclineEndsTheApplicationWithCodeZero) {
  ASSERT_TRUE(h_.call("eula_declined"));
  EXPECT_EQ(h_.app().exit_code(), 0);
  // Declining leaves no trace on disk, so the agreement still counts as not accepted.
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.json"));
}

TEST_F(EulaCommands, ProceedOnlyClosesTheWindow) {
  ASSERT_TRUE(h_.call("eula_accepted_proceed"));
  EXPECT_EQ(closes_, 1);
  // Unlike eula_accept, this command writes no settings.
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.json"));
}

}  // namespace
}  // namespace velkin::settings
