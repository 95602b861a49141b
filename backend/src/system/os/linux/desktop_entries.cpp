#include "system/os/linux/desktop_entries.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include "system/os/linux/icon_theme.hpp"
#include "system/os/macos/bounded_file.hpp"
#include "utils/utf8.hpp"

namespace velkin::system::os::xdg {

namespace fs = std::filesystem;

namespace {

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GStrvDeleter {
  void operator()(gchar** p) const { g_strfreev(p); }
};

struct KeyFileDeleter {
  void operator()(GKeyFile* p) const { g_key_file_unref(p); }
};

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

constexpr std::string_view kTerminalProgram = "x-terminal-emulator";

void collect(const fs::path& dir, const std::string& prefix, int depth, std::map<std::string, fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      if (depth < kMaxEntryDepth) collect(it->path(), prefix + name + "-", depth + 1, out);
      continue;
    }
    if (name.size() > kDesktopSuffix.size() && name.ends_with(kDesktopSuffix)) {
      out.emplace(prefix + name.substr(0, name.size() - kDesktopSuffix.size()), it->path());
    }
  }
}

std::optional<std::string> program_path(const std::string& program) {
  GCharPtr found(g_find_program_in_path(program.c_str()));
  if (!found) return std::nullopt;
  return std::string(found.get());
}

std::string strip_field_codes(const std::string& word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
    } else if (i + 1 < word.size()) {
      if (word[i + 1] == '%') out += '%';
      ++i;
    }
  }
  return out;
}

std::optional<std::string> text_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  return utils::lossy_utf8(text);
}

}  // namespace

std::vector<fs::path> default_desktop_entry_dirs() {
  std::vector<fs::path> dirs;
  dirs.push_back(fs::path(g_get_user_data_dir()) / "applications");
  for (const gchar* const* dir = g_get_system_data_dirs(); dir != nullptr && *dir != nullptr; ++dir) {
    dirs.push_back(fs::path(*dir) / "applications");
  }
  return dirs;
}

std::vector<DesktopEntryFile> list_desktop_entries(const std::vector<fs::path>& dirs) {
  std::vector<DesktopEntryFile> out;
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    std::map<std::string, fs::path> found;  // ordered: each folder's ids in byte order
    collect(dir, "", 0, found);
    for (auto& [id, path] : found) {
      if (seen.insert(id).second) out.push_back({id, std::move(path)});
    }
  }
  return out;
}

std::optional<std::vector<std::string>> exec_to_argv(std::string_view exec) {
  const std::string text(exec);
  gint argc = 0;
  gchar** raw = nullptr;
  if (!g_shell_parse_argv(text.c_str(), &argc, &raw, nullptr)) return std::nullopt;
  std::unique_ptr<gchar*, GStrvDeleter> words(raw);
  std::vector<std::string> argv;
  for (gint i = 0; i < argc; ++i) {
    const std::string word(words.get()[i]);
    std::string stripped = strip_field_codes(word);
    if (stripped.empty() && !word.empty()) continue;
    argv.push_back(std::move(stripped));
  }
  if (argv.empty() || argv.front().empty()) return std::nullopt;
  return argv;
}

bool is_desktop_entry_path(std::string_view path) { return path.ends_with(kDesktopSuffix); }

tl::expected<DesktopApp, std::string> read_desktop_entry(const DesktopEntryFile& file, IconResolver* icons) {
  auto bytes = macos::read_regular_file(file.path, kMaxDesktopEntryBytes);
  if (!bytes) return tl::unexpected(std::string("unreadable"));

  std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), bytes->data(), bytes->size(), G_KEY_FILE_NONE, nullptr)) {
    return tl::unexpected(std::string("not an application entry"));
  }
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new_from_keyfile(keys.get()));
  if (!info) return tl::unexpected(std::string("not an application entry"));
  if (g_desktop_app_info_get_is_hidden(info.get())) return tl::unexpected(std::string("hidden"));
  GAppInfo* app = G_APP_INFO(info.get());
  if (!g_app_info_should_show(app)) return tl::unexpected(std::string("not shown in this desktop"));

  const char* exec = g_app_info_get_commandline(app);
  auto argv = exec == nullptr ? std::nullopt : exec_to_argv(exec);
  if (!argv) return tl::unexpected(std::string("no command line"));
  auto program = program_path(argv->front());
  if (!program) return tl::unexpected(std::string("no command line"));
  argv->front() = std::move(*program);
  if (g_desktop_app_info_get_boolean(info.get(), G_KEY_FILE_DESKTOP_KEY_TERMINAL)) {
    auto terminal = program_path(std::string(kTerminalProgram));
    if (!terminal) return tl::unexpected(std::string("no terminal for it"));
    argv->insert(argv->begin(), {std::move(*terminal), "-e"});
  }

  DesktopApp out;
  out.id = utils::lossy_utf8(file.id);
  out.name = text_of(g_app_info_get_name(app)).value_or(out.id);
  out.path = utils::lossy_utf8(file.path.native());
  for (auto& word : *argv) word = utils::lossy_utf8(word);
  out.argv = std::move(*argv);
  out.comment = text_of(g_app_info_get_description(app));
  if (icons != nullptr) {
    if (GIcon* icon = g_app_info_get_icon(app)) {
      GCharPtr text(g_icon_to_string(icon));
      if (text) out.icon = icons->data_url(text.get());
    }
  }
  return out;
}

}  // namespace velkin::system::os::xdg
