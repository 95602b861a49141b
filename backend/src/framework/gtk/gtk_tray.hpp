#pragma once
// Inside the GTK framework: tray icons as AppIndicators (libayatana-appindicator). Each icon
// is exported on the session bus as a StatusNotifierItem with its menu; a StatusNotifier host
// (or, without one, the XEmbed tray) shows it. Without any host the icon still exists on the
// bus, invisible, so creating it succeeds under a bare X server too.
//
// What the host reports (see tray.hpp): choosing a menu entry, and the indicator's secondary
// activation, delivered as a left click (down, then up).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tray.hpp"

typedef struct _GtkWidget GtkWidget;

namespace velkin::framework::gtk {

class GtkApp;

class GtkTray final : public Tray {
 public:
  explicit GtkTray(GtkApp& app);
  ~GtkTray() override;

  // Main thread: removes every icon from the bus and frees its menu; later icons fail.
  void close();
  // Main thread: the menu of icon `icon_id`, null when there is none; for tests, which
  // activate its entries as the host would.
  GtkWidget* menu_widget(std::string_view icon_id) const;
  // Main thread: the widget whose activation is the icon's secondary activation.
  GtkWidget* activation_widget(std::string_view icon_id) const;

 protected:
  tl::expected<std::string, std::string> create_icon_impl(const TrayIconOptions& options) override;

 private:
  struct Indicator;

  GtkApp& app_;
  std::vector<std::unique_ptr<Indicator>> indicators_;  // main thread
  bool closed_ = false;
};

// The indicator id of the `n`-th icon (from 1) of a product: its name in lower case with
// runs of other characters than letters and digits as one "-", then "-<n>" from the second
// on: "Velkin Launcher" gives "velkin-launcher", "velkin-launcher-2".
std::string indicator_id(std::string_view product_name, std::size_t n);

}  // namespace velkin::framework::gtk
