/*
 * Runs the file helpers against real entries in a temporary directory: a capped read, an atomic
 * replacement and the resolution of symlinks at the end of a path. Each test builds its own
 * TempDir, so directory counts and link targets don't depend on other tests. Failures are compared
 * by their full text, so a change in the wording of a system error shows up here.
 */
#include "utils/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/command_harness.hpp"

namespace velkin::utils {
namespace {

namespace fs = std::filesystem;
using velkin::testing::read_file;
using velkin::testing::TempDir;
using velkin::testing::write_file;
using Kind = FileError::Kind;

TEST(ReadRegularFile, ReadsOnlyRegularFilesUpToTheCap) {
  TempDir dir;
  const auto d = dir.path();
  write_file(d / "plain", "hello");
  write_file(d / "ten", "0123456789");
  fs::create_symlink("plain", d / "link");
  fs::create_symlink("nowhere", d / "dangling");
  fs::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "device");
  struct Case {
    fs::path path;
    std::size_t cap;
    std::optional<std::string> content;
    Kind kind = Kind::System;
    std::string message{};
  };
  // The cap is inclusive: 5 bytes pass under a cap of 5, while 10 bytes under a cap of 9 fail. A
  // path below a regular file counts as NotFound too, although its message differs from that of a
  // missing entry.
  const std::vector<Case> cases = {
      {d / "plain", 5, "hello"},
      {d / "link", 100, "hello"},
      {d / "ten", 9, std::nullopt, Kind::TooLarge, "file of 10 bytes exceeds the limit of 9 bytes"},
      {d / "missing", 100, std::nullopt, Kind::NotFound, "No such file or directory"},
      {d / "dangling", 100, std::nullopt, Kind::NotFound, "No such file or directory"},
      {d / "plain" / "below", 100, std::nullopt, Kind::NotFound, "Not a directory"},
      {d / "folder", 100, std::nullopt, Kind::NotRegular, "Is a directory"},
      // Neither waits: nobody writes to the FIFO, and the device never ends.
      {d / "fifo", 100, std::nullopt, Kind::NotRegular, "not a regular file"},
      {d / "device", 100, std::nullopt, Kind::NotRegular, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(c.path, c.cap);
    if (c.content) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().message;
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().kind, c.kind) << c.path;
      EXPECT_EQ(read.error().message, c.message) << c.path;
    }
  }
}

TEST(WriteFileAtomically, ReplacesTheWholeContentWithItsModeAndLeavesNothingElse) {
  TempDir dir;
  const auto file = dir.path() / "doc.json";
  // The old content is far longer than the new, so an overwrite without truncation would leave
  // some of the 1000 bytes behind.
  write_file(file, std::string(1000, 'o'));
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(file, "new", 0600));
  EXPECT_EQ(read_file(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The file had 0644 before, so 0600 must come from the
  // argument.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A failure leaves no temporary file.
  auto failed = write_file_atomically(dir.path() / "no-such-folder" / "doc.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
  fs::create_directory(dir.path() / "taken");
  failed = write_file_atomically(dir.path() / "taken", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  // The two entries are doc.json and the folder "taken"; a leftover temporary file would make
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(WriteTarget, FollowsTheLinksOfTheLastComponent) {
  TempDir dir;
  const auto d = dir.path();
  fs::create_directories(d / "a");
  fs::create_symlink("a/hop", d / "start");
  fs::create_symlink("../end", d / "a" / "hop");
  fs::create_symlink("loop2", d / "loop1");
  fs::create_symlink("loop1", d / "loop2");
  EXPECT_EQ(write_target(d / "plain"), d / "plain");
  // Each relative target is joined to the folder of its own link: start gives a/hop, whose
  // "../end" gives a/../end. The ".." stays in the result, and "end" need not exist.
  EXPECT_EQ(write_target(d / "start"), d / "a" / ".." / "end");
  EXPECT_EQ(write_target(d / "a" / "hop"), d / "a" / ".." / "end");
  // A loop ends after the hop limit somewhere on it rather than spinning.
  const auto looped = write_target(d / "loop1");
  EXPECT_TRUE(looped == d / "loop1" || looped == d / "loop2") << looped;
}

}  // namespace
}  // namespace velkin::utils
