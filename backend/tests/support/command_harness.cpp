/*
 * Reads and writes whole files for tests in binary mode, so the bytes pass through unchanged.
 */
#include "support/command_harness.hpp"

#include <fstream>
#include <sstream>

namespace velkin::testing {

// A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace velkin::testing
