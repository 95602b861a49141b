#pragma once
// Replacing a file whole, so that a crash or a full disk never leaves half of it.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <tl/expected.hpp>

namespace velkin::utils {

// Writes `content` to a new file beside `path` (same folder, so the rename cannot cross file
// systems), with permission bits `mode`, flushes it to disk, renames it over `path` and
// flushes the folder. On failure the temporary file is removed, `path` is untouched, and the
// error is the system's text ("No space left on device").
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                      mode_t mode = 0600);

}  // namespace velkin::utils
