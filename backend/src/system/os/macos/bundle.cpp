/*
 * Answers questions about an application bundle from its files: icon, version and executable path,
 * and picks the command that launches an application. The icon, version and metadata functions
 * test is_bundle_path before they look inside the folder, while prepare_execution_command judges
 * the path text alone and never touches the disk. Both icon routes, the name from Info.plist and
 * the scan of the resources folder, end in extract_icon_from_icns.
 */
#include "system/os/macos/bundle.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include <glib.h>

#include "system/os/macos/bounded_file.hpp"
#include "system/os/macos/icns.hpp"
#include "system/os/macos/info_plist.hpp"
#include "utils/utf8.hpp"

namespace velkin::system::os::macos {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIcnsSuffix = ".icns";

// `extension` is given without its dot, unlike kIcnsSuffix, which includes it.
bool has_extension(std::string_view component, std::string_view extension) {
  const auto dot = component.rfind('.');
  return dot != std::string_view::npos && dot != 0 && component.substr(dot + 1) == extension;
}

// Gives "Tool.app" for "/Applications/Tool.app/", where fs::path::filename would be empty because
// of the trailing slash. The result is a view into `path`, which has to outlive it.
std::string_view final_component(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool is_bundle_path(const fs::path& path) {
  std::error_code ec;
  return has_extension(final_component(path), "app") && fs::is_directory(path, ec) && !ec;
}

// The CFBundleIconFile name as a path below the resources folder, or absent when it would
// leave it (absolute, "..") or cannot name a file at all (NUL).
std::optional<fs::path> confined_icon_name(std::string name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  if (!name.ends_with(kIcnsSuffix)) name += kIcnsSuffix;
  fs::path relative(name);
  // Joining an absolute path with `/` would discard the resources folder on the left, so such a
  // name has to be refused before the caller joins them.
  if (relative.is_absolute() || relative.has_root_path()) return std::nullopt;
  // Compares whole components, so "a/../b.icns" is refused while "a..b.icns" is allowed.
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return relative;
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string png_data_url(std::string_view png) {
  // g_base64_encode returns a GLib allocation, so it is released with g_free after being copied
  // into the result.
  std::unique_ptr<gchar, decltype(&g_free)> encoded(
      g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size()), &g_free);
  return std::string(kIconDataUrlPrefix) + encoded.get();
}

std::vector<std::string> get_default_directories() {
  return {"/Applications", "/System/Applications", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"};
}

std::optional<std::string> extract_icon_from_icns(const fs::path& icns_file) {
  auto bytes = read_regular_file(icns_file, kMaxIcnsBytes);
  if (!bytes) return std::nullopt;
  auto png = icns_to_png(*bytes);
  if (!png) return std::nullopt;
  return png_data_url(*png);
}

std::optional<std::string> extract_app_icon(const fs::path& bundle) {
  if (!is_bundle_path(bundle)) return std::nullopt;
  const fs::path resources = bundle / "Contents" / "Resources";
  if (!entry_exists(resources)) return std::nullopt;

  // Any failure on this route, from an unreadable list to an icon that yields no image, falls
  // through to the folder scan below.
  if (auto plist = read_info_plist(bundle / "Contents" / "Info.plist"); plist && plist->icon_file) {
    if (auto name = confined_icon_name(*plist->icon_file)) {
      if (auto url = extract_icon_from_icns(resources / *name)) return url;
    }
  }

  std::vector<fs::path> candidates;
  std::error_code ec;
  // An error while iterating ends the loop but keeps the candidates gathered so far.
  for (fs::directory_iterator it(resources, ec), end; !ec && it != end; it.increment(ec)) {
    if (has_extension(it->path().filename().native(), "icns")) candidates.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice the same on each call.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    if (auto url = extract_icon_from_icns(candidate)) return url;
  }
  return std::nullopt;
}

std::optional<std::string> get_app_version(const fs::path& bundle) {
  if (!is_bundle_path(bundle)) return std::nullopt;
  auto plist = read_info_plist(bundle / "Contents" / "Info.plist");
  if (!plist) return std::nullopt;
  const auto& chosen = plist->short_version ? plist->short_version : plist->version;
  if (!chosen) return std::nullopt;
  return utils::lossy_utf8(*chosen);
}

AppMetadata parse_app_metadata(const fs::path& path, const std::string& name) {
  fs::path executable = path;
  // The name is checked before it is joined, so it cannot point outside the MacOS folder through a
  // slash or "..".
  if (is_plain_file_name(name) && is_bundle_path(path)) {
    fs::path inside = path / "Contents" / "MacOS" / name;
    if (entry_exists(inside)) executable = std::move(inside);
  }
  return AppMetadata{utils::lossy_utf8(executable.native()), name, {}, std::nullopt};
}

LaunchCommand prepare_execution_command(const app_run::AppInfo& app, const Opener& opener) {
  // "/home/u/Applications/tool" goes through the opener although it is no bundle, because the
  // folder name matches anywhere in the path; "/usr/bin/vim" matches neither test and runs
  // `app.executable` directly.
  if (app.path.ends_with(".app") || app.path.find("/Applications/") != std::string::npos) {
    return LaunchCommand{std::string(opener.program), {app.path}, true};
  }
  return LaunchCommand{app.executable, {}, false};
}

}  // namespace velkin::system::os::macos
