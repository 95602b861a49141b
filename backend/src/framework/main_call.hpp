#pragma once
// Running a framework operation on the main thread and waiting for its outcome, for the
// facilities that keep their state there (tray, global shortcuts).

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/app_handle.hpp"

namespace velkin::framework {

// What a call answers when the framework dropped it unrun because its main loop has ended.
inline constexpr std::string_view kMainLoopEnded = "the application's main loop has ended";

// Runs `fn` on the main thread of `app` and returns its result, a tl::expected<_, std::string>:
// at once when called there (so work on the main thread never waits for itself), otherwise
// posted and waited for.
template <class F>
std::invoke_result_t<F&> call_on_main(AppHandle& app, F fn) {
  using Result = std::invoke_result_t<F&>;
  if (app.is_main_thread()) return fn();
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  // The queued work is the promise's only owner: dropping it unrun breaks the promise.
  app.run_on_main([done = std::move(done), fn = std::move(fn)]() mutable { done->set_value(fn()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return tl::unexpected(std::string(kMainLoopEnded));
  }
}

}  // namespace velkin::framework
