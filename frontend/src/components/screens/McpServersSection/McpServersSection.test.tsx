import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeBridge } from "../../../test/fakeBridge";
import { renderSettingsWindow } from "../../../test/renderWindow";
import { makeSettings } from "../../../test/settingsFixture";
import type { ConnectionStatus, MCPServerEntry } from "../../../types/mcp";
import type { MCPServerConfig } from "../../../types/settings";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});

const config = (id: string, fields: Partial<MCPServerConfig> = {}): MCPServerConfig => ({
  id,
  name: id,
  url: `http://127.0.0.1:9/${id}`,
  enabled: true,
  autoReconnect: true,
  reconnectDelay: 5,
  timeoutSeconds: 30,
  metadata: {},
  ...fields,
});

const server = (
  cfg: MCPServerConfig,
  connectionStatus: ConnectionStatus,
  counts: [tools: number, resources: number, prompts: number] = [0, 0, 0],
): MCPServerEntry => ({
  config: cfg,
  state: {
    connectionStatus,
    availableTools: Array.from({ length: counts[0] }, (_, i) => ({ name: `t${i}` })),
    availableResources: Array.from({ length: counts[1] }, () => ({})),
    availablePrompts: Array.from({ length: counts[2] }, () => ({})),
  },
});

const listing = (servers: MCPServerEntry[]) => ({
  success: true,
  data: { servers, totalServers: servers.length, connectedServers: 0, timestamp: "t" },
  error: null,
});

async function renderTools(servers: MCPServerEntry[], settingsServers: MCPServerConfig[] = []) {
  const app = await renderSettingsWindow({
    settings: makeSettings({ mcp: { servers: settingsServers } }),
    prepare: (bridge: FakeBridge) => {
      bridge
        .reply("mcp_get_all_servers", listing(servers))
        .reply("mcp_connect_server", { success: true, data: "Connected successfully", error: null })
        .reply("mcp_add_server", { success: true, data: "Server added successfully", error: null });
    },
  });
  await userEvent.click(
    within(screen.getByRole("navigation", { name: "Settings" })).getByRole("button", { name: "Tools & Integrations" }),
  );
  return app;
}

const entry = (name: string) => within(screen.getByRole("list", { name: "MCP Servers" })).getByRole("listitem", { name });
const badges = (name: string) => Array.from(entry(name).querySelectorAll(".badge")).map((b) => b.textContent);

describe("McpServersSection", () => {
  const builtIn = config("app-launcher-mcp", { name: "App Launcher MCP", builtIn: true, url: "http://127.0.0.1:1228/applauncher/sse" });

  it("shows the manager's list a second after the page opens, with each server's state and capabilities", async () => {
    await renderTools([
      server(builtIn, "failed"),
      server(config("files"), "connected", [1, 0, 3]),
      server(config("bare"), "connected"),
      server(config("off", { enabled: false }), "connected", [2, 0, 0]),
      server(config("busy"), "reconnecting"),
    ]);
    await screen.findByRole("list", { name: "MCP Servers" }, { timeout: 3000 });
    expect(badges("App Launcher MCP")).toEqual(["Built-in", "http://127.0.0.1:1228/applauncher/sse", "Failed"]);
    expect(badges("files")).toEqual(["http://127.0.0.1:9/files", "Connected", "1 tool", "3 prompts"]);
    expect(badges("bare")).toEqual(["http://127.0.0.1:9/bare", "Connected", "No capabilities"]);
    expect(badges("off")).toEqual(["http://127.0.0.1:9/off", "Disabled", "2 tools"]);
    expect(within(entry("off")).getByRole("img").getAttribute("class")).toContain("bg-base-300");
    expect(within(entry("busy")).getByRole("img").getAttribute("class")).toContain("animate-pulse");
    expect(within(entry("App Launcher MCP")).queryByRole("button", { name: "Edit Server" })).toBeNull();
    expect(within(entry("App Launcher MCP")).queryByRole("button", { name: "Delete Server" })).toBeNull();
  });

  it("says why a server failed, in the back end's words", async () => {
    const why = "Failed to start the built-in MCP server on 127.0.0.1:1228: Address already in use";
    await renderTools([
      { ...server(builtIn, "failed"), state: { ...server(builtIn, "failed").state, lastError: why } },
      { ...server(config("files"), "connected"), state: { ...server(config("files"), "connected").state, lastError: "old news" } },
    ]);
    await screen.findByRole("list", { name: "MCP Servers" }, { timeout: 3000 });
    expect(within(entry("App Launcher MCP")).getByText(`Failed: ${why}`).getAttribute("title")).toBe(why);
    expect(within(entry("files")).queryByText(/old news/)).toBeNull();
  });

  it("follows the status event, and connects the built-in entry with its toggle, without a settings write", async () => {
    const { bridge } = await renderTools([server(builtIn, "disconnected")]);
    await screen.findByRole("list", { name: "MCP Servers" }, { timeout: 3000 });
    await userEvent.click(within(entry("App Launcher MCP")).getByRole("checkbox", { name: "Connected" }));
    await waitFor(() => expect(bridge.calls("mcp_connect_server")).toEqual([{ serverId: "app-launcher-mcp" }]));
    bridge.emit("mcp-server-status-changed", listing([server(builtIn, "connected", [4, 0, 0])]).data);
    await waitFor(() => expect(badges("App Launcher MCP")).toContain("4 tools"));
    expect(bridge.calls("settings_update_field")).toEqual([]);
  });

  it("adds a server from its dialog: settings first, then the manager, unconnected", async () => {
    const { bridge, store } = await renderTools([]);
    await waitFor(() => expect(bridge.calls("mcp_get_all_servers")).toHaveLength(1), { timeout: 3000 });
    expect(screen.getByText("No MCP servers configured")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(screen.getByRole("dialog", { name: "Add MCP Server" }));
    await userEvent.type(form.getByRole("textbox", { name: "Server Name" }), "Files");
    await userEvent.type(form.getByRole("textbox", { name: "Server URL" }), "http://127.0.0.1:8000/sse");
    await userEvent.click(form.getByRole("button", { name: "Add" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(bridge.calls("mcp_add_server")).toHaveLength(1));
    expect(store?.stored.mcp.servers).toEqual([
      expect.objectContaining({ name: "Files", url: "http://127.0.0.1:8000/sse", enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {} }),
    ]);
    expect(store?.stored.mcp.servers[0]?.id).toMatch(/^mcp-\d+$/);
    expect(bridge.calls("mcp_connect_server")).toEqual([]);
  });

  it.each([
    { name: "", url: "", shown: "Enter the server's URL." },
    { name: "Files", url: "   ", shown: "Enter the server's URL." },
    { name: "Files", url: "127.0.0.1:8000/sse", shown: "The URL must start with http:// or https:// and name a host." },
    { name: "Files", url: "ftp://127.0.0.1/sse", shown: "The URL must start with http:// or https:// and name a host." },
  ])("refuses to add a server with the URL '$url' and says why in the dialog", async ({ name, url, shown }) => {
    const { bridge, store } = await renderTools([]);
    await waitFor(() => expect(bridge.calls("mcp_get_all_servers")).toHaveLength(1), { timeout: 3000 });
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(screen.getByRole("dialog", { name: "Add MCP Server" }));
    if (name !== "") await userEvent.type(form.getByRole("textbox", { name: "Server Name" }), name);
    if (url !== "") await userEvent.type(form.getByRole("textbox", { name: "Server URL" }), url);
    await userEvent.click(form.getByRole("button", { name: "Add" }));
    expect(form.getByRole("alert").textContent).toBe(shown);
    expect([bridge.calls("mcp_add_server"), store?.stored.mcp.servers]).toEqual([[], []]);
    // Typing clears the complaint.
    await userEvent.type(form.getByRole("textbox", { name: "Server URL" }), "x");
    expect(form.queryByRole("alert")).toBeNull();
  });

  // Both numbers are unsigned 64-bit; the page sends whole numbers exactly up to 2^53 - 1.
  it.each([
    { field: "Timeout", typed: "", shown: "Timeout must be a whole number from 0 to 9007199254740991." },
    { field: "Delay", typed: "-1", shown: "Delay must be a whole number from 0 to 9007199254740991." },
    { field: "Timeout", typed: "9007199254740993", shown: "Timeout must be a whole number from 0 to 9007199254740991." },
  ])("keeps the dialog open on $field '$typed', the field marked, nothing written", async ({ field, typed, shown }) => {
    const files = config("files", { enabled: false });
    const { bridge, store } = await renderTools([server(files, "disconnected")], [files]);
    await screen.findByRole("list", { name: "MCP Servers" }, { timeout: 3000 });
    await userEvent.click(within(entry("files")).getByRole("button", { name: "Edit Server" }));
    const form = within(screen.getByRole("dialog", { name: "Edit MCP Server" }));
    await userEvent.type(form.getByRole("textbox", { name: "Server Name" }), "-renamed");
    const number = form.getByRole("spinbutton", { name: field });
    await userEvent.clear(number);
    if (typed !== "") await userEvent.type(number, typed);
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    const alert = form.getByRole("alert");
    expect(alert.textContent).toBe(shown);
    expect([number.getAttribute("aria-invalid"), number.getAttribute("aria-describedby")]).toEqual(["true", alert.id]);
    expect((form.getByRole("textbox", { name: "Server Name" }) as HTMLInputElement).value).toBe("files-renamed");
    expect(bridge.calls("settings_update_field")).toEqual([]);
    expect(store?.stored.mcp.servers).toEqual([files]);
  });

  it("keeps the dialog open with the manager's reason when it refuses a new server, and takes it out of the settings", async () => {
    const why = "Configuration error: Server mcp-1 already exists";
    const { bridge, store } = await renderTools([]);
    bridge.reply("mcp_add_server", { success: false, data: null, error: why });
    await waitFor(() => expect(bridge.calls("mcp_get_all_servers")).toHaveLength(1), { timeout: 3000 });
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(screen.getByRole("dialog", { name: "Add MCP Server" }));
    await userEvent.type(form.getByRole("textbox", { name: "Server URL" }), "http://127.0.0.1:8000/sse");
    await userEvent.click(form.getByRole("button", { name: "Add" }));
    expect((await form.findByRole("alert")).textContent).toBe(`Not saved: ${why}`);
    expect((form.getByRole("textbox", { name: "Server URL" }) as HTMLInputElement).value).toBe("http://127.0.0.1:8000/sse");
    expect(store?.stored.mcp.servers).toEqual([]);
  });

  it("names a server without a name after its URL's host", async () => {
    const { bridge, store } = await renderTools([]);
    await waitFor(() => expect(bridge.calls("mcp_get_all_servers")).toHaveLength(1), { timeout: 3000 });
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(screen.getByRole("dialog", { name: "Add MCP Server" }));
    await userEvent.type(form.getByRole("textbox", { name: "Server URL" }), " https://tools.example:8443/sse ");
    await userEvent.click(form.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.calls("mcp_add_server")).toHaveLength(1));
    expect(store?.stored.mcp.servers[0]).toMatchObject({ name: "tools.example", url: "https://tools.example:8443/sse" });
  });

  // The numbers are saved as typed, out of their range too.
  it.each([
    { role: "spinbutton", field: "Timeout", typed: "60", saved: { timeoutSeconds: 60 } },
    { role: "spinbutton", field: "Timeout", typed: "600", saved: { timeoutSeconds: 600 } },
    { role: "textbox", field: "Server URL", typed: "https://127.0.0.1:8000/sse", saved: { url: "https://127.0.0.1:8000/sse" } },
  ])("edits a user's server from its dialog: $field $typed", async ({ role, field, typed, saved }) => {
    const files = config("files", { enabled: false });
    const { store } = await renderTools([server(files, "disconnected")], [files]);
    await screen.findByRole("list", { name: "MCP Servers" }, { timeout: 3000 });
    await userEvent.click(within(entry("files")).getByRole("button", { name: "Edit Server" }));
    const form = within(screen.getByRole("dialog", { name: "Edit MCP Server" }));
    expect((form.getByRole("textbox", { name: "Server Name" }) as HTMLInputElement).value).toBe("files");
    await userEvent.clear(form.getByRole(role, { name: field }));
    await userEvent.type(form.getByRole(role, { name: field }), typed);
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    await waitFor(() => expect(store?.stored.mcp.servers[0]).toMatchObject(saved));
  });
});
