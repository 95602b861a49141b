#pragma once
// Reading files from outside the process and writing our own, safely.
//
// Reading: only a regular file is opened for reading, non-blocking, and read up to a cap,
// so a FIFO, a socket or a device standing where a file should be is an error at once,
// never a wait, and a huge file costs nothing.
//
// Writing: the content goes to a temporary file beside the target ("<name>.XXXXXX", the
// X a random suffix), which is flushed and renamed over the target, so the target holds
// either the old or the whole new content, whatever happens. While a writer works on its
// temporary file it holds an exclusive flock(2) on it; a process that dies mid-write
// (killed, out of power) releases it, which is how `remove_stale_temporary_files` tells
// a leftover from a live writer's file. A target that is a symbolic link is written
// through the link: the temporary file lies beside the link's final target and replaces
// it, and the link stays.
//
// All functions are blocking and may be called from any thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velkin::utils {

struct FileError {
  enum class Kind {
    NotFound,    // nothing at the path (ENOENT), or a path component is a plain file (ENOTDIR)
    NotRegular,  // a directory, FIFO, socket or device
    TooLarge,    // more than the cap
    System,      // any other failure of the operating system
  };
  Kind kind;
  // The operating system's text ("Permission denied", "Is a directory"), "not a regular
  // file", or "file of N bytes exceeds the limit of M bytes".
  std::string message;
};

// The whole content of `path` (symbolic links followed) when it is a regular file of at
// most `max_bytes` bytes.
tl::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the content of `path` (or of the file its symbolic links lead to) with
// `content`, atomically as described above. The file then has `mode`, whatever it had
// before and whatever the umask (the content may hold credentials). Fails with the
// operating system's text; the target is then unchanged and no temporary file is left.
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                      unsigned mode = 0600);

// Removes the temporary files of `write_file_atomically` for `path` that no live writer
// holds: regular files of this user beside the final target, named "<name>." and six
// letters or digits. Returns the names removed; a folder that cannot be listed removes
// nothing.
std::vector<std::string> remove_stale_temporary_files(const std::filesystem::path& path);

// Where writes to `path` end up: `path` with the symbolic links of its last component
// followed (up to 40 of them), a dangling link giving its target.
std::filesystem::path write_target(const std::filesystem::path& path);

}  // namespace velkin::utils
