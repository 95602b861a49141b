#pragma once
// Logging: one line per record on standard output, filtered by target.
//
// A record's target is the module path of the code that emits it ("velkin_lib::settings").
// Each namespace names its own target with a `kLogTarget` constant; the LOG_* macros
// pick up the innermost one by ordinary name lookup, so a file only says
//   namespace velkin::settings { inline constexpr std::string_view kLogTarget = "velkin_lib::settings"; }
// once, in a header of its module.
//
// The filter is a list of directives ("velkin_lib=info,velkin_framework=warn"); the
// directive with the longest matching target prefix decides, and records no directive
// covers are dropped. The active filter can be swapped at run time (`update_log_level`),
// from any thread; records already being written finish under the old one.
//
// Line format: "<UTC time with microseconds>Z <LEVEL> <target>: <file>:<line>: <message>",
// the level right-aligned in five characters, coloured unless NO_COLOR is non-empty.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace velkin {
// Target of code directly in `velkin`.
inline constexpr std::string_view kLogTarget = "velkin_lib";
}  // namespace velkin

namespace velkin::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A directive's threshold: a level, or Off (nothing).
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The environment variable holding the initial filter.
inline constexpr const char* kFilterEnvVar = "VELKIN_LOG";
// Target prefix of the desktop framework layer (framework/).
inline constexpr std::string_view kFrameworkTarget = "velkin_framework";
inline constexpr std::string_view kDefaultFilter = "velkin_lib=info,velkin_framework=warn";
inline constexpr std::string_view kDebugFilter = "velkin_lib=debug,velkin_framework=debug";

struct Directive {
  std::string target;  // empty: a bare level, covering every target
  LevelFilter level = LevelFilter::Off;
};

class Filter {
 public:
  Filter() = default;  // no directives: nothing is shown
  explicit Filter(std::vector<Directive> directives);

  // Every directive must parse; the first bad one is the error. Empty items between
  // commas are ignored, so "" is a filter without directives.
  static tl::expected<Filter, std::string> parse(std::string_view text);
  // Skips bad directives, adding one notice per skipped directive. When no directive is
  // left (the text is empty or every directive is bad), a single bare "error" directive
  // stands in, so errors of every target still show.
  static Filter parse_lenient(std::string_view text, std::vector<std::string>& notices);

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive lets through; Off when none.
  LevelFilter max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }
  // The directives joined by commas, "target=level" or a bare "level".
  std::string to_string() const;

 private:
  std::vector<Directive> directives_;
};

std::string_view level_name(Level level);          // "TRACE" ... "ERROR"
std::string_view level_filter_name(LevelFilter f);  // "trace" ... "off"

struct Record {
  std::string_view target;
  Level level;
  std::string_view file;
  int line;
  std::string_view message;
};

// Renders one record as its output line, including the final newline. `unix_micros` is
// the record's time in microseconds since the epoch; absent renders "<unknown time>".
std::string format_line(const Record& record, std::optional<std::int64_t> unix_micros, bool colour);

// Sets up the process-wide pipeline from VELKIN_LOG and NO_COLOR (see the header
// comment); reports bad directives on standard error. Fails when called twice:
// "Failed to set log reload handle - already initialized".
tl::expected<void, std::string> initialize_logging();

// Switches to the debug filter or back to the default one (never the variable's).
// Errors: "Log reload handle not initialized", "Failed to reload log filter: ...".
tl::expected<void, std::string> update_log_level(bool debug);

// The `debugMode` setting as start-up reads it: switches like `update_log_level`, unless
// VELKIN_LOG gave the filter, which then stays in force. Answers whether it switched.
tl::expected<bool, std::string> apply_debug_setting_at_startup(bool debug);

// The text of the filter in force, for diagnostics and tests.
std::string current_filter();

// Hot path of the macros: a relaxed check against the filter's most verbose level, then
// the full check under the filter's read lock.
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view file, int line, std::string_view message);

namespace detail {
extern std::atomic<std::uint8_t> max_level;  // LevelFilter of the active filter
}

}  // namespace velkin::log

#define VELKIN_LOG_AT(lvl, ...)                                                                       \
  do {                                                                                                \
    if (static_cast<std::uint8_t>(lvl) >=                                                             \
            ::velkin::log::detail::max_level.load(std::memory_order_relaxed) &&                       \
        ::velkin::log::enabled(kLogTarget, lvl)) {                                                    \
      ::velkin::log::write(kLogTarget, lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));          \
    }                                                                                                 \
  } while (false)

#define LOG_TRACE(...) VELKIN_LOG_AT(::velkin::log::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(...) VELKIN_LOG_AT(::velkin::log::Level::Debug, __VA_ARGS__)
#define LOG_INFO(...) VELKIN_LOG_AT(::velkin::log::Level::Info, __VA_ARGS__)
#define LOG_WARN(...) VELKIN_LOG_AT(::velkin::log::Level::Warn, __VA_ARGS__)
#define LOG_ERROR(...) VELKIN_LOG_AT(::velkin::log::Level::Error, __VA_ARGS__)
