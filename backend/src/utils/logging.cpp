/*
 * Filters log records by target and level and writes them as formatted lines to standard output.
 * `initialize_logging` must run first: it builds one `Pipeline` from the environment or the
 * default filter and publishes it through two atomic pointers, one for writing and querying, one
 * for later filter changes. Until then `enabled` answers false and `write` drops its record.
 * `write` does not consult the filter itself; `enabled` does. Filter changes take the pipeline's
 * lock exclusively, and readers of the filter share it.
 */
#include "utils/logging.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace velkin::log {

namespace detail {
// A copy of the filter's `max_level()`, refreshed by `Pipeline::set_filter`. It is Off until a
// filter is set, which matches `enabled` refusing everything before then.
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
}

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LevelFilter::Trace;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "off") return LevelFilter::Off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at the first '=': "net = debug" gives target "net" at debug, while "a=b=debug" fails
// because "b=debug" is no level. A bare level gets the empty target, which is a prefix of every
// target and so acts as the default.
tl::expected<Directive, std::string> parse_directive(std::string_view item) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(item);
    if (!level) return tl::unexpected(fmt::format("invalid filter directive: `{}` is not a level", item));
    return Directive{"", *level};
  }
  const auto target = trim(item.substr(0, eq));
  const auto level_text = trim(item.substr(eq + 1));
  if (!valid_target(target)) return tl::unexpected(fmt::format("invalid filter directive: bad target `{}`", target));
  auto level = parse_level(level_text);
  if (!level) return tl::unexpected(fmt::format("invalid filter directive: unknown level `{}`", level_text));
  return Directive{std::string(target), *level};
}

// Calls `f` with each non-empty, trimmed, comma-separated item.
template <class F>
void for_each_item(std::string_view text, F&& f) {
  while (true) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// Our line format for spdlog's sinks; the record's target travels as the logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    // The record only borrows views into `msg`, so the line has to be built before this call
    // returns. A message without a source location has a null filename, and a string_view must not
    // be built from that.
    const Record record{
        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        from_spdlog(msg.level),
        msg.source.filename ? std::string_view(msg.source.filename) : std::string_view(),
        msg.source.line,
        std::string_view(msg.payload.data(), msg.payload.size()),
    };
    const auto line = format_line(record, micros, colour_);
    dest.append(line.data(), line.data() + line.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

  static Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return Level::Trace;
      case spdlog::level::debug: return Level::Debug;
      case spdlog::level::info: return Level::Info;
      case spdlog::level::warn: return Level::Warn;
      default: return Level::Error;
    }
  }

 private:
  bool colour_;
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The installed destination: the filter behind its lock, and the output sink.
struct Pipeline {
  std::shared_mutex lock;
  Filter filter;
  // Set before the pipeline is published and not replaced afterwards, so `write` uses it without
  // `lock`; the _mt sink guards its output with its own mutex.
  std::shared_ptr<spdlog::sinks::sink> sink;

  void set_filter(Filter f) {
    const auto max = static_cast<std::uint8_t>(f.max_level());
    {
      std::unique_lock guard(lock);
      filter = std::move(f);
    }
    detail::max_level.store(max, std::memory_order_relaxed);
  }
};

std::atomic<Pipeline*> g_destination{nullptr};
// The reload handle's slot: filled once, never emptied.
std::atomic<Pipeline*> g_reload_slot{nullptr};

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

tl::expected<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  std::optional<std::string> error;
  for_each_item(text, [&](std::string_view item) {
    if (error) return;
    auto d = parse_directive(item);
    if (!d) {
      error = d.error();
      return;
    }
    out.push_back(std::move(*d));
  });
  if (error) return tl::unexpected(*error);
  return Filter(std::move(out));
}

Filter Filter::parse_lenient(std::string_view text, std::vector<std::string>& notices) {
  std::vector<Directive> out;
  for_each_item(text, [&](std::string_view item) {
    auto d = parse_directive(item);
    if (d) {
      out.push_back(std::move(*d));
    } else {
      notices.push_back(fmt::format("ignoring `{}`: {}", item, d.error()));
    }
  });
  // With no usable directive the filter would refuse everything, so errors from all targets are
  // let through instead. One good item is enough to prevent this: "velkin=loud,info" yields a
  // notice and plain info.
  if (out.empty()) out.push_back(Directive{"", LevelFilter::Error});
  return Filter(std::move(out));
}

// The longest matching target decides alone, and >= lets the later of two equal ones win. With
// "info,velkin=warn", an Info record from "velkin::json" is refused although the default would
// pass it. Matching is by plain text prefix, so "net" also covers "network".
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->level != LevelFilter::Off &&
         static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(best->level);
}

// Smaller numbers are more verbose, so the minimum is a bound on what can pass. It can be too
// generous: "velkin=trace,velkin=warn" gives Trace, though the second directive refuses trace
// records. An empty filter gives Off.
LevelFilter Filter::max_level() const {
  auto max = LevelFilter::Off;
  for (const auto& d : directives_) {
    if (static_cast<std::uint8_t>(d.level) < static_cast<std::uint8_t>(max)) max = d.level;
  }
  return max;
}

std::string Filter::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) {
      out += d.target;
      out += '=';
    }
    out += level_filter_name(d.level);
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_filter_name(LevelFilter f) {
  switch (f) {
    case LevelFilter::Trace: return "trace";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Info: return "info";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Error: return "error";
    case LevelFilter::Off: return "off";
  }
  return "off";
}

std::string format_line(const Record& record, std::optional<std::int64_t> unix_micros, bool colour) {
  std::string stamp = "<unknown time>";
  if (unix_micros) {
    // Division truncates toward zero, so times before the epoch are rounded down by hand to keep
    // the microseconds in 0..999999: -1 gives secs -1 and micros 999999, where plain division
    // would give 0 and -1.
    const std::int64_t secs = *unix_micros >= 0 ? *unix_micros / 1'000'000 : (*unix_micros - 999'999) / 1'000'000;
    const auto micros = *unix_micros - secs * 1'000'000;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r fills the caller's buffer, so threads can format at once. It returns null when the
    // year does not fit, and the placeholder then stays.
    if (gmtime_r(&t, &tm) != nullptr) {
      stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    }
  }
  const auto level = level_name(record.level);
  const std::string_view dim = colour ? kDim : "";
  const std::string_view reset = colour ? kReset : "";
  const std::string_view lcolour = colour ? level_colour(record.level) : "";
  // The level is right-aligned to five characters, so INFO gets a leading blank and the columns
  // after it line up.
  return fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}{}:{}:{} {}\n", dim, stamp, reset, lcolour, level, reset, dim,
                     record.target, reset, dim, record.file, record.line, reset, record.message);
}

bool enabled(std::string_view target, Level level) {
  Pipeline* p = g_destination.load(std::memory_order_acquire);
  if (p == nullptr) return false;
  std::shared_lock guard(p->lock);
  return p->filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view file, int line, std::string_view message) {
  Pipeline* p = g_destination.load(std::memory_order_acquire);
  if (p == nullptr) return;
  // spdlog takes the file name as a C string, so `file` must view null-terminated text, such as a
  // string literal; its length is not passed on.
  spdlog::source_loc loc{file.data(), line, ""};
  spdlog::details::log_msg msg(loc, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  p->sink->log(msg);
}

namespace {
// Set once the pipeline took its filter from VELKIN_LOG.
std::atomic<bool> g_filter_from_environment{false};
}  // namespace

// Returns false if the environment chose the filter, which then outranks the setting, and true
// once the setting is applied. Call it after `initialize_logging`, which fills the flag and the
// reload slot; earlier, it returns the error from `update_log_level`.
tl::expected<bool, std::string> apply_debug_setting_at_startup(bool debug) {
  if (g_filter_from_environment.load(std::memory_order_acquire)) return false;
  if (auto switched = update_log_level(debug); !switched) return tl::unexpected(std::move(switched.error()));
  return true;
}

tl::expected<void, std::string> initialize_logging() {
  const char* env = std::getenv(kFilterEnvVar);
  const std::string fallback = env != nullptr ? std::string(env) : std::string(kDefaultFilter);

  std::vector<std::string> notices;
  Filter initial;
  if (env != nullptr) {
    // A variable that fails strict parsing is read again leniently, which keeps its good items and
    // collects a notice for each bad one.
    if (auto strict = Filter::parse(env)) {
      initial = std::move(*strict);
    } else {
      initial = Filter::parse_lenient(fallback, notices);
    }
  } else {
    initial = Filter::parse_lenient(fallback, notices);
  }
  // On a first call no destination is installed yet, so the notices go to standard error.
  for (const auto& n : notices) std::cerr << n << '\n';

  const char* no_colour = std::getenv("NO_COLOR");
  // NO_COLOR switches colour off only when it is set and not empty.
  const bool colour = no_colour == nullptr || *no_colour == '\0';

  // Installing twice keeps the first destination; the reload slot then refuses.
  Pipeline* installed = g_destination.load(std::memory_order_acquire);
  if (installed == nullptr) {
    auto* p = new Pipeline();  // lives until the process ends, like the records it writes
    p->sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    p->sink->set_formatter(std::make_unique<LineFormatter>(colour));
    p->sink->set_level(spdlog::level::trace);
    p->set_filter(std::move(initial));
    Pipeline* expected = nullptr;
    // The pipeline is complete before the exchange makes it visible to other threads. If another
    // thread was first, the exchange fails and puts the winner into `expected`, and this copy can
    // be deleted because no other thread has seen it.
    if (!g_destination.compare_exchange_strong(expected, p)) {
      delete p;
      p = expected;
    }
    installed = p;
  }

  Pipeline* empty = nullptr;
  if (!g_reload_slot.compare_exchange_strong(empty, installed)) {
    return tl::unexpected(std::string("Failed to set log reload handle - already initialized"));
  }
  g_filter_from_environment.store(env != nullptr, std::memory_order_release);
  LOG_INFO("Initial filter: {}", current_filter());
  return {};
}

// Replaces the whole filter, including one taken from the environment;
// `apply_debug_setting_at_startup` is where that case is held back.
tl::expected<void, std::string> update_log_level(bool debug) {
  auto filter = Filter::parse(debug ? kDebugFilter : kDefaultFilter);
  if (!filter) return tl::unexpected("Failed to create log filter: " + filter.error());
  Pipeline* p = g_reload_slot.load(std::memory_order_acquire);
  if (p == nullptr) return tl::unexpected(std::string("Log reload handle not initialized"));
  p->set_filter(std::move(*filter));
  return {};
}

std::string current_filter() {
  Pipeline* p = g_destination.load(std::memory_order_acquire);
  if (p == nullptr) return {};
  std::shared_lock guard(p->lock);
  return p->filter.to_string();
}

}  // namespace velkin::log
