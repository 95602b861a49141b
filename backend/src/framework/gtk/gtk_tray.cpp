#include "framework/gtk/gtk_tray.hpp"

#include <cctype>
#include <cerrno>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "framework/gtk/gtk_app.hpp"
#include "utils/logging.hpp"

namespace velkin::framework::gtk {

namespace {

// The indicator's secondary activation goes to a menu item of our choosing, and only while
// that item is visible; a visible entry of the menu itself would show in the host. So the
// target sits, visible, in the submenu of a hidden entry: hosts never show it, and the
// indicator still activates it. Seen with libayatana-appindicator 0.5.90; needed while the
// indicator has no activation signal of its own.
namespace secondary_activation {

GtkWidget* add_target(GtkWidget* menu) {
  GtkWidget* holder = gtk_menu_item_new();
  GtkWidget* submenu = gtk_menu_new();
  GtkWidget* target = gtk_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(submenu), target);
  gtk_widget_show(target);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), submenu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), holder);  // left hidden
  return target;
}

}  // namespace secondary_activation

// Where an icon's image goes: the indicator takes an icon name and a folder to find it in.
std::string write_icon(const std::string& id, const std::vector<std::uint8_t>& png) {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + id;
  GError* error = nullptr;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0 ||
      !g_file_set_contents((dir + "/tray-icon.png").c_str(), reinterpret_cast<const gchar*>(png.data()),
                           static_cast<gssize>(png.size()), &error)) {
    LOG_WARN("The tray icon's image cannot be written to {}: {}", dir,
             error != nullptr ? error->message : g_strerror(errno));
    g_clear_error(&error);
    return {};
  }
  return dir;
}

// Without a tray host the indicator falls back to a status icon and looks for our folder in
// the default icon theme's search path, reading past the end of that list until it finds it
// (libayatana-appindicator 0.5.92; seen as a crash under AddressSanitizer). With the folder
// already in the list the search ends there.
void add_to_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], dir.c_str()) == 0;
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

struct GtkTray::Indicator {
  struct Item {
    Indicator* owner;
    std::string id;
    GtkWidget* widget;
  };

  GtkTray* tray = nullptr;
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;    // one reference of ours
  GtkWidget* target = nullptr;  // of the secondary activation
  std::vector<std::unique_ptr<Item>> items;

  static void chosen(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    item->owner->tray->deliver_menu_event(item->owner->id, item->id);
  }

  static void activated(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Indicator*>(data);
    self->tray->deliver_icon_event(self->id, TrayClick{MouseButton::Left, MouseButtonState::Down});
    self->tray->deliver_icon_event(self->id, TrayClick{MouseButton::Left, MouseButtonState::Up});
  }

  void close() {
    for (const auto& item : items) g_signal_handlers_disconnect_by_data(item->widget, item.get());
    g_signal_handlers_disconnect_by_data(target, this);
    g_object_unref(indicator);  // leaves the bus
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    indicator = nullptr;
    menu = target = nullptr;
  }
};

std::string indicator_id(std::string_view product_name, std::size_t n) {
  std::string id;
  bool gap = false;
  for (const unsigned char c : product_name) {
    if (std::isalnum(c) != 0) {
      if (gap && !id.empty()) id += '-';
      id += static_cast<char>(std::tolower(c));
      gap = false;
    } else {
      gap = true;
    }
  }
  if (id.empty()) id = "tray";
  if (n > 1) id += "-" + std::to_string(n);
  return id;
}

GtkTray::GtkTray(GtkApp& app) : Tray(app), app_(app) {}

GtkTray::~GtkTray() = default;

void GtkTray::close() {
  for (auto& indicator : indicators_) indicator->close();
  indicators_.clear();
  closed_ = true;
}

GtkWidget* GtkTray::menu_widget(std::string_view icon_id) const {
  for (const auto& i : indicators_) {
    if (i->id == icon_id) return i->menu;
  }
  return nullptr;
}

GtkWidget* GtkTray::activation_widget(std::string_view icon_id) const {
  for (const auto& i : indicators_) {
    if (i->id == icon_id) return i->target;
  }
  return nullptr;
}

tl::expected<std::string, std::string> GtkTray::create_icon_impl(const TrayIconOptions& options) {
  if (closed_) return tl::unexpected(std::string(kEndedError));
  auto self = std::make_unique<Indicator>();
  self->tray = this;
  self->id = indicator_id(app_.product_name(), indicators_.size() + 1);

  const std::string icon_dir = options.icon_png.empty() ? std::string() : write_icon(self->id, options.icon_png);
  if (!icon_dir.empty()) add_to_icon_search_path(icon_dir);
  self->indicator =
      icon_dir.empty()
          ? app_indicator_new(self->id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(self->id.c_str(), "tray-icon", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        icon_dir.c_str());
  if (self->indicator == nullptr) return tl::unexpected("the tray icon " + self->id + " cannot be created");
  app_indicator_set_title(self->indicator, options.tooltip.c_str());
  if (options.title) app_indicator_set_label(self->indicator, options.title->c_str(), options.title->c_str());

  self->menu = gtk_menu_new();
  g_object_ref_sink(self->menu);
  for (const auto& entry : options.menu.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_widget_set_sensitive(widget, entry.enabled);
    self->items.push_back(std::make_unique<Indicator::Item>(Indicator::Item{self.get(), entry.id, widget}));
    g_signal_connect(widget, "activate", G_CALLBACK(&Indicator::chosen), self->items.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(self->menu), widget);
    gtk_widget_show(widget);
  }
  self->target = secondary_activation::add_target(self->menu);
  g_signal_connect(self->target, "activate", G_CALLBACK(&Indicator::activated), self.get());
  app_indicator_set_menu(self->indicator, GTK_MENU(self->menu));
  app_indicator_set_secondary_activate_target(self->indicator, self->target);
  app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_ACTIVE);

  LOG_DEBUG("Created the tray icon {}", self->id);
  indicators_.push_back(std::move(self));
  return indicators_.back()->id;
}

}  // namespace velkin::framework::gtk
