/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target, so a
 * reader sees either the old content or the new.
 */
#include "utils/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velkin::utils {

namespace {

std::string system_error_text(int err) { return std::make_error_code(static_cast<std::errc>(err)).message(); }

}  // namespace

tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                      mode_t mode) {
  // For "/d/a.json" this gives "/d/a.json.XXXXXX"; mkostemp overwrites the six X's in place, so
  // tmpl then holds the real name.
  std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(system_error_text(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return tl::unexpected(system_error_text(err));
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    // A write may take fewer bytes than asked: with 10 to write and 4 taken, the next round starts
    // at offset 4 with 6 left.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(fd) != 0) return abandon(errno);
  // abandon is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return tl::unexpected(system_error_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return tl::unexpected(system_error_text(err));
  }
  // Make the rename itself durable.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace velkin::utils
