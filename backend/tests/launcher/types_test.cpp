// The launcher's records: how requests are read and replies written.
#include "launcher/types.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "llm/llm_support.hpp"
#include "utils/json/write.hpp"

namespace velkin::launcher {
namespace {

using json::Json;

// The record's own keys are compared as text, so their order is part of the check. The description
// is left unset and is still written, as an empty string.
TEST(UITool, WritesItsKeysInOrderAndConfidenceInSinglePrecision) {
  UITool t;
  t.name = "send_mail";
  t.mcp_source = "Mail";
  t.server_id = "m1";
  t.reasoning = "mail it";
  t.confidence = 0.85f;
  // The parameters go in as to, cc and come out as cc, to: keys inside the map are written sorted.
  // The null under cc is kept as a null and not dropped.
  t.suggested_parameters = json::JsonMap{{"to", "a@b"}, {"cc", nullptr}};
  t.tool_type = ToolType::Communication;
  t.action_type = ActionType::Get;
  EXPECT_EQ(json::dump_compact(t.to_json()),
            R"({"name":"send_mail","description":"","reasoning":"mail it","mcpSource":"Mail","serverId":"m1",)"
            R"("toolType":"communication","actionType":"get","confidence":0.85,)"
            R"("suggestedParameters":{"cc":null,"to":"a@b"}})");
  // JSON has no number for NaN or infinity, so the key stays in place and its value becomes null.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    t.confidence = bad;
    EXPECT_EQ(t.to_json()["confidence"], nullptr);
  }
  // A whole value keeps its fraction, 1.0 and not 1, so it still reads as a floating-point number.
  t.confidence = 1.0f;
  EXPECT_EQ(t.to_json()["confidence"].dump(), "1.0");
  // This is the float nearest to 0.3, spelled out as a double. Written through double it would
  // show all those digits; the expected text is the shortest that reads back as the same float.
  t.confidence = static_cast<float>(0.30000001192092896);
  EXPECT_EQ(t.to_json()["confidence"].dump(), "0.3");
}

// The fields not set here show the defaults: flags are false, counts are 0, and unset optional
// texts are written as null, so the page finds every key in each reply.
TEST(Replies, WriteTheirKeysInOrder) {
  ToolSuggestionResponse local;
  local.total_available_tools = 12;
  EXPECT_EQ(json::dump_compact(local.to_json()),
            R"({"tools":[],"suggestionSummary":null,"totalAvailableTools":12,"llmEnabled":false,"llmFallback":false})");
  ToolExecutionResponse run;
  run.error_message = "Tool execution failed";
  run.raw_content = "[]";
  run.execution_time_ms = 7;
  EXPECT_EQ(json::dump_compact(run.to_json()),
            R"({"success":false,"rawContent":"[]","formattedContent":null,"errorMessage":"Tool execution failed",)"
            R"("executionTimeMs":7})");
  LauncherStatus status;
  status.connected_servers = {"a"};
  status.mcp_connection_status = MCPConnectionStatus::Connected;
  EXPECT_EQ(json::dump_compact(status.to_json()),
            R"({"mcpInitialized":false,"mcpConnectionStatus":"connected","llmOk":false,"totalToolsAvailable":0,)"
            R"("connectedServers":["a"]})");
  EXPECT_EQ(to_string(MCPConnectionStatus::Connecting), "connecting");
  EXPECT_EQ(to_string(MCPConnectionStatus::Error), "error");
  EXPECT_EQ(to_string(MCPConnectionStatus::Disconnected), "disconnected");
}

// A request may come as an object, matched by key, or as an array, matched by position. The two
// attached files mix both forms in one list, and the unknown key "extra" is passed over.
TEST(ToolSuggestionRequest, ReadsAnObjectOrAnArray) {
  auto full = json::decode_text<ToolSuggestionRequest>(
      R"({"userInput":"mail","attachedFiles":[{"path":"/a","name":"a"},["/b","b"]],"maxSuggestions":8,)"
      R"("minConfidence":0.1,"extra":true})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->user_input, "mail");
  EXPECT_EQ(full->attached_files, (std::vector<AttachedFile>{{"/a", "a"}, {"/b", "b"}}));
  EXPECT_EQ(full->max_suggestions, 8u);
  // The field holds a float, so the expected value needs the f suffix: 0.1 as a double is a
  // different number and would not compare equal.
  EXPECT_EQ(full->min_confidence, 0.1f);

  auto bare = json::decode_text<ToolSuggestionRequest>(
      R"({"userInput":"x","attachedFiles":[],"maxSuggestions":null,"minConfidence":null})");
  ASSERT_TRUE(bare.has_value());
  // An explicit null reads as no value, so code that uses the limits sees one state for it and not
  // a zero.
  EXPECT_FALSE(bare->max_suggestions.has_value());
  EXPECT_FALSE(bare->min_confidence.has_value());

  // By position, "x" is the user input, [] the files, 3 the suggestion limit and 0.5 the lowest
  // confidence.
  auto array = json::decode_text<ToolSuggestionRequest>(R"(["x",[],3,0.5])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->max_suggestions, 3u);

  struct Case {
    std::string json;
    std::string error;
  };
  // Each row breaks one rule, so the expected message can come from that rule alone. A repeated
  // key is refused instead of letting the last one win, and a number in quotes is not converted.
  const std::vector<Case> cases = {
      {R"({"userInput":"x"})", "missing field `attachedFiles`"},
      {R"({"attachedFiles":[]})", "missing field `userInput`"},
      {R"({"userInput":"x","attachedFiles":[],"userInput":"y"})", "duplicate field `userInput`"},
      {R"({"userInput":"x","attachedFiles":[],"maxSuggestions":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"userInput":"x","attachedFiles":[],"minConfidence":"0.1"})",
       "invalid type: string \"0.1\", expected f32"},
      {R"({"userInput":"x","attachedFiles":[{"path":"/a"}]})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto read = json::decode_text<ToolSuggestionRequest>(c.json);
    // An assertion, because error() may be asked for only when there is no value.
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message(), c.error) << c.json;
  }
}

// The parameters may be a map or null. An array is refused for them, although the request around
// them may itself be an array.
TEST(ToolExecutionRequest, ReadsParametersAsAnOptionalObject) {
  auto given = json::decode_text<ToolExecutionRequest>(
      R"({"toolName":"echo","serverId":"s","parameters":{"text":"hi"},"userQuery":"q","attachedFiles":[]})");
  ASSERT_TRUE(given.has_value()) << given.error().to_string();
  EXPECT_EQ(given->parameters, (json::JsonMap{{"text", "hi"}}));
  // The last element nests three levels: the list of files, one file, and that file's path and
  // name by position.
  auto none = json::decode_text<ToolExecutionRequest>(R"(["echo","s",null,"q",[["/a","a"]]])");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->parameters.has_value());
  EXPECT_EQ(none->attached_files.size(), 1u);
  auto bad = json::decode_text<ToolExecutionRequest>(
      R"({"toolName":"echo","serverId":"s","parameters":[1],"userQuery":"q","attachedFiles":[]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type: sequence, expected a map");
  auto missing = json::decode_text<ToolExecutionRequest>(R"({"toolName":"echo","serverId":"s","userQuery":"q"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `attachedFiles`");
}

// A value gives success with the data and a null error. An error gives null data and the
// operation's name in front of the text, and the same text is logged.
TEST(HandleError, WrapsAValueOrLogsAndNamesTheOperation) {
  EXPECT_EQ(handle_error("Tool refresh", Json(3)).to_json(), (Json{{"success", true}, {"data", 3}, {"error", nullptr}}));
  llm::testing::LogCapture log;
  const auto failed = handle_error("Tool suggestions", tl::unexpected(std::string("Failed to get MCP servers: x")));
  EXPECT_EQ(failed.to_json(), (Json{{"success", false},
                                    {"data", nullptr},
                                    {"error", "Tool suggestions failed: Failed to get MCP servers: x"}}));
  // Comparing the whole list also shows that the failure is logged once and not repeated.
  EXPECT_EQ(llm::testing::messages(log.text(), "ERROR", kLogTarget),
            std::vector<std::string>{"Tool suggestions failed: Failed to get MCP servers: x"});
}

}  // namespace
}  // namespace velkin::launcher
