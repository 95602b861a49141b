#include "system/os/macos/bounded_file.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkin::system::os::macos {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool regular_and_small(const struct stat& st, std::size_t max_bytes) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<std::size_t>(st.st_size) <= max_bytes;
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // stat first so that a device is never opened; O_NONBLOCK covers a swap between the two.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !regular_and_small(st, max_bytes)) return std::nullopt;
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  if (::fstat(file.fd, &st) != 0 || !regular_and_small(st, max_bytes)) return std::nullopt;

  // The file may grow while it is read: read at most one byte past the cap to notice.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) return std::nullopt;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::nullopt;
  out.resize(got);
  return out;
}

}  // namespace velkin::system::os::macos
