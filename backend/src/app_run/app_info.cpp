/*
 * Converts `AppInfo` to and from JSON, builds the argument list for a launch and derives ids from
 * file stems. `to_json` writes the stored fields, while `to_reply_json` starts from that object
 * and swaps in the arguments `launch_arguments` yields. The decoder reads the same keys that
 * `to_json` writes, so a renamed key must change in both.
 */
#include "app_run/app_info.hpp"

#include <memory>

#include <glib.h>

#include "system/os/linux/desktop_entries.hpp"

namespace velkin::app_run {

namespace {

// An absent value becomes an explicit null, so the key stays in the object.
json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace

json::Json to_json(const AppInfo& app) {
  json::Json out = json::Json::object();
  out["id"] = app.id;
  out["name"] = app.name;
  out["path"] = app.path;
  out["executable"] = app.executable;
  out["icon"] = optional_text(app.icon);
  out["version"] = optional_text(app.version);
  out["toolType"] = app.tool_type ? json::Json(std::string(llm::to_string(*app.tool_type))) : json::Json(nullptr);
  out["description"] = optional_text(app.description);
  out["defaultArgs"] = app.default_args;
  return out;
}

json::Json to_reply_json(const AppInfo& app) {
  json::Json out = to_json(app);
  // With no extra arguments this can differ from the stored list just for desktop entries; other
  // paths get `default_args` back unchanged.
  out["defaultArgs"] = launch_arguments(app, {});
  return out;
}

std::vector<std::string> launch_arguments(const AppInfo& app, const std::vector<std::string>& args) {
  if (system::os::xdg::is_desktop_entry_path(app.path)) return system::os::xdg::place_arguments(app.default_args, args);
  // Defaults come first: "--new" with the argument "a.txt" gives "--new", "a.txt".
  std::vector<std::string> out = app.default_args;
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string app_id_from_stem(std::string_view stem) {
  std::string blanks(stem);
  // Replacing single bytes is sound in UTF-8, where a space byte never occurs inside a longer
  // character. "My App" ends up as "app_my_app"; two spaces in a row give two underscores.
  for (char& c : blanks) {
    if (c == ' ') c = '_';
  }
  // g_utf8_strdown applies the full mapping (one character may become several); the
  // text is valid UTF-8, every caller passes lossy-converted paths.
  std::unique_ptr<gchar, decltype(&g_free)> lower(
      g_utf8_strdown(blanks.data(), static_cast<gssize>(blanks.size())), &g_free);
  return "app_" + std::string(lower.get());
}

}  // namespace velkin::app_run

namespace velkin::json {

tl::expected<app_run::AppInfo, Error> Decoder<app_run::AppInfo>::decode(const Value& v) {
  using app_run::AppInfo;
  // Built on the first call and reused by later ones.
  static const Record<AppInfo> record = Record<AppInfo>("struct AppInfo")
                                            .required("id", &AppInfo::id)
                                            .required("name", &AppInfo::name)
                                            .required("path", &AppInfo::path)
                                            .required("executable", &AppInfo::executable)
                                            .optional("icon", &AppInfo::icon)
                                            .optional("version", &AppInfo::version)
                                            .optional("toolType", &AppInfo::tool_type)
                                            .optional("description", &AppInfo::description)
                                            .required("defaultArgs", &AppInfo::default_args);
  return record.read(v);
}

}  // namespace velkin::json
