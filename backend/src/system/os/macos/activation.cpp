#include "system/os/macos/activation.hpp"

#include "utils/logging.hpp"

namespace velkin::system::os::macos {

namespace {
// Here, not in the header: the module's other headers may name the same target.
constexpr std::string_view kLogTarget = "velkin_lib::system::os::macos";
}  // namespace

tl::expected<void, std::string> configure_app_behavior(framework::AppHandle& app) {
  auto applied = app.set_activation_policy(framework::ActivationPolicy::Accessory);
  if (!applied) return tl::unexpected(std::move(applied.error()));
  if (*applied) {
    LOG_DEBUG("Set Activation Policy to Accessory");
  } else {
    LOG_DEBUG("This desktop has no activation policy; nothing to set");
  }
  return {};
}

}  // namespace velkin::system::os::macos
