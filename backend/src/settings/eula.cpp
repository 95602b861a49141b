// The licence-agreement commands.
#include <cstddef>

#include "settings/commands.hpp"
#include "settings/events.hpp"
#include "settings/hooks.hpp"
#include "settings/state.hpp"
#include "utils/files.hpp"
#include "utils/path_utils.hpp"
#include "utils/redact.hpp"
#include "utils/time.hpp"
#include "utils/utf8.hpp"

namespace velkin::settings {

namespace eula {
inline constexpr std::string_view kLogTarget = "velkin_lib::settings::eula";

namespace fs = std::filesystem;
using framework::AppHandle;

// 8 shifted left by 20 is 8,388,608 bytes (8 MiB), the size limit given to the file read.
constexpr std::size_t kMaxAgreementBytes = std::size_t{8} << 20;

template <class T>
using Result = tl::expected<T, std::string>;
using StatePtr = std::shared_ptr<SettingsState>;

// Only the exact texts "zh" and "zh-CN" choose the Chinese file. Everything else, such as "zh-TW",
// "ZH" or an empty text, gets "EULA.md", so an unknown language is not an error. There is no
// fallback between the files: a missing Chinese one is reported as not found.
Result<std::string> read_agreement(const fs::path& dir, const std::string& language) {
  const bool chinese = language == "zh" || language == "zh-CN";
  const auto path = dir / (chinese ? "EULA.zh-CN.md" : "EULA.md");
  LOG_DEBUG("Reading EULA from: {}", quoted_path(path));
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a link to a missing target passes here and is
  // left to the read below. With `ec` given, a failed lookup does not throw; it counts as not
  // found.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    LOG_ERROR("EULA file not found at: {}", quoted_path(path));
    return tl::unexpected("EULA file not found: " + path.string());
  }
  // Logs and returns the same text, so the reply and the log agree for both kinds of read failure.
  auto fail = [](std::string why) -> Result<std::string> {
    auto text = "Failed to read EULA file: " + why;
    LOG_ERROR("{}", text);
    return tl::unexpected(std::move(text));
  };
  // A FIFO in the file's place is refused, not waited on.
  auto text = utils::read_regular_file(path, kMaxAgreementBytes);
  if (!text) return fail(std::move(text.error().message));
  // Invalid text is refused rather than repaired, so the user is never shown an agreement with
  // altered characters.
  if (!utils::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

async::Task<Result<std::string>> eula_get_content(std::string language, AppHandle*) {
  LOG_DEBUG("Getting EULA content for language: {}", utils::clip_for_log(language));
  auto dir = utils::get_eula_dir();
  if (!dir) {
    auto text = "Failed to get EULA directory: " + dir.error().message;
    LOG_ERROR("{}", text);
    co_return tl::unexpected(std::move(text));
  }
  co_return read_agreement(*dir, language);
}

// The step shared by `eula_accept` and `eula_accepted_proceed`. Its parameters are references held
// across a wait, so a caller must await it directly, as both do, and not spawn it.
async::Task<Result<void>> close_eula(AppHandle& app, const std::shared_ptr<ServiceHooks>& hooks) {
  LOG_INFO("EULA accepted, transitioning to main window");
  // Starts as the error, which stands when the hooks or `close_eula_window` are absent.
  tl::expected<void, errors::BackendError> closed =
      tl::unexpected(errors::BackendError::window("window manager is not available"));
  if (hooks && hooks->close_eula_window) closed = co_await hooks->close_eula_window(app);
  if (!closed) {
    auto text = closed.error().to_string();
    LOG_ERROR("Failed to close EULA window: {}", text);
    co_return tl::unexpected(std::move(text));
  }
  co_return Result<void>{};
}

// Two steps: the acceptance is stored under the settings lock, then the window is closed once the
// body is done. If closing fails the caller gets an error although the acceptance is already
// saved.
async::Task<Result<void>> eula_accept(AppHandle* app, StatePtr state, std::shared_ptr<ServiceHooks> hooks) {
  LOG_INFO("Accepting EULA");
  auto body = [app](const SettingsManager& store) -> Result<void> {
    auto settings = store.load_settings();
    if (!settings) return tl::unexpected(settings.error().to_string());
    settings->general.eula_accepted = true;
    // Set together with the flag and saved in one write, so an acceptance recorded here always has
    // its time, in UTC.
    settings->general.eula_accepted_date =
        utils::format_rfc3339(std::chrono::system_clock::now(), utils::UtcDesignator::Offset);
    if (auto saved = store.save_settings(*settings); !saved) return tl::unexpected(saved.error().to_string());
    emit_section_specific_events(*app, *settings, "general");
    LOG_INFO("EULA accepted successfully");
    return {};
  };
  auto accepted = co_await with_manager(*state, body);
  // Without a stored acceptance the agreement window stays open.
  if (!accepted) co_return accepted;
  co_return co_await close_eula(*app, hooks);
}

// Stores nothing, so a refusal leaves any earlier acceptance record as it was. The exit code is 0,
// since declining is not a failure.
async::Task<Result<void>> eula_declined(AppHandle* app) {
  LOG_INFO("EULA declined, exiting application");
  app->exit(0);
  co_return Result<void>{};
}

// Repeats only the closing step of `eula_accept`. It neither checks nor records the acceptance.
async::Task<Result<void>> eula_accepted_proceed(AppHandle* app, std::shared_ptr<ServiceHooks> hooks) {
  co_return co_await close_eula(*app, hooks);
}

async::Task<Result<bool>> eula_is_accepted(StatePtr state) {
  LOG_DEBUG("Checking if EULA is accepted");
  auto body = [](const SettingsManager& store) -> Result<bool> {
    auto settings = store.load_settings();
    if (!settings) return tl::unexpected(settings.error().to_string());
    return settings->general.eula_accepted;
  };
  co_return co_await with_manager(*state, body);
}

// Flag and date come from one load, so they belong to the same saved state. The date is null when
// none is stored, which keeps both keys in the reply.
async::Task<Result<Json>> eula_get_acceptance_info(StatePtr state) {
  LOG_DEBUG("Getting EULA acceptance info");
  auto body = [](const SettingsManager& store) -> Result<Json> {
    auto settings = store.load_settings();
    if (!settings) return tl::unexpected(settings.error().to_string());
    Json info = Json::object();
    info["accepted"] = settings->general.eula_accepted;
    info["date"] = settings->general.eula_accepted_date ? Json(*settings->general.eula_accepted_date) : Json(nullptr);
    return info;
  };
  co_return co_await with_manager(*state, body);
}

}  // namespace eula

// A yes-or-no answer for back-end callers. No manager or a failed load counts as not accepted, so
// errors lead to asking again rather than to skipping the agreement. It takes the settings lock
// itself and holds it through the load.
async::Task<bool> agreement_accepted(SettingsState& state) {
  auto guard = co_await state.mutex().lock();
  if (!state.manager()) co_return false;
  auto loaded = state.manager()->load_settings();
  // `loaded` is tested first; the settings are read only when the load succeeded.
  co_return loaded && loaded->general.eula_accepted;
}

// Only the two commands that close the window bind the hooks, and they bind them as optional.
void register_eula_commands(dispatch::CommandTable& table) {
  using namespace dispatch;
  table.add_task("eula_get_content", &eula::eula_get_content, arg<std::string>("language"), app());
  table.add_task("eula_accept", &eula::eula_accept, app(), state<SettingsState>("settingsState"),
                 maybe_state<ServiceHooks>());
  table.add_task("eula_declined", &eula::eula_declined, app());
  table.add_task("eula_accepted_proceed", &eula::eula_accepted_proceed, app(), maybe_state<ServiceHooks>());
  table.add_task("eula_is_accepted", &eula::eula_is_accepted, state<SettingsState>("settingsState"));
  table.add_task("eula_get_acceptance_info", &eula::eula_get_acceptance_info, state<SettingsState>("settingsState"));
}

}  // namespace velkin::settings
