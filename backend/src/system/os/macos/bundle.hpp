#pragma once
// What the application catalogue needs to know about macOS application bundles: the folders
// to scan, the executable, version and icon of a bundle, and the command that launches one.
//
// A bundle path names an existing directory (symbolic links followed; an unreadable state
// counts as none) whose final component's extension is exactly "app". The extension is the
// text after the component's last ".", unless that "." is its first character; it is compared
// byte for byte, so "Tool.APP" and ".app" are no bundle paths. Trailing "/" are not part of
// the final component.
//
// None of these functions fails, logs or caches: every problem yields absent (or, for the
// executable, the given path). Each call reads the file system afresh. Files are read only
// when they are regular and small (bounded_file.hpp), so a FIFO or device in a bundle never
// blocks a call. They keep no state and may run on any thread, in parallel.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_run/types.hpp"

namespace velkin::system::os::macos {

// The program that opens a bundle or a path, by absolute path (a program named `open` found
// on PATH can be another one: on Debian it may be `openvt`), and the argument after which
// the opener hands the rest to the application, if it has one. macOS's `open` passes
// everything after "--args" on; the desktop's `xdg-open` takes the path alone.
struct Opener {
  std::string_view program;
  std::optional<std::string_view> args_marker;
};
inline constexpr Opener kMacOSOpener{"/usr/bin/open", "--args"};
inline constexpr Opener kXdgOpener{"/usr/bin/xdg-open", std::nullopt};
#if defined(__APPLE__)
inline constexpr Opener kDefaultOpener = kMacOSOpener;
#else
inline constexpr Opener kDefaultOpener = kXdgOpener;
#endif

inline constexpr std::string_view kIconDataUrlPrefix = "data:image/png;base64,";

struct AppMetadata {
  std::string executable;
  std::string name;
  std::vector<std::string> default_args;
  std::optional<std::string> description;

  bool operator==(const AppMetadata&) const = default;
};

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  bool through_opener = false;  // `program` is the opener and `args` the one path

  bool operator==(const LaunchCommand&) const = default;
};

// "/Applications", "/System/Applications", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin",
// in this order, whether or not they exist.
std::vector<std::string> get_default_directories();

// The bundle's icon as a data URL (kIconDataUrlPrefix and the Base64 of a PNG file), or absent.
// Needs "Contents/Resources". The icon named by CFBundleIconFile in Contents/Info.plist is
// tried first (".icns" appended unless the name already ends with it, byte for byte); the
// name is confined to Contents/Resources: it may reach into subfolders, but a name that is
// absolute or has a ".." component names no icon. Then every "*.icns" directly in
// Contents/Resources, in byte order of their names; the first that yields an image wins.
std::optional<std::string> extract_app_icon(const std::filesystem::path& bundle);

// The icon file's preferred image (icns.hpp) as a data URL, or absent. Reads at most
// kMaxIcnsBytes.
std::optional<std::string> extract_icon_from_icns(const std::filesystem::path& icns_file);

// kIconDataUrlPrefix and the Base64 (standard alphabet, padded, one line) of `png`.
std::string png_data_url(std::string_view png);

// CFBundleShortVersionString of the bundle's Contents/Info.plist when present (an empty text
// counts as present), else CFBundleVersion, else absent; absent when `bundle` is no bundle
// path or the list does not read (info_plist.hpp). Invalid UTF-8 is replaced by U+FFFD.
std::optional<std::string> get_app_version(const std::filesystem::path& bundle);

// `executable` is bundle/Contents/MacOS/`name` when `path` is a bundle path, `name` is one
// plain file name (not empty, ".", ".." and without "/") and that entry exists; otherwise
// `path` itself. Invalid UTF-8 in it is replaced by U+FFFD. `name` is copied as given;
// `default_args` is empty and `description` absent. Info.plist is not consulted.
AppMetadata parse_app_metadata(const std::filesystem::path& path, const std::string& name);

// `opener.program` with the one argument `app.path` when the path ends with ".app" or
// contains "/Applications/" (byte for byte); otherwise `app.executable` with no arguments.
// The caller appends the application's own arguments (after `opener.args_marker` when the
// command goes through the opener).
LaunchCommand prepare_execution_command(const app_run::AppInfo& app, const Opener& opener = kDefaultOpener);

}  // namespace velkin::system::os::macos
