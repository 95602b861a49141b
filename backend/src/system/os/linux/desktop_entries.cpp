/*
 * Finds desktop entry files and turns each into an application with a ready argument list. The
 * folders from default_desktop_entry_dirs go to list_desktop_entries, which settles which file
 * stands for an id, and read_desktop_entry then parses that file and builds its command through
 * exec_to_argv. The stored command keeps its file placeholders, and place_arguments fills them in
 * once the arguments are known. exec_to_argv escapes literal words that look like placeholders and
 * place_arguments undoes it, so the two must change together.
 */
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

// GLib memory has to go back through GLib's matching release function, not delete. These deleters
// let unique_ptr do that on every early return.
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

// Builds ids from the folder path: an entry named konsole in the subfolder kde gets the id
// kde-konsole. A folder that cannot be read ends the loop quietly and contributes nothing more.
void collect(const fs::path& dir, const std::string& prefix, int depth, std::map<std::string, fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // Does not follow links, so a linked folder is not entered and cannot cause a loop. A link
    // with a fitting file name still counts as an entry.
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      if (depth < kMaxEntryDepth) collect(it->path(), prefix + name + "-", depth + 1, out);
      continue;
    }
    // The size test leaves out a file whose whole name is the suffix, which would have an empty
    // name part.
    if (name.size() > kDesktopSuffix.size() && name.ends_with(kDesktopSuffix)) {
      out.emplace(prefix + name.substr(0, name.size() - kDesktopSuffix.size()), it->path());
    }
  }
}

// Gives the full path of an executable found in PATH, or nothing; a program given as an absolute
// path is only checked.
std::optional<std::string> program_path(const std::string& program) {
  GCharPtr found(g_find_program_in_path(program.c_str()));
  if (!found) return std::nullopt;
  return std::string(found.get());
}

bool is_file_code(char c) { return c == 'f' || c == 'F' || c == 'u' || c == 'U'; }

bool is_placeholder(std::string_view word) { return word.size() == 2 && word[0] == '%' && is_file_code(word[1]); }

// "%U", and "%%U", "%%%U", ...: the stored words a literal must not be taken for.
bool reads_as_placeholder(std::string_view word) {
  // For "%%U" the first character other than % is at index 2, which is also the last index, so it
  // matches; "a%U" has it at 0 and does not.
  return word.size() >= 2 && is_file_code(word.back()) && word.find_first_not_of('%') == word.size() - 1;
}

// The word with "%%" as "%", "%c" and "%k" expanded and every other code dropped; absent
// when it held nothing but codes that left nothing.
std::optional<std::string> expand_in_word(const std::string& word, const ExecFields& fields) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
      continue;
    }
    // A single % at the end of the word has no code after it and is dropped.
    if (i + 1 == word.size()) break;
    switch (word[++i]) {
      case '%': out += '%'; break;
      case 'c': out += fields.name; break;
      case 'k': out += fields.path; break;
      default: break;  // a file code inside a word, %i, the deprecated and unknown codes
    }
  }
  // A word that was empty from the start, such as a quoted "", is a real argument and is kept,
  // while "%d" disappears entirely.
  if (out.empty() && !word.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> text_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  return utils::lossy_utf8(text);
}

}  // namespace

// The user's folder comes first because list_desktop_entries lets earlier folders win. The strings
// belong to GLib and are not freed here.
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
      // The first folder to offer an id keeps it, before the file is even read. A user's entry
      // marked hidden thus also masks the system entry with the same id.
      if (seen.insert(id).second) out.push_back({id, std::move(path)});
    }
  }
  return out;
}

// Splits by shell quoting rules, then expands each word, so a name with spaces put in for %c stays
// one argument. A literal "%%U" expands to "%U", is stored as "%%U" by the escape, and becomes
// "%U" again in place_arguments.
std::optional<std::vector<std::string>> exec_to_argv(std::string_view exec, const ExecFields& fields) {
  const std::string text(exec);
  gint argc = 0;
  gchar** raw = nullptr;
  if (!g_shell_parse_argv(text.c_str(), &argc, &raw, nullptr)) return std::nullopt;
  std::unique_ptr<gchar*, GStrvDeleter> words(raw);
  std::vector<std::string> argv;
  for (gint i = 0; i < argc; ++i) {
    const std::string word(words.get()[i]);
    if (is_placeholder(word)) {
      if (argv.empty()) return std::nullopt;  // files are no program
      argv.push_back(word);
      continue;
    }
    if (word == "%i") {
      if (fields.icon && !fields.icon->empty()) argv.insert(argv.end(), {"--icon", *fields.icon});
      continue;
    }
    auto expanded = expand_in_word(word, fields);
    if (!expanded) continue;
    // The program is never a placeholder, so only the words after it need the escape.
    if (!argv.empty() && reads_as_placeholder(*expanded)) expanded->insert(0, 1, '%');
    argv.push_back(std::move(*expanded));
  }
  if (argv.empty() || argv.front().empty()) return std::nullopt;
  return argv;
}

// The arguments replace the first placeholder and later placeholders vanish; without one they go
// at the end. With a and b, {"viewer", "%U", "--new"} gives viewer a b --new, and {"viewer"} gives
// viewer a b.
std::vector<std::string> place_arguments(const std::vector<std::string>& stored, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(stored.size() + args.size());
  bool placed = false;
  for (const auto& word : stored) {
    if (is_placeholder(word)) {
      if (!placed) out.insert(out.end(), args.begin(), args.end());
      placed = true;
    } else if (reads_as_placeholder(word)) {
      out.push_back(word.substr(1));
    } else {
      out.push_back(word);
    }
  }
  if (!placed) out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool is_desktop_entry_path(std::string_view path) { return path.ends_with(kDesktopSuffix); }

// Each refusal returns a short reason. Passing no icon resolver skips only the icon; the rest of
// the entry is still filled in.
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
  // GLib applies NoDisplay, OnlyShowIn and NotShowIn here, so the answer depends on the running
  // desktop.
  if (!g_app_info_should_show(app)) return tl::unexpected(std::string("not shown in this desktop"));

  ExecFields fields;
  fields.name = text_of(g_app_info_get_name(app)).value_or(utils::lossy_utf8(file.id));
  GCharPtr icon_key(g_desktop_app_info_get_locale_string(info.get(), G_KEY_FILE_DESKTOP_KEY_ICON));
  fields.icon = text_of(icon_key.get());
  fields.path = file.path.native();
  const char* exec = g_app_info_get_commandline(app);
  auto argv = exec == nullptr ? std::nullopt : exec_to_argv(exec, fields);
  if (!argv) return tl::unexpected(std::string("no command line"));
  // Resolved before the terminal is put in front, while the first word is still the entry's own
  // program. An entry whose program is not installed is refused.
  auto program = program_path(argv->front());
  if (!program) return tl::unexpected(std::string("no command line"));
  argv->front() = std::move(*program);
  if (g_desktop_app_info_get_boolean(info.get(), G_KEY_FILE_DESKTOP_KEY_TERMINAL)) {
    auto terminal = program_path(std::string(kTerminalProgram));
    if (!terminal) return tl::unexpected(std::string("no terminal for it"));
    // The terminal gets the program as its own arguments: a resolved /usr/bin/htop becomes
    // terminal path, "-e", /usr/bin/htop.
    argv->insert(argv->begin(), {std::move(*terminal), "-e"});
  }

  DesktopApp out;
  out.id = utils::lossy_utf8(file.id);
  out.name = std::move(fields.name);
  out.path = utils::lossy_utf8(file.path.native());
  // Converted to UTF-8 only now, because the program lookup above needs the original bytes.
  for (auto& word : *argv) word = utils::lossy_utf8(word);
  out.argv = std::move(*argv);
  out.comment = text_of(g_app_info_get_description(app));
  if (icons != nullptr) {
    // The icon object still belongs to the app info and is not released here, unlike the string
    // made from it.
    if (GIcon* icon = g_app_info_get_icon(app)) {
      GCharPtr text(g_icon_to_string(icon));
      if (text) out.icon = icons->data_url(text.get());
    }
  }
  return out;
}

}  // namespace velkin::system::os::xdg
