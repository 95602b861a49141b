#pragma once
// GLib's structured log (GLib, GTK and WebKit's UI-process side) forwarded into our log.
//
// A record of log domain D goes to the target "velkin_framework::<d>", D lower-cased, or
// "velkin_framework::glib" when it has none, so the usual filter directives apply to it.

#include <string>
#include <string_view>

#include "utils/logging.hpp"

namespace velkin::framework::gtk {

// Installs the forwarding writer; the first call wins, later ones do nothing (GLib allows
// one writer per process). Any thread.
void install_glib_log_writer();

// ERROR and CRITICAL -> Error, WARNING -> Warn, MESSAGE and INFO -> Info, DEBUG -> Debug;
// `glib_level` is a GLogLevelFlags value, flag bits allowed.
log::Level glib_log_level(unsigned glib_level);
std::string glib_log_target(std::string_view domain);

}  // namespace velkin::framework::gtk
