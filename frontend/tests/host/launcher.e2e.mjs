// The launcher window in Chromium against the real back end, through velkin-test-host, with a
// real MCP server on the official SDK configured in the settings.
//
//   npm run test:host        (after `npm run build`, building velkin-test-host and `make test-peers`)
//
// Without a model the back end answers suggestions by local name matching. A back end that
// does not have a command yet answers its calls with the dispatcher's error text; the checks
// of the views that show such a failure run in both cases.

import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import {
  CHROMIUM_FLAGS,
  WAIT_GUARD_MS,
  atRest,
  check,
  eventually,
  expectEqual,
  finish,
  hostLog,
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
} from "./support.mjs";

const WHOLE_RUN_GUARD_MS = 300_000;
const visible = { timeout: WAIT_GUARD_MS };
const MOD = "Control";

let home;
let url;


const stored = (probe, what) => storedSettings(home, probe, what);

const windowsWhere = (probe, what) => windowStatesWhere(url, probe, what);

/** The back end's command when it exists; false when the dispatcher does not know it. */
async function hasCommand(page, cmd, args) {
  const reply = await invoke(page, cmd, args);
  return !(reply.ok === false && /unknown command|not (found|registered)|no such command/i.test(reply.error ?? ""));
}

/** Accepts the agreement, configures the SDK peer and connects it; the launcher page opened afterwards. */
async function prepare(context, errors, peerUrl) {
  const eula = await openPage(context, url, errors, "eula");
  expectEqual((await invoke(eula, "eula_accept")).ok, true, "eula_accept");
  await eula.close();
  const setup = await openPage(context, url, errors, "main");
  const current = await invoke(setup, "settings_get");
  const settings = current.value;
  settings.general.resultsTime = 0;
  settings.mcp.servers = [
    { id: "sdk-peer", name: "SDK Peer", url: peerUrl, enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {} },
  ];
  expectEqual((await invoke(setup, "settings_save", { settings })).ok, true, "settings_save");
  await eventually(async () => {
    const reply = await invoke(setup, "mcp_get_all_servers");
    const peer = reply.value?.data?.servers?.find((s) => s.config.id === "sdk-peer");
    if (peer?.state?.connectionStatus === "connected") return true;
    if (peer?.state?.connectionStatus !== "connecting") await invoke(setup, "mcp_connect_server", { serverId: "sdk-peer" });
    return undefined;
  }, "the SDK peer connected");
  // A tool without arguments, so that a run of it succeeds; a new session lists it.
  await invoke(setup, "mcp_call_tool", { serverId: "sdk-peer", toolName: "add_tool", arguments: { name: "greeting" } });
  // Local search lists a tool whose name holds the typed text, so a typed path shows the list.
  await invoke(setup, "mcp_call_tool", { serverId: "sdk-peer", toolName: "add_tool", arguments: { name: "notes.txt-viewer" } });
  await invoke(setup, "mcp_disconnect_server", { serverId: "sdk-peer" });
  expectEqual((await invoke(setup, "mcp_connect_server", { serverId: "sdk-peer" })).value?.success, true, "reconnect");
  await setup.close();
}

async function launcherChecks(page, logs) {
  const input = page.getByRole("textbox", { name: "Ask Velkin Anything..." });
  const statusText = page.getByTestId("status-text");
  const rows = page.getByTestId("tool-row");
  const sessions = page.getByTestId("console-session");
  const statusIs = (text, what) =>
    eventually(async () => ((await statusText.textContent()) === text ? true : undefined), `${what}: the status "${text}"`);

  await check("launcher: the tools of every connected server are counted, the SDK peer's among them", async () => {
    await input.waitFor(visible);
    await eventually(async () => {
      const text = (await page.getByTestId("tool-count").textContent()) ?? "";
      const count = Number.parseInt(text, 10);
      return count >= 6 && text.endsWith("tools") ? count : undefined;
    }, "the tool count");
  });

  const suggestions = await hasCommand(page, "launcher_get_suggestions", {
    request: { userInput: "echo", attachedFiles: [], minConfidence: 0.1, maxSuggestions: 8 },
  });

  if (suggestions) {
    await check("launcher: a typed request lists the local search's suggestions", async () => {
      await input.fill("echo");
      await rows.filter({ hasText: "echo" }).first().waitFor(visible);
      await expectContains(rows.first(), "SDK Peer", "the first row");
    });

    await check("launcher: Tab attaches the typed path as a chip while the list shows", async () => {
      await input.fill("notes.txt");
      await rows.filter({ hasText: "notes.txt-viewer" }).first().waitFor(visible);
      await input.press("Tab");
      await page.getByTestId("attachment-chips").getByText("notes.txt", { exact: true }).waitFor(visible);
      expectEqual(await input.inputValue(), "", "the input after Tab");
      await page.getByRole("button", { name: "Remove notes.txt" }).click();
    });

    await check("launcher: Enter runs the highlighted tool and confirms it", async () => {
      await input.fill("greeting");
      await rows.filter({ hasText: "greeting" }).first().waitFor(visible);
      await input.press("Enter");
      await statusIs("Tool executed.", "Enter");
      await rows.first().waitFor({ state: "detached", timeout: WAIT_GUARD_MS });
    });

    await check("launcher: a list opening under a resting pointer leaves Enter on row 1; a pointer moved over row 2 takes it", async () => {
      const names = () => rows.evaluateAll((all) => all.map((row) => row.querySelector(".card-title")?.textContent));
      const selected = () => rows.evaluateAll((all) => all.map((row) => row.getAttribute("aria-selected")));
      const enterRuns = async (name) => {
        const before = hostLog.length;
        await input.press("Enter");
        await eventually(
          () => (hostLog.slice(before).some((line) => line.includes(`Calling tool '${name}' on server 'sdk-peer' via command`)) ? true : undefined),
          `Enter ran ${name}`,
        );
        // Both tools want arguments: a failed run shows the console, which the next request leaves.
        await statusIs("Tool execution failed.", "Enter");
        await input.press(`${MOD}+Escape`);
      };
      await input.fill("add");
      await rows.nth(1).waitFor(visible);
      const listed = await names();
      const box = await rows.nth(1).boundingBox();
      // A request that lists nothing empties the list without hiding the window.
      await input.fill("zzzz");
      await rows.first().waitFor({ state: "detached", timeout: WAIT_GUARD_MS });
      const under = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await page.mouse.move(under.x, under.y);

      await input.fill("add");
      await rows.nth(1).waitFor(visible);
      // The browser has put row 2 under the pointer, which did not move.
      await eventually(() => rows.nth(1).evaluate((row) => row.matches(":hover") || undefined), "row 2 hovered");
      expectEqual((await selected()).slice(0, 2), ["true", "false"], "the highlight under a resting pointer");
      await enterRuns(listed[0]);

      await input.fill("add");
      await rows.nth(1).waitFor(visible);
      await page.mouse.move(under.x + 20, under.y + 3, { steps: 4 });
      await eventually(async () => ((await selected())[1] === "true" ? true : undefined), "row 2 highlighted under the moved pointer");
      await enterRuns(listed[1]);
      await page.mouse.move(0, 0);
    });

    await check(`launcher: ${MOD}+digit runs that row; a failing tool shows the console and says so`, async () => {
      await input.fill("fail");
      await rows.filter({ hasText: "fail" }).first().waitFor(visible);
      const index = await rows.evaluateAll((all) => all.findIndex((row) => row.textContent?.startsWith("fail")));
      await input.press(`${MOD}+${index + 1}`);
      await statusIs("Tool execution failed.", `${MOD}+digit`);
      await sessions.last().locator('[data-title="[ERROR]"]').waitFor(visible);
      expectEqual(await sessions.last().getAttribute("data-status"), "error", "the session");
      await input.press(`${MOD}+Escape`);
    });

    await check(`agent: ${MOD}+1 shows the tool's raw result in the console`, async () => {
      await page.getByRole("button", { name: "Agent Mode - Chat and get assistance" }).click();
      await input.fill("greeting");
      await rows.filter({ hasText: "greeting" }).first().waitFor(visible);
      await input.press(`${MOD}+1`);
      await sessions.last().getByRole("button", { name: /RAW DATA/ }).click();
      await sessions.last().getByText('"tool greeting"').waitFor(visible);
      await input.press(`${MOD}+Escape`);
      await page.getByRole("button", { name: "Launcher Mode - Find and execute tools" }).click();
    });
  } else {
    console.log("skip launcher: this back end has no launcher_get_suggestions; the suggestion, Tab and run checks need it");
    await check("launcher: a failing suggestion request is logged and leaves the list empty", async () => {
      await input.fill("echo");
      await eventually(() => (logs.some((line) => line.includes("[Launcher] Error during LLM analysis")) ? true : undefined), "the log line");
      expectEqual(await rows.count(), 0, "rows");
      await input.press("Escape");
      expectEqual(await input.inputValue(), "", "the input after Escape");
    });
  }

  await check("modes: the mode switch stores the mode and announces it", async () => {
    await page.getByRole("button", { name: "Vibe Mode - Generate and execute scripts" }).click();
    await stored((s) => s.general.defaultMode === "vibe", "general.defaultMode vibe");
    await statusIs("Switched to Vibe mode.", "the vibe mode");
    await page.getByRole("group", { name: "Default Script Language" }).waitFor(visible);
  });

  await check("vibe: a pause of 2 s after typing runs the request", async () => {
    await input.fill("list the files");
    await sessions.last().waitFor(visible);
    expectEqual(await input.inputValue(), "", "the input once the run started");
    await input.press(`${MOD}+k`);
    await sessions.first().waitFor({ state: "detached", timeout: WAIT_GUARD_MS });
  });

  // The window's size once it has followed the launcher's content, which a console just
  // closed may still be giving back.
  const settledWindow = (what) =>
    eventually(async () => {
      const measured = await page.getByTestId("launcher").evaluate((el) => el.scrollHeight);
      const info = (await invoke(page, "get_window_info")).value;
      return JSON.stringify(info).includes(String(measured)) ? info : undefined;
    }, what);

  await check("vibe: Enter runs the request; the console shows the back end's answer and the window grows with it", async () => {
    const before = await settledWindow("the window height to follow the launcher's content before the run");
    await input.fill("print the date");
    await input.press("Enter");
    await sessions.last().waitFor(visible);
    await eventually(async () => ((await sessions.last().getAttribute("data-status")) !== "running" ? true : undefined), "the vibe run");
    // Without a model the back end refuses the request (or, without the command, the dispatcher does).
    await sessions.last().locator('[data-title="[ERROR]"]').waitFor(visible);
    const shown = await sessions.last().locator('[data-title="[ERROR]"]').textContent();
    if (!/LLM not configured|not found/.test(shown ?? "")) throw new Error(`the [ERROR] section reads ${shown}`);
    // Measured again each time: the console may still be laying out its sections.
    const after = await settledWindow("the window height to follow the launcher's content");
    if (JSON.stringify(after) === JSON.stringify(before)) throw new Error("the window size did not change");
  });

  await check(`keys: ${MOD}+Escape leaves the console, then hides the window`, async () => {
    await input.press(`${MOD}+Escape`);
    await sessions.first().waitFor({ state: "detached", timeout: WAIT_GUARD_MS });
    await input.fill("x");
    await input.press(`${MOD}+Escape`);
    await windowsWhere((w) => w.main?.visible === false, "the launcher hidden");
    await invoke(page, "show_window");
    await page.getByRole("button", { name: "Launcher Mode - Find and execute tools" }).click();
  });

  await check(`keys: ${MOD}+A toggles auto mode and stores it; ${MOD}+K clears`, async () => {
    const autoButton = page.locator(`button[title^="Auto-select first 'get' tool on Enter"]`);
    await input.press(`${MOD}+a`);
    await stored((s) => s.general.autoExecute === true, "general.autoExecute on");
    await statusIs("Auto-execution is enabled.", "auto on");
    // The echo of the mode stored just before may still be on its way and show auto off for
    // a moment; the next toggle goes from what the page shows once the store's own echo is in.
    await eventually(async () => ((await autoButton.getAttribute("aria-pressed")) === "true" ? true : undefined), "the auto button on");
    await page.locator("body").press(`${MOD}+a`);
    await stored((s) => s.general.autoExecute === false, "general.autoExecute off");
    await input.fill("something");
    await input.press(`${MOD}+k`);
    await statusIs("Clearing...", "clear");
    await eventually(async () => ((await input.inputValue()) === "" ? true : undefined), "the input cleared");
  });

  await check(`keys: ${MOD}+L and Enter elsewhere focus the input`, async () => {
    await page.getByTestId("tool-count").focus();
    await page.keyboard.press(`${MOD}+l`);
    await eventually(async () => ((await input.evaluate((el) => el === document.activeElement)) ? true : undefined), `${MOD}+L`);
    await page.getByTestId("tool-count").focus();
    await page.keyboard.press("Enter");
    await eventually(async () => ((await input.evaluate((el) => el === document.activeElement)) ? true : undefined), "Enter");
  });

  await check(`keys: ${MOD}+, opens the settings window and ${MOD}+/ the keyboard help`, async () => {
    await input.press(`${MOD}+,`);
    await windowsWhere((w) => w.settings?.visible === true, "the settings window");
    await invoke(page, "close_settings_window");
    await input.press(`${MOD}+/`);
    await windowsWhere((w) => w.help?.visible === true, "the help window");
    await invoke(page, "close_help_window");
  });

  // After runs that succeeded and failed, a console shown and cleared: nothing keeps going.
  await check("at rest: the launcher starts no timer, requests no frame and animates nothing", () => atRest(page));
}

async function expectContains(locator, text, what) {
  const content = (await locator.textContent()) ?? "";
  if (!content.includes(text)) throw new Error(`${what}: no "${text}" in "${content}"`);
}

async function main() {
  if (!existsSync(path.join(mcpPeers, "node_modules"))) {
    report("the MCP peer", new Error(`no ${path.join(mcpPeers, "node_modules")}: run \`make test-peers\``));
    return finish();
  }
  home = await mkdtemp(path.join(tmpdir(), "velkin-launcher-"));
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
      viewport: { width: 680, height: 700 },
    });
    const errors = [];
    await prepare(context, errors, `http://127.0.0.1:${peerPort}/sse`);
    const logs = [];
    const page = await openPage(context, url, errors, "main");
    page.on("console", (message) => logs.push(message.text()));
    await launcherChecks(page, logs);
    await check("no secret in the page's log and no uncaught errors", () => {
      const secret = logs.filter((line) => /sk-[A-Za-z0-9]{8}|Bearer\s+\w/.test(line));
      if (secret.length > 0 || errors.length > 0) throw new Error([...secret, ...errors].join(" | "));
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
