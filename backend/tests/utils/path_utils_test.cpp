#include "utils/path_utils.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace velkin::utils {
namespace {
namespace fs = std::filesystem;

class FolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velkin-paths-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(PathUtils, PerUserFoldersEndInMakerThenProduct) {
  struct Case {
    UserDirsSource src;
    std::string settings;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {{"/home/ann", std::nullopt, std::nullopt}, "/home/ann/.config/wendrel/velkin", "/home/ann/.cache/wendrel/velkin"},
      {{"/home/ann", "/xdg/conf", "/xdg/cache"}, "/xdg/conf/wendrel/velkin", "/xdg/cache/wendrel/velkin"},
      // Relative or empty XDG values are not valid; the home folder serves.
      {{"/home/ann", "rel/conf", ""}, "/home/ann/.config/wendrel/velkin", "/home/ann/.cache/wendrel/velkin"},
      {{std::nullopt, "/xdg/conf", std::nullopt}, "/xdg/conf/wendrel/velkin", ""},
  };
  for (const auto& c : cases) {
    auto s = settings_dir_from(c.src);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->string(), c.settings);
    auto k = cache_dir_from(c.src);
    if (c.cache.empty()) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message, "Could not determine cache directory");
    } else {
      ASSERT_TRUE(k);
      EXPECT_EQ(k->string(), c.cache);
    }
  }
}

TEST(PathUtils, NoUserFoldersGiveTheFixedTexts) {
  const UserDirsSource none{};
  EXPECT_EQ(settings_dir_from(none).error().message, "Could not determine config directory");
  EXPECT_EQ(cache_dir_from(none).error().message, "Could not determine cache directory");
}

TEST(PathUtils, InstallationFoldersSitBesideTheExecutable) {
  EXPECT_EQ(install_dir_from("/x/y/app", "EULA")->string(), "/x/y/EULA");
  EXPECT_EQ(install_dir_from("/x/y/app", "prompts")->string(), "/x/y/prompts");
  EXPECT_EQ(install_dir_from("app", "EULA").error().message, "Failed to get executable directory");

  // The test binary's own folder.
  auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(get_eula_dir()->string(), (*dir / "EULA").string());
  EXPECT_EQ(get_prompts_dir()->string(), (*dir / "prompts").string());
}

TEST_F(FolderTree, EnsureDirCreatesTheWholeChain) {
  const auto deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir_exists(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // Existing folder: nothing changes.
  ASSERT_TRUE(ensure_dir_exists(deep));
}

TEST_F(FolderTree, EnsureDirLeavesAnExistingFileAlone) {
  const auto file = root_ / "settings";
  std::ofstream(file) << "keep";
  ASSERT_TRUE(ensure_dir_exists(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(FolderTree, EnsureDirReportsTheSystemError) {
  const auto file = root_ / "plain";
  std::ofstream(file) << "x";
  auto r = ensure_dir_exists(file / "below");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace velkin::utils
