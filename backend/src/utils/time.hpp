#pragma once
// UTC time as RFC 3339 text.

#include <chrono>
#include <string>

namespace velkin::utils {

enum class UtcDesignator { Z, Offset };  // "Z" or "+00:00"

// Date and time to the second, then a fraction only when the sub-second part is not zero
// (3 digits for whole milliseconds, 6 for whole microseconds, else 9), then the designator.
std::string format_rfc3339(std::chrono::system_clock::time_point t, UtcDesignator designator);

}  // namespace velkin::utils
