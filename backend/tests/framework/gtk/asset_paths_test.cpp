/*
 * Checks the three text functions behind the app's own URI scheme: one builds a window's address,
 * one turns a requested URI into an asset path, and one picks a content type from that path. They
 * are tested as tables of input and expected output, with an empty optional for a refused URI. The
 * last test joins two of them, so the addresses built for windows stay readable by the scheme.
 */
#include "framework/gtk/asset_paths.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velkin::framework::gtk {
namespace {

TEST(AssetPath, OnlyThePathNamesTheFile) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  // Query and fragment are dropped, and an empty path or a lone slash means /index.html. Escapes
  // that are cut short, not hexadecimal or a zero byte are refused. Dot segments are looked for
  // after decoding, so %2e%2e is refused like a plain "..". The host must match whole:
  // "application" merely starts with "app".
  const std::vector<Case> cases = {
      {"velkin://app/index.html", "/index.html"},
      {"velkin://app/", "/index.html"},
      {"velkin://app", "/index.html"},
      {"velkin://app/?lang=en", "/index.html"},
      {"velkin://app/index.html#settings", "/index.html"},
      {"velkin://app/assets/devicon-CirD-cQx.ttf?qd25fp", "/assets/devicon-CirD-cQx.ttf"},
      {"velkin://app/assets/devicon-TqfHp33-.eot?qd25fp#iefix", "/assets/devicon-TqfHp33-.eot"},
      {"velkin://app/assets/devicon-Dg8iWy0i.svg?qd25fp#devicon", "/assets/devicon-Dg8iWy0i.svg"},
      {"velkin://app/fonts/a%20b.ttf", "/fonts/a b.ttf"},
      {"velkin://app/a%2", std::nullopt},
      {"velkin://app/a%zz", std::nullopt},
      {"velkin://app/a%00b", std::nullopt},
      {"velkin://app/../etc/passwd", std::nullopt},
      {"velkin://app/assets/%2e%2e/x", std::nullopt},
      {"velkin://app/./index.html", std::nullopt},
      {"velkin://application/index.html", std::nullopt},
      {"velkin://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path(c.uri), c.path) << c.uri;
}

TEST(AssetPath, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only the last extension of the file name counts, in either letter case: .PNG is an image,
  // .tar.zst is unknown, and the dot in dir.d belongs to a directory. Unknown or absent extensions
  // fall back to application/octet-stream.
  const std::vector<Case> cases = {
      {"/index.html", "text/html"},
      {"/assets/main-uOKnwqqD.js", "text/javascript"},
      {"/worker.mjs", "text/javascript"},
      {"/assets/index-DGQc-Zr_.css", "text/css"},
      {"/assets/devicon-Dg8iWy0i.svg", "image/svg+xml"},
      {"/fonts/inter-400.ttf", "font/ttf"},
      {"/assets/devicon-BWlTeAUU.woff", "font/woff"},
      {"/assets/x.woff2", "font/woff2"},
      {"/assets/devicon-TqfHp33-.eot", "application/vnd.ms-fontobject"},
      {"/icons/32x32.PNG", "image/png"},
      {"/data.json", "application/json"},
      {"/favicon.ico", "image/x-icon"},
      {"/README", "application/octet-stream"},
      {"/archive.tar.zst", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

// A leading slash is not doubled, and the fragment is kept for the page although asset_path drops
// it.
TEST(AssetPath, PageAddressOfAWindow) {
  EXPECT_EQ(page_uri("index.html"), "velkin://app/index.html");
  EXPECT_EQ(page_uri("index.html#settings"), "velkin://app/index.html#settings");
  EXPECT_EQ(page_uri("/index.html#eula"), "velkin://app/index.html#eula");
  EXPECT_EQ(page_uri(""), "velkin://app/");
  // What a window loads is what the scheme serves.
  EXPECT_EQ(asset_path(page_uri("index.html#help")), "/index.html");
}

}  // namespace
}  // namespace velkin::framework::gtk
