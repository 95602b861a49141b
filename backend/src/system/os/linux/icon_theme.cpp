/*
 * Resolves a desktop entry's icon text to a file, then turns that file into a PNG data URL.
 * IconResolver::data_url finds the path, either through the GTK theme or from a file icon, reads
 * the bytes under a cap and passes them to icon_bytes_to_data_url, which decodes, shrinks and
 * re-encodes them. The theme is the one thing kept between calls; its mutex is held for the lookup
 * alone, so reading and decoding happen outside the lock.
 */
#include "system/os/linux/icon_theme.hpp"

#include <algorithm>
#include <mutex>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "system/os/macos/bounded_file.hpp"
#include "system/os/macos/bundle.hpp"

namespace velkin::system::os::xdg {

namespace fs = std::filesystem;

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// What the size-prepared handler decided, before the loader allocates any pixels.
struct SizeCheck {
  bool too_large = false;
};

// Runs inside gdk_pixbuf_loader_write or close, once the header gives the size. The smaller of the
// two ratios keeps the proportions: 512x256 gives min(0.25, 0.5) = 0.25, hence 128x64. A very flat
// 1000x2 image would round to a height of 0, which the loader takes as a refusal, so each side is
// at least 1. Scalable images skip the side limit because they are always rendered at the target
// size.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  const bool scalable = format != nullptr && gdk_pixbuf_format_is_scalable(format);
  if (width <= 0 || height <= 0 || (!scalable && (width > kMaxIconSide || height > kMaxIconSide))) {
    check->too_large = true;
    // A size of zero makes the format module give up instead of allocating the image.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  if (scalable || width > kIconSize || height > kIconSize) {
    const double scale = std::min(static_cast<double>(kIconSize) / width, static_cast<double>(kIconSize) / height);
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale + 0.5)),
                               std::max(1, static_cast<int>(height * scale + 0.5)));
  }
}

}  // namespace

std::optional<std::string> icon_bytes_to_data_url(const std::string& file) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  SizeCheck check;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);

  // Small pieces, so that a refused size stops the feeding before the rest is decoded.
  constexpr std::size_t kChunk = 16 * 1024;
  bool ok = true;
  for (std::size_t at = 0; ok && at < file.size() && !check.too_large; at += kChunk) {
    const std::size_t n = std::min(kChunk, file.size() - at);
    ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(file.data() + at), n, nullptr);
  }
  // close() must run in every case: a loader finalised unclosed warns.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!ok || !closed || check.too_large) return std::nullopt;

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  // The handler can only request a size, so the decoded result is measured again before it is
  // encoded.
  if (pixbuf == nullptr || gdk_pixbuf_get_width(pixbuf) > kMaxIconSide ||
      gdk_pixbuf_get_height(pixbuf) > kMaxIconSide) {
    return std::nullopt;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
  GCharPtr owned(buffer);
  return macos::png_data_url(std::string_view(buffer, size));
}

struct IconResolver::Impl {
  std::mutex mutex;  // GtkIconTheme is not thread-safe
  GObjectPtr<GtkIconTheme> theme;
};

IconResolver::IconResolver(std::optional<std::vector<fs::path>> search_path) : impl_(std::make_unique<Impl>()) {
  impl_->theme.reset(gtk_icon_theme_new());
  if (search_path) {
    std::vector<std::string> texts;
    texts.reserve(search_path->size());
    for (const auto& dir : *search_path) texts.push_back(dir.string());
    // These pointers borrow from `texts`, so they are taken after it is filled, and it must stay
    // unchanged until GTK has been called.
    std::vector<const gchar*> pointers;
    pointers.reserve(texts.size());
    for (const auto& text : texts) pointers.push_back(text.c_str());
    gtk_icon_theme_set_search_path(impl_->theme.get(), pointers.data(), static_cast<gint>(pointers.size()));
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
IconResolver::~IconResolver() = default;

std::optional<std::string> IconResolver::data_url(const std::string& icon) {
  GObjectPtr<GIcon> gicon(g_icon_new_for_string(icon.c_str(), nullptr));
  if (!gicon) return std::nullopt;

  std::optional<fs::path> file;
  // An absolute path parses to a file icon and a plain name to a themed one; any other kind of
  // GIcon leaves `file` absent.
  if (G_IS_FILE_ICON(gicon.get())) {
    GCharPtr path(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(gicon.get()))));
    if (path) file = fs::path(path.get());
  } else if (G_IS_THEMED_ICON(gicon.get())) {
    // `info` is declared after the lock, so it is released before the mutex is. It also owns the
    // file name, which is why that is copied into `file` within this block.
    std::lock_guard lock(impl_->mutex);
    GObjectPtr<GtkIconInfo> info(
        gtk_icon_theme_lookup_by_gicon(impl_->theme.get(), gicon.get(), kIconSize, static_cast<GtkIconLookupFlags>(0)));
    if (info) {
      if (const gchar* name = gtk_icon_info_get_filename(info.get())) file = fs::path(name);
    }
  }
  if (!file) return std::nullopt;

  auto bytes = macos::read_regular_file(*file, kMaxIconFileBytes);
  if (!bytes) return std::nullopt;
  return icon_bytes_to_data_url(*bytes);
}

}  // namespace velkin::system::os::xdg
