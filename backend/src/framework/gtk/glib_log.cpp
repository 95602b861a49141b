/*
 * Routes GLib's structured log records into the application's log. Once installed, forward_record
 * runs for each record, picks out the fields it needs, maps domain and level to ours, and writes
 * the record if that target and level are enabled.
 */
#include "framework/gtk/glib_log.hpp"

#include <cstdlib>
#include <mutex>

#include <glib.h>

namespace velkin::framework::gtk {

namespace {

std::string_view field_text(const GLogField& field) {
  const auto* text = static_cast<const char*>(field.value);
  if (text == nullptr) return {};
  // A negative length marks a NUL-terminated string; otherwise it is the exact byte count. The
  // view borrows GLib's memory, so it must not be kept beyond the writer call.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput forward_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain, message, file, line;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    else if (key == "MESSAGE") message = field_text(fields[i]);
    else if (key == "CODE_FILE") file = field_text(fields[i]);
    else if (key == "CODE_LINE") line = field_text(fields[i]);
  }
  const auto target = glib_log_target(domain);
  const auto lvl = glib_log_level(level);
  if (log::enabled(target, lvl)) {
    // The writer needs a NUL-terminated file name; GLib's fields need not be.
    const std::string file_name(file);
    log::write(target, lvl, file_name, std::atoi(std::string(line).c_str()), message);
  }
  // Records our filter drops are reported as handled too.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_writer() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&forward_record, nullptr, nullptr); });
}

log::Level glib_log_level(unsigned glib_level) {
  // Removes the flag bits, so a fatal WARNING still maps to Warn.
  const unsigned level = glib_level & G_LOG_LEVEL_MASK;
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((level & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  // Custom levels without a standard bit end here along with DEBUG.
  return log::Level::Debug;
}

std::string glib_log_target(std::string_view domain) {
  std::string target(log::kFrameworkTarget);
  target += "::";
  if (domain.empty()) return target + "glib";
  // "GLib-GObject" ends in "glib-gobject"; only A to Z change, other bytes are kept.
  for (const char c : domain) target.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return target;
}

}  // namespace velkin::framework::gtk
