/*
 * Reads a regular file up to a size cap, replaces a file through a temporary one, and removes
 * temporaries that interrupted writes left behind. Writer and cleaner work to one agreement: both
 * find the real target through write_target, use the same name pattern, and rely on flock. The
 * writer holds the lock until its file has been renamed, and the cleaner deletes only what it can
 * lock at once.
 */
#include "utils/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace velkin::utils {

namespace fs = std::filesystem;

namespace {

// Ends the walk when links form a circle, such as a to b to a.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kSuffixLength = 6;  // mkostemp's XXXXXX

std::string system_text(int err) { return std::make_error_code(static_cast<std::errc>(err)).message(); }

// Sole owner of a descriptor, with -1 meaning none. It can be moved into a new object but not
// copied or assigned, so a descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports close(2)'s error.
  int close() {
    const int rc = ::close(fd_);
    // Cleared whatever close returned, so the destructor does not close a number that may by then
    // belong to another file.
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

FileError not_regular(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return {FileError::Kind::NotRegular, system_text(EISDIR)};
  return {FileError::Kind::NotRegular, "not a regular file"};
}

// The size is the one known when the limit was hit; for a file that grew during reading, that is
// the bytes read so far.
FileError too_large(std::uintmax_t size, std::size_t max_bytes) {
  return {FileError::Kind::TooLarge, fmt::format("file of {} bytes exceeds the limit of {} bytes", size, max_bytes)};
}

FileError from_errno(int err) {
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
  if (err == ENOENT || err == ENOTDIR) return {FileError::Kind::NotFound, system_text(err)};
  return {FileError::Kind::System, system_text(err)};
}

// With the prefix "a.json." a name must be 7 + 6 = 13 characters long: "a.json.x7Qp2Z" matches,
// "a.json.tmp" does not.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix)) return false;
  const auto suffix = name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Best effort: a folder that cannot be opened or flushed is not reported. An empty path stands for
// the current folder, which is what parent_path gives for a bare file name.
void sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// A new temporary file beside `target`, locked by us. A cleaner may have locked and
// removed a file we had just made (the lock comes a moment after the name); then we
// make another.
tl::expected<std::pair<Fd, std::string>, std::string> make_locked_temporary(const fs::path& target) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string name = (target.parent_path() / (target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return tl::unexpected(system_text(errno));
    int rc = 0;
    // Waits while a cleaner holds the lock, and starts again when a signal interrupts the wait.
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (rc != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlink(name.c_str());
      return tl::unexpected(system_text(err));
    }
    // A link count of 0 means the name was removed before we got the lock, so a rename would have
    // nothing to move. Once the count is seen above 0, our lock keeps cleaners off.
    if (st.st_nlink > 0) return std::pair{std::move(fd), std::move(name)};
  }
  return tl::unexpected(system_text(EAGAIN));
}

}  // namespace

tl::expected<std::string, FileError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // stat first, so that a device is never opened; O_NONBLOCK covers a swap in between.
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(from_errno(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular(st));
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return tl::unexpected(from_errno(errno));
  if (::fstat(file.get(), &st) != 0) return tl::unexpected(from_errno(errno));
  // Checked again on the open descriptor, because the name may have come to mean another file
  // since the stat.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular(st));
  const auto size = static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0));
  if (size > max_bytes) return tl::unexpected(too_large(size, max_bytes));

  // The file may grow while it is read: read at most one byte past the cap to notice.
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  // The buffer starts one byte larger than the reported size, so an unchanged file ends with a
  // zero read and no resize.
  std::size_t got = 0;
  for (;;) {
    // A full buffer means the file is longer than reported. With a cap of 10 and a reported size
    // of 4, the buffer grows 5, 10, 11; once 11 bytes are in, the file is too large.
    if (got == out.size()) {
      if (out.size() > max_bytes) return tl::unexpected(too_large(got, max_bytes));
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(FileError{FileError::Kind::System, system_text(errno)});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return tl::unexpected(too_large(got, max_bytes));
  out.resize(got);
  return out;
}

// Follows links by hand so that the rename replaces the file a link points to and not the link
// itself. A path that does not exist comes back unchanged, which lets a first write create it.
fs::path write_target(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // One byte more than the reported length: if readlink fills the whole buffer, the text may
    // have been cut, and the walk stops there. A reported length of 0 gets 256 bytes.
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) break;  // vanished or changed meanwhile
    link.resize(static_cast<std::size_t>(n));
    fs::path next(link);
    // A relative link counts from the folder that holds it: "/a/x" pointing to "../b/y" becomes
    // "/a/../b/y".
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

tl::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view content, unsigned mode) {
  const auto target = write_target(path);
  auto made = make_locked_temporary(target);
  if (!made) return tl::unexpected(std::move(made.error()));
  Fd& fd = made->first;
  const std::string& name = made->second;
  // The error number arrives by value before unlink can change errno. The name goes first and the
  // lock after it, so a cleaner never finds this file unlocked.
  auto abandon = [&](int err) -> tl::expected<void, std::string> {
    ::unlink(name.c_str());
    fd.reset();
    return tl::unexpected(system_text(err));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted bits exactly, without the
  // umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return abandon(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the name points to it, or a crash after the rename could
  // expose a partial file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // Renamed while still locked, so no cleaner can take the finished file for a leftover.
  if (::rename(name.c_str(), target.c_str()) != 0) return abandon(errno);
  // Make the rename itself durable.
  sync_folder(target.parent_path());
  // Closing also releases the lock. The content is already flushed, so the result of close does
  // not alter the outcome.
  fd.close();
  return {};
}

std::vector<std::string> remove_stale_temporary_files(const fs::path& path) {
  const auto target = write_target(path);
  const auto folder = target.parent_path();
  const std::string prefix = target.filename().string() + ".";
  std::vector<std::string> removed;

  // The later calls go through this descriptor, so they stay in the same folder even if its path
  // is renamed meanwhile.
  Fd dir_fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return removed;
  // fdopendir takes the descriptor over; a duplicate keeps ours for the *at calls.
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (dir == nullptr) return removed;
  std::vector<std::string> candidates;
  // Names are collected first and removed after the listing is closed, so deletions do not disturb
  // readdir.
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_name(entry->d_name, prefix)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(dir);

  const uid_t me = ::geteuid();
  for (const auto& name : candidates) {
    // O_NOFOLLOW refuses a symbolic link under a matching name, and O_NONBLOCK keeps a FIFO from
    // blocking the open.
    Fd file(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file) continue;
    struct stat held {};
    // Only regular files owned by the effective user are considered, which is the owner a
    // temporary of this process normally has.
    if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != me) continue;
    // A live writer holds its lock until the file has been renamed.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name (not renamed into place meanwhile)?
    struct stat named {};
    if (::fstatat(dir_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Device and inode together identify a file, so a new file that has taken the same name is
    // left alone.
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // Only names really deleted are returned, without their folder. The lock goes when the
    // descriptor closes at the end of the round.
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace velkin::utils
