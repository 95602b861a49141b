#pragma once
// What the application catalogue reads of Linux desktops: the desktop entries of the XDG
// data folders, which is how Linux desktops list their applications.
//
// A desktop entry is read through GIO's GDesktopAppInfo from bytes we read ourselves: the
// file must be regular and at most kMaxDesktopEntryBytes (bounded_file.hpp), so a FIFO
// named like an entry never blocks. GIO refuses entries that are no applications, whose
// TryExec or Exec program is not installed, and text that is no key file.
//
// The command line is the entry's Exec value split by GLib's shell-word parser into an
// argument vector, never handed to a shell. The field codes that stand for the entry itself
// are expanded here; the ones that stand for the files of a launch stay as placeholders,
// which `place_arguments` fills at launch. Its program is resolved on PATH once, here, so a
// launch runs an absolute path.
//
// Stateless apart from the icon resolver (icon_theme.hpp); may run on any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velkin::system::os::xdg {

class IconResolver;

inline constexpr std::size_t kMaxDesktopEntryBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::string_view kDesktopSuffix = ".desktop";

// One entry file in the folder of highest precedence that has its id.
struct DesktopEntryFile {
  std::string id;  // the desktop-file id without ".desktop": "org.example.Editor", "kde-foo"
  std::filesystem::path path;

  bool operator==(const DesktopEntryFile&) const = default;
};

// An entry that a desktop shows, ready to become a catalogue record.
struct DesktopApp {
  std::string id;    // as in DesktopEntryFile
  std::string name;  // Name, in the current language
  std::string path;  // the entry file
  std::vector<std::string> argv;  // never empty; argv[0] is an absolute path
  std::optional<std::string> comment;
  std::optional<std::string> icon;  // PNG data URL

  bool operator==(const DesktopApp&) const = default;
};

// "applications" in $XDG_DATA_HOME (or ~/.local/share), then in each of $XDG_DATA_DIRS
// (or /usr/local/share, /usr/share), highest precedence first, whether or not they exist.
std::vector<std::filesystem::path> default_desktop_entry_dirs();

// The "*.desktop" files below `dirs` (at most kMaxEntryDepth folders down, symbolic links
// to folders not entered), one per desktop-file id: a file in a subfolder "a/b.desktop"
// has the id "a-b". Of several files with one id the first folder's counts, whatever it
// holds (a hidden entry hides the others). Each folder's ids in byte order; folders in the
// given order. Folders that do not exist or cannot be listed give nothing.
inline constexpr int kMaxEntryDepth = 3;
std::vector<DesktopEntryFile> list_desktop_entries(const std::vector<std::filesystem::path>& dirs);

// The entry as an application, or why it is not one: "unreadable", "not an application
// entry", "hidden", "not shown in this desktop", "no command line", "no terminal for it".
// An entry with Terminal=true runs inside x-terminal-emulator ("-e" and its command line),
// and is no application where that program is missing. `icons` resolves Icon; without it
// (or when it finds nothing) the app has no icon.
tl::expected<DesktopApp, std::string> read_desktop_entry(const DesktopEntryFile& file, IconResolver* icons);

// What the field codes that stand for the entry itself expand to.
struct ExecFields {
  std::string name;                 // %c: Name, in the current language
  std::optional<std::string> icon;  // %i: the Icon value; absent or empty: %i gives nothing
  std::string path;                 // %k: the entry file
};

// The Exec value as an argument vector: split by g_shell_parse_argv, then in each word:
// - a word that is "%f", "%F", "%u" or "%U" stays, as the placeholder of the launch's files;
// - a word that is "%i" becomes the two words "--icon" and the icon, or nothing;
// - elsewhere "%%" becomes "%", "%c" and "%k" expand, and every other code ("%f" inside a
//   word, "%i" inside a word, the deprecated "%d" "%D" "%n" "%N" "%v" "%m", unknown ones)
//   is dropped; a word that held nothing but such codes is dropped whole.
// After the program, a word that would read as a placeholder ("%U" from "%%U", "%%U" from
// "%%%%U") gets one more "%" in front, which `place_arguments` takes off again; the program
// itself is kept as it is. Absent when the value does not split, nothing is left, or the
// first word is a placeholder.
std::optional<std::vector<std::string>> exec_to_argv(std::string_view exec, const ExecFields& fields = {});

// The arguments of a launch from the words after an entry's program (as exec_to_argv left
// them) and the caller's `args`: every arg, in order, where the first placeholder stands
// (a "%f" or "%u" as much as "%F" or "%U": one launch takes all files), other placeholders
// removed, the escaped words restored; without a placeholder the args follow the words.
std::vector<std::string> place_arguments(const std::vector<std::string>& stored, const std::vector<std::string>& args);

// True for a record path that names a desktop entry, which a launch runs directly.
bool is_desktop_entry_path(std::string_view path);

}  // namespace velkin::system::os::xdg
