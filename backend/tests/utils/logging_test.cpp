#include "utils/logging.hpp"

#include <gtest/gtest.h>

namespace velkin::log {
namespace {

TEST(LogFilter, ParsesDirectivesStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::string rendered;  // to_string() when ok
  };
  const std::vector<Case> cases = {
      {"velkin_lib=info,velkin_framework=warn", true, "velkin_lib=info,velkin_framework=warn"},
      {"velkin_lib=TRACE", true, "velkin_lib=trace"},
      {"debug", true, "debug"},
      {"", true, ""},
      {" velkin_lib = info , ,error", true, "velkin_lib=info,error"},
      {"velkin_lib::settings=off", true, "velkin_lib::settings=off"},
      {"bogus=verbose", false, ""},
      {"verbose", false, ""},
      {"=info", false, ""},
      {"a b=info", false, ""},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    EXPECT_EQ(f.has_value(), c.ok) << c.text;
    if (f && c.ok) EXPECT_EQ(f->to_string(), c.rendered) << c.text;
  }
}

TEST(LogFilter, LenientParseKeepsGoodDirectivesAndReportsBadOnes) {
  std::vector<std::string> notices;
  auto f = Filter::parse_lenient("velkin_lib=trace,bogus=verbose", notices);
  EXPECT_EQ(f.to_string(), "velkin_lib=trace");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("bogus=verbose"), std::string::npos);

  notices.clear();
  auto only_bad = Filter::parse_lenient("x=loud,y=quiet", notices);
  EXPECT_EQ(only_bad.to_string(), "error");
  EXPECT_EQ(notices.size(), 2u);

  notices.clear();
  EXPECT_EQ(Filter::parse_lenient("", notices).to_string(), "error");
  EXPECT_TRUE(notices.empty());
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  auto f = Filter::parse("velkin_lib=info,velkin_lib::mcp=debug,velkin_lib::mcp::client=off,velkin_framework=warn");
  ASSERT_TRUE(f);
  struct Case {
    std::string target;
    Level level;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"velkin_lib", Level::Info, true},
      {"velkin_lib", Level::Debug, false},
      {"velkin_lib::settings", Level::Info, true},
      {"velkin_lib::mcp::manager", Level::Debug, true},
      {"velkin_lib::mcp::manager", Level::Trace, false},
      {"velkin_lib::mcp::client", Level::Error, false},
      {"velkin_framework::gtk", Level::Warn, true},
      {"velkin_framework::gtk", Level::Info, false},
      {"other_crate", Level::Error, false},  // no directive covers it
  };
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.target, c.level), c.shown) << c.target;
  EXPECT_EQ(f->max_level(), LevelFilter::Debug);

  auto bare = Filter::parse("error");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->enabled("anything", Level::Error));
  EXPECT_FALSE(bare->enabled("anything", Level::Warn));
  EXPECT_EQ(Filter().max_level(), LevelFilter::Off);
  EXPECT_FALSE(Filter().enabled("velkin_lib", Level::Error));
}

TEST(LogFilter, DefaultAndDebugFiltersParse) {
  auto normal = Filter::parse(kDefaultFilter);
  auto debug = Filter::parse(kDebugFilter);
  ASSERT_TRUE(normal);
  ASSERT_TRUE(debug);
  EXPECT_TRUE(normal->enabled("velkin_lib::settings", Level::Info));
  EXPECT_FALSE(normal->enabled("velkin_lib::settings", Level::Debug));
  EXPECT_FALSE(normal->enabled("velkin_framework", Level::Info));
  EXPECT_TRUE(debug->enabled("velkin_framework", Level::Debug));
  EXPECT_TRUE(debug->enabled("velkin_lib::mcp", Level::Debug));
}

TEST(LogLine, HasTheFieldsInOrderWithSingleBlanks) {
  // 2026-12-15T19:20:58.012345Z
  const std::int64_t micros = 1797362458LL * 1'000'000 + 12345;
  const Record rec{"velkin_lib::settings", Level::Info, "backend/src/settings/manager.cpp", 42, "Loaded settings"};
  EXPECT_EQ(format_line(rec, micros, false),
            "2026-12-15T19:20:58.012345Z  INFO velkin_lib::settings: backend/src/settings/manager.cpp:42: "
            "Loaded settings\n");
  EXPECT_EQ(format_line(rec, std::nullopt, false).substr(0, 15), "<unknown time> ");

  const std::vector<std::pair<Level, std::string>> widths = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}, {Level::Warn, " WARN"},
      {Level::Error, "ERROR"}};
  for (const auto& [level, text] : widths) {
    const Record r{"t", level, "f", 1, "m"};
    EXPECT_EQ(format_line(r, 0, false), "1970-01-01T00:00:00.000000Z " + text + " t: f:1: m\n");
  }
}

TEST(LogLine, ColourDimsTheFrameAndColoursTheLevel) {
  const Record rec{"velkin_lib", Level::Warn, "a.cpp", 7, "careful"};
  const auto line = format_line(rec, 0, true);
  EXPECT_EQ(line,
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mvelkin_lib:\x1b[0m "
            "\x1b[2ma.cpp:7:\x1b[0m careful\n");
  EXPECT_EQ(format_line(rec, 0, false).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace velkin::log
