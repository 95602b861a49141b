#pragma once
// Desktop-entry icons as PNG data URLs: a theme icon name is looked up in the GTK icon
// theme, a file icon is taken as it stands, and the image is decoded by gdk-pixbuf, scaled
// to fit kIconSize and written as PNG.
//
// Icon files are hostile input like any other: one is read only when it is a regular file
// of at most kMaxIconFileBytes, and an image whose size (read from its header, before any
// pixels are decoded) exceeds kMaxIconSide in either direction counts as not decodable, so
// a decompression bomb costs nothing. Scalable images (SVG) are rendered at kIconSize.
//
// One resolver holds one private GtkIconTheme (never the screen's, which belongs to the
// main thread); lookups are serialised by the resolver, decoding runs in parallel. Use it
// from any thread; it needs no display.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkin::system::os::xdg {

inline constexpr int kIconSize = 128;
inline constexpr int kMaxIconSide = 1024;
inline constexpr std::size_t kMaxIconFileBytes = std::size_t{32} << 20;  // 32 MiB

class IconResolver {
 public:
  // `search_path`: the icon theme's folders ("<data>/icons" and the like); absent: GTK's
  // own ($XDG_DATA_HOME/icons, ~/.icons, $XDG_DATA_DIRS/icons, /usr/share/pixmaps).
  explicit IconResolver(std::optional<std::vector<std::filesystem::path>> search_path = std::nullopt);
  ~IconResolver();
  IconResolver(const IconResolver&) = delete;
  IconResolver& operator=(const IconResolver&) = delete;

  // `icon` is a GIcon's text form (g_icon_to_string): a theme name or an absolute path.
  std::optional<std::string> data_url(const std::string& icon);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The image in `file` (its bytes) scaled to fit kIconSize as a PNG data URL, under the
// limits above; absent when it does not decode.
std::optional<std::string> icon_bytes_to_data_url(const std::string& file);

}  // namespace velkin::system::os::xdg
