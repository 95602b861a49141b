// In-page stand-in for the launcher's back end, loaded before the page's own scripts. It
// defines the script-message handler the web view would, answers from a small state, and
// emits the settings events the way the back end does. Its configuration is read from
// window.__velkinFakeConfig: { label, labelError, settings, servers, suggestions }: the MCP
// client manager's server list and the tools every suggestion request answers.
(() => {
  const config = window.__velkinFakeConfig ?? {};
  const SECTIONS = [
    ["general", "general", "settings-general-changed"],
    ["llm", "llm", "settings-llm-changed"],
    ["appearance", "appearance", "settings-appearance-changed"],
    ["advanced", "advanced", "settings-advanced-changed"],
    ["mcp", "mcp", "settings-mcp-changed"],
    ["prompts", "prompts", "settings-prompts-changed"],
    ["script_run", "scriptRun", "settings-script-run-changed"],
  ];
  const state = { settings: structuredClone(config.settings), live: new Map(), nextId: 1, messages: [] };

  function emit(name, payload) {
    if ([...state.live.values()].includes(name)) window.__velkin__?.dispatch(name, structuredClone(payload));
  }

  function emitSection(key) {
    const entry = SECTIONS.find(([, k]) => k === key);
    if (entry) emit(entry[2], state.settings[key]);
  }

  const commands = {
    get_current_window_label: () => {
      if (config.labelError) throw config.labelError;
      return config.label ?? "main";
    },
    settings_get: () => {
      for (const [, key] of SECTIONS) emitSection(key);
      return structuredClone(state.settings);
    },
    settings_update_field: ({ section, key, value }) => {
      const entry = SECTIONS.find(([name]) => name === section && name !== "prompts");
      if (!entry) throw `Unknown settings section: ${section}`;
      state.settings[entry[1]] = { ...state.settings[entry[1]], [key]: value };
      emitSection(entry[1]);
      return structuredClone(state.settings);
    },
    toggle_devtools_access: () => null,
    resize_settings_window: () => null,
    close_settings_window: () => null,
    resize_help_window: () => null,
    mcp_get_all_servers: () => {
      const servers = structuredClone(config.servers ?? []);
      return { success: true, data: { servers, totalServers: servers.length, connectedServers: servers.length, timestamp: "" }, error: null };
    },
    launcher_get_suggestions: () => ({
      success: true,
      data: { tools: structuredClone(config.suggestions ?? []), suggestionSummary: "", totalAvailableTools: 0, llmEnabled: false },
      error: null,
    }),
    settings_get_default_prompt_templates: () => ({}),
    eula_get_content: () => "## Agreement",
    // What the launcher view asks for at its start.
    get_default_shortcut: () => "cmd+`",
    register_global_shortcut: () => null,
    show_window: () => null,
    hide_window: () => null,
    set_window_size: () => null,
    llm_is_ok: () => ({ success: true, data: { ok: false, enabled_models_count: 0, default_model: null, provider: null }, error: null }),
  };

  function answer(message) {
    switch (message.kind) {
      case "invoke": {
        const command = commands[message.cmd];
        if (!command) throw `Unknown command: ${message.cmd}`;
        return command(message.args);
      }
      case "listen": {
        const id = state.nextId++;
        state.live.set(id, message.event);
        return id;
      }
      case "unlisten":
        state.live.delete(message.id);
        return null;
      default:
        throw `Not available here: ${message.kind}`;
    }
  }

  window.webkit = {
    messageHandlers: {
      velkin: {
        postMessage(message) {
          state.messages.push(structuredClone(message));
          try {
            return Promise.resolve({ ok: true, value: answer(message) ?? null });
          } catch (error) {
            return Promise.resolve({ ok: false, error: String(error) });
          }
        },
      },
    },
  };

  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  window.__velkinFake = {
    /** Replaces a section as another window would, and emits its event. */
    changeSection(key, section) {
      state.settings[key] = structuredClone(section);
      emitSection(key);
    },
    settings: () => structuredClone(state.settings),
    subscribed: () => [...new Set(state.live.values())],
    messages: () => structuredClone(state.messages),
    violations: () => [...violations],
  };
})();
