/*
 * Splits the time into whole seconds, which gmtime_r turns into UTC fields, and a nanosecond
 * remainder, which decides the fraction's width.
 */
#include "utils/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace velkin::utils {

std::string format_rfc3339(std::chrono::system_clock::time_point t, UtcDesignator designator) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1.5 s gives
  // -1 and -500000000, corrected here to -2 and 500000000.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    // 120000000 ns prints as ".120", 5000 as ".000005" and 1500 as ".000001500".
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += designator == UtcDesignator::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace velkin::utils
