// The settings, keyboard help and licence agreement windows in Chromium against the real
// back end, through velkin-test-host, with a real MCP server on the official SDK.
//
//   npm run test:host        (after `npm run build`, building velkin-test-host and `make test-peers`)
//
// Each window is the host's page opened with its label; the host's /__velkin_windows tells
// what the window commands did. Every write is checked in settings.json itself.

import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import {
  CHROMIUM_FLAGS,
  WAIT_GUARD_MS,
  check,
  eventually,
  expectEqual,
  finish,
  invoke,
  mcpPeers,
  openPage,
  report,
  startHost,
  startPeer,
  stopHost,
  runGuarded,
  storedSettings,
  windowStatesWhere,
  settingsFileOf,
} from "./support.mjs";

const WHOLE_RUN_GUARD_MS = 300_000;
const repository = path.resolve(import.meta.dirname, "../../..");

let home;
let url;

const settingsFile = () => settingsFileOf(home);

const stored = (probe, what) => storedSettings(home, probe, what);

const windowsWhere = (probe, what) => windowStatesWhere(url, probe, what);

const visible = { timeout: WAIT_GUARD_MS };

async function expectText(locator, text, what) {
  await locator.filter({ hasText: text }).first().waitFor(visible).catch(() => {
    throw new Error(`${what}: no "${text}"`);
  });
}

// --- the licence agreement --------------------------------------------------------------

async function eulaChecks(context, errors) {
  const page = await openPage(context, url, errors, "eula");
  const accept = (name = "Accept") => page.getByRole("button", { name, exact: true });
  const area = page.getByTestId("eula-text");

  await check("first start: the agreement window is shown, Accept waits for the end of the text", async () => {
    await windowsWhere((w) => w.eula?.visible === true, "the agreement window");
    // The launcher waits, hidden, for the agreement: its page has asked to be shown by now.
    await windowsWhere((w) => w.eula?.visible === true && w.main?.visible === false, "the launcher hidden behind the gate");
    await page.getByRole("heading", { name: "Velkin Launcher End-User Licence Agreement" }).waitFor(visible);
    await page.getByText('Please scroll to the bottom to enable the "Accept" button').waitFor(visible);
    if (!(await accept().isDisabled())) throw new Error("Accept is enabled before the end of the text");
  });

  await check("the language button shows the Chinese agreement, stores the language and asks for the end again", async () => {
    await area.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await eventually(async () => ((await accept().isEnabled()) ? true : undefined), "Accept after scrolling");
    await page.getByRole("button", { name: "中文" }).click();
    await page.getByRole("heading", { name: "Velkin Launcher 最终用户许可协议" }).waitFor(visible);
    if (!(await accept("接受").isDisabled())) throw new Error("接受 is enabled before the end of the new text");
    await stored((s) => s.general?.language === "zh", "general.language zh");
    await page.getByRole("button", { name: "English" }).click();
    await page.getByRole("heading", { name: "Velkin Launcher End-User Licence Agreement" }).waitFor(visible);
    await stored((s) => s.general?.language === "en", "general.language en");
  });

  await check("the agreement accepted by scrolling to its end: stored, and the launcher opens", async () => {
    await area.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await eventually(async () => ((await accept().isEnabled()) ? true : undefined), "Accept after scrolling");
    await accept().click();
    await page.getByRole("button", { name: "Processing..." }).waitFor(visible);
    const settings = await stored((s) => s.general?.eulaAccepted === true, "general.eulaAccepted");
    if (Number.isNaN(Date.parse(settings.general.eulaAcceptedDate))) {
      throw new Error(`eulaAcceptedDate ${settings.general.eulaAcceptedDate}`);
    }
    await windowsWhere(
      (w) => w.eula?.visible === false && w.main?.visible === true && w.main?.focused === true,
      "the agreement hidden and the launcher shown with the focus",
    );
  });
  await page.close();
}

// --- the settings window ----------------------------------------------------------------

async function settingsChecks(context, main, errors, peerPort) {
  await invoke(main, "open_settings_window");
  const page = await openPage(context, url, errors, "settings");
  await page.setViewportSize({ width: 800, height: 1000 });
  const nav = page.getByRole("navigation", { name: "Settings" });
  const go = (name) => nav.getByRole("button", { name, exact: true }).click();
  await nav.waitFor(visible);

  const fields = [
    ["General", "Default Mode", (p) => p.getByRole("combobox", { name: "Default Mode" }).selectOption("agent"), (s) => s.general.defaultMode === "agent"],
    ["General", "Auto Execute", (p) => p.getByRole("checkbox", { name: "Auto Execute", exact: true }).click(), (s) => s.general.autoExecute === true],
    // Moved by the keyboard as a user would; a value set from a script is not an input React sees.
    ["General", "Results Display Time", async (p) => {
      const slider = p.getByRole("slider", { name: "Results Display Time" });
      await slider.press("End");
      // The badge shows the value once the store has answered.
      await p.getByText("60s", { exact: true }).waitFor(visible).catch(async () => {
        throw new Error(`the slider reads ${await slider.inputValue()}`);
      });
    }, (s) => s.general.resultsTime === 60],
    ["Theme", "Theme", (p) => p.getByRole("combobox", { name: "Theme" }).selectOption("dracula"), (s) => s.appearance.theme === "dracula"],
    ["Theme", "Window Opacity", (p) => p.getByRole("button", { name: "70%" }).click(), (s) => s.appearance.opacity === 70],
    ["Models", "Request Timeout", (p) => p.getByRole("combobox", { name: "Request Timeout" }).selectOption("120"), (s) => s.llm.requestTimeout === 120],
    ["Models", "Max Conversation History", (p) => p.getByRole("combobox", { name: "Max Conversation History" }).selectOption("10"), (s) => s.llm.maxConversationHistory === 10],
    ["Script Run", "Default Script Language", (p) => p.getByRole("combobox", { name: "Default Script Language" }).selectOption("javascript"), (s) => s.scriptRun.defaultLanguage === "javascript"],
    ["Script Run", "Auto Execute Scripts", (p) => p.getByRole("checkbox", { name: "Auto Execute Scripts" }).click(), (s) => s.scriptRun.autoExecute === false],
    ["Script Run", "Execution Timeout", (p) => p.getByRole("spinbutton", { name: "Execution Timeout" }).fill("45"), (s) => s.scriptRun.timeoutSeconds === 45],
    ["Script Run", "Execution Timeout emptied", (p) => p.getByRole("spinbutton", { name: "Execution Timeout" }).fill(""), (s) => s.scriptRun.timeoutSeconds === 30],
    ["Script Run", "Max Output Length", (p) => p.getByRole("spinbutton", { name: "Max Output Length" }).fill("20000"), (s) => s.scriptRun.maxOutputLength === 20000],
    ["Script Run", "Enable Safety Checks", (p) => p.getByRole("checkbox", { name: "Enable Safety Checks" }).click(), (s) => s.scriptRun.enableSafetyChecks === false],
    ["Advanced", "Max Results", (p) => p.getByRole("spinbutton", { name: "Max Results" }).fill("15"), (s) => s.advanced.maxResults === 15],
    ["Advanced", "Debug Mode", (p) => p.getByRole("checkbox", { name: "Debug Mode" }).click(), (s) => s.advanced.debugMode === true],
  ];
  for (const [section, field, act, written] of fields) {
    await check(`settings ${section}: ${field} is written to settings.json`, async () => {
      await go(section);
      await act(page);
      await stored(written, field);
    });
  }

  await check("settings Advanced: an emptied Max Results leaves the stored value", async () => {
    await go("Advanced");
    const input = page.getByRole("spinbutton", { name: "Max Results" });
    await input.fill("");
    await eventually(async () => ((await invoke(main, "settings_get")).value?.advanced ? true : undefined), "a read");
    await stored((s) => s.advanced.maxResults === 15, "maxResults kept");
    await input.blur();
    await eventually(async () => ((await input.inputValue()) === "15" ? true : undefined), "the field shows 15 again");
  });

  await check("settings General: the language switches the page and is stored", async () => {
    await go("General");
    await page.getByRole("combobox", { name: "Language" }).selectOption("zh");
    await stored((s) => s.general.language === "zh", "general.language zh");
    await page.getByRole("navigation", { name: "设置" }).waitFor(visible);
    await page.getByRole("combobox", { name: "语言" }).selectOption("en");
    await stored((s) => s.general.language === "en", "general.language en");
    await nav.waitFor(visible);
  });

  await modelChecks(page, go);
  await mcpChecks(page, go, peerPort);
  await promptChecks(page, go);

  await check("Escape hides the settings window and gives the launcher the focus", async () => {
    await windowsWhere((w) => w.settings?.visible === true, "the settings window open");
    await page.keyboard.press("Escape");
    await windowsWhere(
      (w) => w.settings?.visible === false && w.main?.focused === true,
      "the settings window hidden and the launcher focused",
    );
  });
  await page.close();
}

// Each write of the model list starts a health check whose status adds or drops a row's
// "Health check failed" line, moving the rows below it. A row that moves between press and
// release loses the click, and Playwright, which checks only the press, does not notice.
// Model start-ups run one at a time and a reply reaches the page behind the events sent
// before it: once llm_initialize answers, the status of every older list has been shown.
async function modelListSettled(page) {
  expectEqual((await invoke(page, "llm_initialize")).value?.success, true, "llm_initialize");
}

async function modelChecks(page, go) {
  const list = page.getByRole("list", { name: "LLM Models" });
  const entry = (name) => list.getByRole("listitem", { name, exact: true });
  const dialog = page.getByRole("dialog");

  await check("models: an OpenAI model is added as the default, with its key", async () => {
    await go("Models");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByRole("textbox", { name: "Model Name" }).first().fill("GPT Test");
    await dialog.getByLabel("API Key").fill("sk-test-123");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    const settings = await stored((s) => s.llm.models.length === 1, "one model");
    const [model] = settings.llm.models;
    expectEqual(
      [model.name, model.provider, model.enabled, model.isDefault, model.config.api_key],
      ["GPT Test", "openai", true, true, "sk-test-123"],
      "the model",
    );
    // A made-up key cannot pass a health check: once its status has been heard the entry is
    // complete (no missing-key warning) but unavailable, with the back end's reason.
    await modelListSettled(page);
    const failed = (await invoke(page, "llm_is_ok")).value?.data?.disabled_models ?? [];
    const reason = failed.find((m) => m.id === model.id)?.reason;
    if (typeof reason !== "string" || reason === "") throw new Error(`no failed health check: ${JSON.stringify(failed)}`);
    await eventually(async () => {
      const badges = await entry("GPT Test").locator(".badge").allTextContents();
      if (badges.join() === "openai,Default,Unavailable") return true;
      throw new Error(`badges ${badges.join()}`);
    }, "the entry's badges");
    await expectText(entry("GPT Test"), `Health check failed: ${reason}`, "the entry");
  });

  await check("models: a hosted-service model is stored without the installation's token", async () => {
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByRole("textbox", { name: "Model Name" }).first().fill("Hosted");
    await dialog.getByRole("combobox", { name: "Provider" }).selectOption("wendrel");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    const settings = await stored((s) => s.llm.models.length === 2, "two models");
    const hosted = settings.llm.models[1];
    expectEqual(hosted.config, { base_url: "https://api.wendrel.ai", model: "velkin:mini" }, "its config");
    expectEqual(hosted.isDefault, false, "isDefault");
    const installation = JSON.parse(await readFile(path.join(repository, "installation.json"), "utf8"));
    if ((await readFile(settingsFile(), "utf8")).includes(installation.wendrelAuthToken)) {
      throw new Error("settings.json holds the installation's token");
    }
  });

  await check("models: an entry is edited, disabled, made default and removed", async () => {
    await entry("GPT Test").getByRole("button", { name: "Edit Model" }).click();
    await dialog.getByRole("textbox", { name: "Model Name" }).first().fill("GPT Renamed");
    await dialog.getByRole("button", { name: "Update" }).click();
    await stored((s) => s.llm.models[0]?.name === "GPT Renamed" && s.llm.models[0]?.config.api_key === "sk-test-123", "renamed");
    await entry("GPT Renamed").getByRole("checkbox", { name: "Enabled" }).click();
    await stored((s) => s.llm.models[0]?.enabled === false, "disabled");
    await expectText(entry("GPT Renamed").locator(".badge"), "Disabled", "the entry");
    await page.getByRole("combobox", { name: "Default Model" }).selectOption("Hosted");
    await stored((s) => s.llm.models.map((m) => m.isDefault).join() === "false,true", "Hosted the default");
    await entry("GPT Renamed").getByRole("checkbox", { name: "Enabled" }).click();
    await stored((s) => s.llm.models[0]?.enabled === true, "enabled again");
    await modelListSettled(page);
    await entry("Hosted").getByRole("button", { name: "Delete Model" }).click();
    const settings = await stored((s) => s.llm.models.length === 1, "one model left");
    expectEqual([settings.llm.models[0].name, settings.llm.models[0].isDefault], ["GPT Renamed", true], "the one left");
  });
}

async function mcpChecks(page, go, peerPort) {
  const list = page.getByRole("list", { name: "MCP Servers" });
  const entry = (name) => list.getByRole("listitem", { name, exact: true });
  const badges = (name) => entry(name).locator(".badge");
  const dialog = page.getByRole("dialog");
  const peerUrl = `http://127.0.0.1:${peerPort}/sse`;

  await check("MCP: the built-in server is listed without editing", async () => {
    await go("Tools & Integrations");
    await entry("App Launcher MCP").waitFor(visible);
    await expectText(badges("App Launcher MCP"), "Built-in", "the built-in entry");
    if ((await entry("App Launcher MCP").getByRole("button", { name: "Edit Server" }).count()) !== 0) {
      throw new Error("the built-in entry can be edited");
    }
  });

  await check("MCP: a server on the official SDK is added, then connects with its toggle and shows its capabilities", async () => {
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByRole("textbox", { name: "Server Name" }).fill("SDK Peer");
    await dialog.getByRole("textbox", { name: "Server URL" }).fill(peerUrl);
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    const settings = await stored((s) => s.mcp.servers.length === 1, "one server");
    expectEqual(
      [settings.mcp.servers[0].name, settings.mcp.servers[0].url, settings.mcp.servers[0].enabled],
      ["SDK Peer", peerUrl, true],
      "the server",
    );
    await expectText(badges("SDK Peer"), "Disconnected", "the new server");
    await entry("SDK Peer").getByRole("checkbox", { name: "Connected" }).click();
    for (const text of ["Connected", "5 tools", "1 resource", "1 prompt"]) await expectText(badges("SDK Peer"), text, "the server");
  });

  await check("MCP: renaming the connected server reconnects it with its new configuration", async () => {
    await entry("SDK Peer").getByRole("button", { name: "Edit Server" }).click();
    await dialog.getByRole("textbox", { name: "Server Name" }).fill("SDK Peer Renamed");
    await dialog.getByRole("button", { name: "Update" }).click();
    await stored((s) => s.mcp.servers[0]?.name === "SDK Peer Renamed" && s.mcp.servers[0]?.enabled === true, "renamed");
    await expectText(badges("SDK Peer Renamed"), "5 tools", "the renamed server");
  });

  await check("MCP: disabling the server in its dialog disconnects it; removing it empties the list", async () => {
    await entry("SDK Peer Renamed").getByRole("button", { name: "Edit Server" }).click();
    await dialog.getByRole("checkbox", { name: "Enabled" }).uncheck();
    await dialog.getByRole("button", { name: "Update" }).click();
    await stored((s) => s.mcp.servers[0]?.enabled === false, "disabled");
    await expectText(badges("SDK Peer Renamed"), "Disabled", "the disabled server");
    await eventually(
      async () => ((await entry("SDK Peer Renamed").getByRole("checkbox", { name: "Connected" }).isChecked()) ? undefined : true),
      "the toggle off",
    );
    await entry("SDK Peer Renamed").getByRole("button", { name: "Delete Server" }).click();
    await stored((s) => s.mcp.servers.length === 0, "no servers");
    await entry("SDK Peer Renamed").waitFor({ state: "detached", timeout: WAIT_GUARD_MS });
  });
}

async function promptChecks(page, go) {
  const list = page.getByRole("list", { name: "Prompt Templates" });
  const entry = (name) => list.getByRole("listitem", { name, exact: true });
  const dialog = page.getByRole("dialog");
  const text = dialog.getByRole("textbox", { name: "Template", exact: true });
  const checks = () => dialog.getByRole("list").locator(".badge").allTextContents();
  // The response-format text holds JSON examples, whose braces count as variables too.
  const example = "<argument values>";
  const defaults = {
    tool_suggestion: await readFile(path.join(repository, "prompts", "tool-suggestion.prompt"), "utf8"),
    script_run: await readFile(path.join(repository, "prompts", "script-run.prompt"), "utf8"),
  };

  await check("prompts: a new template starts from the category's default text, and goes back to it", async () => {
    await go("Prompts");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    const start = await eventually(async () => {
      const value = await text.inputValue();
      return value.startsWith(defaults.tool_suggestion) ? value : undefined;
    }, "the tool-suggestion default as the text");
    expectEqual(await checks(), ["user_input", "tool_descriptions", example], "the variables");
    await text.fill("my own text");
    await dialog.getByRole("combobox", { name: "Category" }).selectOption("script_run");
    if (!(await text.inputValue()).startsWith(defaults.script_run)) throw new Error("the script-run default is not the text");
    await dialog.getByRole("combobox", { name: "Category" }).selectOption("tool_suggestion");
    expectEqual(await text.inputValue(), start, "the tool-suggestion default again");
  });

  await check("prompts: a template is added as its category's default, edited with its variables checked, and removed", async () => {
    await dialog.getByRole("textbox", { name: "Template Name" }).fill("Mine");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    let settings = await stored((s) => Object.keys(s.prompts.customTemplates).length === 1, "one template");
    const [id] = Object.keys(settings.prompts.customTemplates);
    expectEqual(settings.prompts.defaultTemplates, { tool_suggestion: id }, "defaultTemplates");
    expectEqual(settings.prompts.customTemplates[id].variables, ["user_input", "tool_descriptions", example], "variables");
    await expectText(entry("Mine").locator(".badge"), "Valid", "the template");

    await entry("Mine").getByRole("button", { name: "Edit Template" }).click();
    await text.fill("Only {tool_descriptions}");
    expectEqual(await checks(), ["tool_descriptions", "user_input"], "the checks");
    await dialog.getByRole("button", { name: "Update" }).click();
    settings = await stored((s) => s.prompts.customTemplates[id]?.template === "Only {tool_descriptions}", "edited");
    expectEqual(settings.prompts.customTemplates[id].variables, ["tool_descriptions"], "variables");
    await expectText(entry("Mine").locator(".badge"), "Issues", "the template");
    const missing = await entry("Mine").getByText("Missing vars").getAttribute("title");
    expectEqual(missing, "Missing: user_input", "the tooltip");

    await entry("Mine").getByRole("button", { name: "Delete Template" }).click();
    settings = await stored((s) => Object.keys(s.prompts.customTemplates).length === 0, "no templates");
    expectEqual(settings.prompts.defaultTemplates, {}, "the category back on its built-in prompt");
  });
}

// --- the keyboard help ------------------------------------------------------------------

async function helpChecks(context, main, errors) {
  await invoke(main, "open_help_window");
  const page = await openPage(context, url, errors, "help");
  await check("the keyboard help lists the launcher's shortcuts", async () => {
    await page.getByRole("heading", { name: "Keyboard Shortcuts" }).waitFor(visible);
    const rows = await page.locator("dl > div").evaluateAll((divs) =>
      divs.map((d) => [d.querySelector("dt")?.textContent, d.querySelector("dd")?.textContent]),
    );
    expectEqual(
      rows,
      [
        ["Execute command", "↵"],
        ["Clear input", "ESC"],
        ["Quick clear", "Ctrl+K"],
        ["Regenerate tools", "Ctrl+↵"],
        ["Open settings", "Ctrl+,"],
        ["Show help", "Ctrl+/"],
        ["Navigate tools", "↑ ↓"],
        ["Quick select tool", "1-9"],
        ["Toggle auto mode", "⌃+A"],
      ],
      "the rows",
    );
  });
  await check("Escape hides the keyboard help and gives the launcher the focus", async () => {
    await windowsWhere((w) => w.help?.visible === true, "the help window open");
    await page.keyboard.press("Escape");
    await windowsWhere((w) => w.help?.visible === false && w.main?.focused === true, "the help hidden, the launcher focused");
  });
  await page.close();
}

async function main() {
  if (!existsSync(path.join(mcpPeers, "node_modules"))) {
    report("the MCP peer", new Error(`no ${path.join(mcpPeers, "node_modules")}: run \`make test-peers\``));
    return finish();
  }
  home = await mkdtemp(path.join(tmpdir(), "velkin-windows-"));
  const peer = startPeer("sdk-server.mjs");
  const started = startHost(home);
  let context;
  try {
    const peerPort = await peer.port;
    url = await started.address;
    context = await chromium.launchPersistentContext(path.join(home, "chromium"), {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 800, height: 600 },
    });
    const errors = [];
    const launcher = await openPage(context, url, errors, "main");
    await eulaChecks(context, errors);
    await settingsChecks(context, launcher, errors, peerPort);
    await helpChecks(context, launcher, errors);
    await check("no uncaught errors in the pages", () => {
      if (errors.length > 0) throw new Error(errors.join(" | "));
    });
  } catch (error) {
    report("the run", error);
  } finally {
    await context?.close().catch(() => {});
    await check("the host ends when its standard input closes", async () => {
      expectEqual(await stopHost(started), { code: 0, signal: null }, "exit");
    });
    peer.peer.kill();
    await rm(home, { recursive: true, force: true });
  }
  return finish();
}

process.exitCode = await runGuarded(main, WHOLE_RUN_GUARD_MS);
