/*
 * Pins down the exact list of commands that build_command_table yields, then drives one of them,
 * toggle_devtools_access, from page call to reply. The fixture joins a headless app to a
 * Dispatcher built over the table, a runtime's executor and a state registry. A call made with
 * invoke_and_wait enters the app, goes through the installed handler into the dispatcher, and
 * comes back as a result or an error text. No window or service is set up here, and the state
 * registry is left empty.
 */
#include "lib/command_table.hpp"

#include <gtest/gtest.h>

#include "framework/headless/headless_app.hpp"

namespace velkin::lib {
namespace {

using json::Json;

// The commands whose handlers exist; grows as the services are built.
TEST(CommandTable, ListsExactlyTheBuiltCommands) {
  // Only the names are read here; no handler runs, so the test needs no app, runtime or state.
  const auto table = build_command_table();
  // Vector equality compares length and order as well as content, so a command that is added,
  // dropped, renamed, repeated or merely moved fails here. A new command has to be entered at the
  // same position it takes in the table.
  EXPECT_EQ(table.names(), (std::vector<std::string>{
                               "toggle_devtools_access",
                               "settings_get",
                               "settings_save",
                               "settings_update_field",
                               "settings_reset",
                               "settings_get_path",
                               "settings_get_prompt_categories",
                               "settings_is_prompt_customizable",
                               "settings_get_custom_prompt",
                               "settings_save_custom_prompt",
                               "settings_delete_custom_prompt",
                               "settings_reset_prompt_to_default",
                               "settings_get_default_prompt_templates",
                               "eula_get_content",
                               "eula_accept",
                               "eula_declined",
                               "eula_accepted_proceed",
                               "eula_is_accepted",
                               "eula_get_acceptance_info",
                               "hide_window",
                               "show_window",
                               "toggle_window",
                               "set_window_size",
                               "get_window_info",
                               "get_current_window_label",
                               "get_screen_dimensions",
                               "open_settings_window",
                               "close_settings_window",
                               "resize_settings_window",
                               "open_help_window",
                               "close_help_window",
                               "resize_help_window",
                               "open_eula_window",
                               "close_eula_window",
                               "register_global_shortcut",
                               "get_default_shortcut",
                               // MCP
                               "mcp_add_server",
                               "mcp_update_server",
                               "mcp_remove_server",
                               "mcp_get_servers",
                               "mcp_get_all_servers",
                               "mcp_get_session_states",
                               "mcp_connect_server",
                               "mcp_disconnect_server",
                               "mcp_connect_all",
                               "mcp_disconnect_all",
                               "mcp_call_tool",
                               "mcp_read_resource",
                               "mcp_get_prompt",
                               "mcp_health_check",
                               // language models
                               "llm_initialize",
                               "llm_is_ok",
                               "llm_get_enabled_models",
                               "llm_analyze_input",
                               "llm_format_result",
                               "llm_clear_conversation_history",
                               // the launcher
                               "launcher_get_suggestions",
                               "launcher_execute_tool",
                               "launcher_refresh_tools",
                               "launcher_get_status",
                               // script runs
                               "script_generate_and_execute",
                               "script_execute_direct",
                               "script_get_available_runtimes",
                               "script_health_check",
                               // the application catalogue and its MCP server
                               "start_app_launcher_mcp_server",
                               "stop_app_launcher_mcp_server",
                               "is_app_launcher_mcp_running",
                               "get_app_launcher_mcp_stats",
                               "get_apps",
                               "get_app",
                               "get_app_stats",
                               "convert_apps_to_mcp_tools",
                               "initialize_app_launcher_mcp_with_apps",
                               "discover_apps",
                               "refresh_apps",
                               "is_app_discovery_running",
                               "execute_app",
                               "execute_app_by_mcp_tool",
                           }));
}

// Members are built in declaration order and destroyed in reverse. The dispatcher is declared last
// because it is given the table, the executor, the states and the app, which must exist before it
// and outlast it.
class ToggleDevtools : public ::testing::Test {
 protected:
  // The app and the state registry are not in the initializer list, but they are
  // default-constructed in their declared places, so both are ready when the dispatcher receives
  // them.
  ToggleDevtools() : runtime_(1, 1), table_(build_command_table()), dispatcher_(table_, runtime_.executor(), states_, app_) {
    // The handler captures this and is installed in the body, once every member exists. It stays
    // in app_ after dispatcher_ is destroyed, so a call has to be finished before the fixture goes
    // away.
    app_.set_invoke_handler([this](framework::InvokeCall& c) { return dispatcher_(c); });
  }
  framework::HeadlessApp app_;
  async::Runtime runtime_;
  dispatch::StateRegistry states_;
  dispatch::CommandTable table_;
  dispatch::Dispatcher dispatcher_;
};

TEST_F(ToggleDevtools, AcceptsItsArgumentsAndChangesNothing) {
  // The three cases are a normal label, a label of no existing window and no label at all. All
  // must give the same answer, which shows that windowLabel is optional and that its value is not
  // checked against real windows.
  for (const auto& args : {Json{{"windowLabel", "main"}, {"enabled", true}},
                           Json{{"windowLabel", "no-such-window"}, {"enabled", false}}, Json{{"enabled", true}}}) {
    auto r = app_.invoke_and_wait("main", "toggle_devtools_access", args);
    // There are two layers to test: r is empty if no reply came, and r->has_value() is false if
    // the command answered with an error. The ASSERT stops the test before the double dereference
    // below could read a value that is not there.
    ASSERT_TRUE(r && r->has_value()) << args.dump();
    EXPECT_EQ(**r, Json(nullptr));
  }
  // Leaving out enabled is the opposite case: the call must be answered, but with an error. The
  // whole text is compared, so both the argument name and the command name in it are part of the
  // contract.
  auto missing = app_.invoke_and_wait("main", "toggle_devtools_access", Json{{"windowLabel", "main"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error(),
            "invalid args `enabled` for command `toggle_devtools_access`: command toggle_devtools_access missing "
            "required key enabled");
  // Events may still be waiting for the main loop. Without the flush, an empty list could just
  // mean that they had not been delivered yet.
  app_.flush_main();
  EXPECT_TRUE(app_.page_events().empty());
}

}  // namespace
}  // namespace velkin::lib
