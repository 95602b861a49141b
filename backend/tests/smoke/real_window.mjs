// What the tests of the real launcher under Xvfb share: a private X server (with a window
// manager where asked), the Node peers, xdotool, screenshots read as RGB, and one start of
// the launcher with settings of the test's choosing.
//
// Needs Xvfb, dbus-run-session, xdotool, ImageMagick's import (and openbox where asked) and
// the MCP peers' packages (`make test-peers`).

import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";

const run = promisify(execFile);

const HERE = path.dirname(new URL(import.meta.url).pathname);
export const FIXTURES = path.resolve(HERE, "../fixtures");
// The window manager's configuration for the tests under openbox.
export const OPENBOX = path.resolve(HERE, "../window/openbox-rc.xml");
export const TITLE = "Velkin Launcher by Wendrel";
export const SCREEN = { width: 1920, height: 1080 };
// Guards against hangs, never limits on the behaviour.
export const PATIENCE_MS = 60_000;
// Colours of the light theme: the selected row's border and the primary buttons, the status
// bar's "connected" dot, the error text and icons.
export const PRIMARY = [66, 42, 213];
export const SUCCESS = [0, 211, 144];
// The selected row's border is as tall as the row; the mode switch's primary square is 28 px.
export const MIN_ROW_RUN = 50;

// What the user types, and where the pointer rests away from every window.
export const REQUEST = "weather now";
export const AWAY = { x: 100, y: 1000 };

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The launcher binary and the folder for screenshots that the test `script` was given, or its usage and an exit. */
export function testArguments(script) {
  const [exe, shots = tmpdir()] = process.argv.slice(2);
  if (!exe) {
    console.error(`usage: node ${script} <velkin binary> [screenshot dir]`);
    process.exit(2);
  }
  return { exe, shots };
}

/** Sixty tools, tool_01 to tool_60. */
export const NUMBERED_TOOLS = Array.from({ length: 60 }, (_, i) => ({
  name: `tool_${String(i + 1).padStart(2, "0")}`,
  description: `Tool number ${i + 1}`,
  inputSchema: { type: "object", properties: {} },
}));
// Eight of them, best first; the list's box shows six whole rows.
export const EIGHT_SUGGESTIONS = Array.from({ length: 8 }, (_, i) => ({
  tool_name: NUMBERED_TOOLS[i * 7 + 2].name,
  confidence: 0.95 - i * 0.05,
  reasoning: `Reason ${i + 1}`,
  suggested_parameters: {},
  tool_type: "data",
  action_type: "get",
}));

/** Polls `probe` until it answers something; `what` names it (or, a function, names it with what was last seen). */
export async function eventually(probe, what, patience = PATIENCE_MS) {
  const until = Date.now() + patience;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > until) throw new Error(`not within ${patience / 1000} s: ${typeof what === "function" ? what() : what}`);
    await sleep(50);
  }
}

/** A Node peer that prints "listening <port>" once it listens. */
export function startPeer(script, args = [], input) {
  const child = spawn(process.execPath, [script, ...args], { stdio: [input === undefined ? "ignore" : "pipe", "pipe", "inherit"] });
  if (input !== undefined) child.stdin.end(input);
  const port = new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`${path.basename(script)} ended early (${code})`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /^listening (\d+)/.exec(line);
      if (m) resolve(Number(m[1]));
    });
  });
  // Awaited later; an early end must not end this process before the others are stopped.
  port.catch(() => {});
  return { child, port };
}

/** The MCP server offering `tools` (those named in `failing` fail every call) and the fake model provider, once both listen. */
export async function startPeers(tools, { failing = [] } = {}) {
  const flags = failing.length > 0 ? [`--failing=${failing.join(",")}`] : [];
  const mcp = startPeer(path.join(FIXTURES, "mcp/tools-server.mjs"), ["-", ...flags], JSON.stringify(tools));
  const llm = startPeer(path.join(FIXTURES, "llm/fake-provider.mjs"));
  const stop = () => {
    mcp.child.kill();
    llm.child.kill();
  };
  try {
    const ports = { mcp: await mcp.port, llm: await llm.port };
    return { ...ports, stop };
  } catch (error) {
    stop();
    throw error;
  }
}

/**
 * A private X server that never resets (each client that leaves would put the pointer back in
 * the centre) and never repeats a key (a starved xdotool may hold one past the repeat delay),
 * with openbox on it when `openboxConfig` names its configuration file.
 */
export async function startDesktop({ openboxConfig } = {}) {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp", "-noreset", "-r"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    xvfb.once("error", reject);
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
    xvfb.stdio[3].once("data", (data) => resolve(String(data).trim()));
  });
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  const x = async (...args) => (await run("xdotool", args, { env })).stdout.trim();
  let wm;
  if (openboxConfig !== undefined) {
    wm = spawn("openbox", ["--config-file", openboxConfig], { env, stdio: "ignore" });
    // xdotool reads the desktops' count from a property the window manager sets.
    await eventually(async () => {
      try {
        return (await x("get_num_desktops")) === "1";
      } catch {
        return false;
      }
    }, "openbox running");
  }
  return {
    display,
    x,
    /** The screen as RGB bytes (a binary PPM from ImageMagick). */
    async screenshot() {
      const { stdout } = await run("import", ["-window", "root", "-depth", "8", "ppm:-"], { env, encoding: "buffer", maxBuffer: 64 * 1024 * 1024 });
      const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(stdout.subarray(0, 64).toString("latin1"));
      if (!header) throw new Error("import gave no PPM");
      const width = Number(header[1]);
      const offset = header[0].length;
      return {
        ppm: stdout,
        at: (px, py) => {
          const i = offset + (py * width + px) * 3;
          return [stdout[i], stdout[i + 1], stdout[i + 2]];
        },
      };
    },
    async park(point) {
      await x("mousemove", String(point.x), String(point.y));
      const where = await x("getmouselocation", "--shell");
      if (!where.includes(`X=${point.x}\n`) || !where.includes(`Y=${point.y}\n`)) throw new Error(`the pointer is not at ${point.x},${point.y}: ${where}`);
    },
    /** The first visible window of that name, or undefined. */
    async window(name) {
      // A search dies on an X error when a window it walks past is destroyed meanwhile; only
      // one that ends without a word has looked at every window.
      for (;;) {
        try {
          return (await x("search", "--onlyvisible", "--name", name)).split("\n")[0] || undefined;
        } catch (error) {
          if (!String(error.stderr ?? "").includes("X Error")) return undefined;
        }
      }
    },
    async geometry(win) {
      const shell = await x("getwindowgeometry", "--shell", win);
      const get = (key) => Number(new RegExp(`^${key}=(\\d+)$`, "m").exec(shell)?.[1]);
      return { x: get("X"), y: get("Y"), width: get("WIDTH"), height: get("HEIGHT") };
    },
    async activeWindow() {
      try {
        return await x("getactivewindow");
      } catch {
        return undefined;
      }
    },
    /** Writes a screenshot as PNG, for a failure's report. */
    async save(shot, file) {
      const convert = spawn("convert", ["ppm:-", file]);
      convert.stdin.end(shot.ppm);
      await new Promise((resolve) => convert.once("exit", resolve));
      return file;
    },
    stop() {
      wm?.kill();
      xvfb.kill();
    },
  };
}

export const near = (pixel, colour, tolerance = 24) => pixel.every((v, i) => Math.abs(v - colour[i]) <= tolerance);

/** Where the pixels that pass `test` lie in the region: their bounding box, its centre and their count. */
export function colourIn(shot, region, test) {
  const found = { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity, count: 0 };
  for (let py = region.y; py < region.y + region.height; py++) {
    for (let px = region.x; px < region.x + region.width; px++) {
      if (!test(shot.at(px, py))) continue;
      found.count++;
      found.left = Math.min(found.left, px);
      found.right = Math.max(found.right, px);
      found.top = Math.min(found.top, py);
      found.bottom = Math.max(found.bottom, py);
    }
  }
  return found.count > 0 ? { ...found, x: Math.round((found.left + found.right) / 2), y: Math.round((found.top + found.bottom) / 2) } : undefined;
}

export const countColour = (shot, region, colour) => colourIn(shot, region, (pixel) => near(pixel, colour))?.count ?? 0;

/** The highlighted row inside the window: the longest vertical run of the primary colour near its left edge. */
export function highlightedRow(shot, g) {
  let best = { length: 0 };
  for (let px = g.x; px < g.x + 60; px++) {
    let start = -1;
    for (let py = g.y; py <= g.y + g.height; py++) {
      const inside = py < g.y + g.height && near(shot.at(px, py), PRIMARY);
      if (inside && start < 0) start = py;
      if (!inside && start >= 0) {
        if (py - start > best.length) best = { x: px, top: start, bottom: py - 1, length: py - start };
        start = -1;
      }
    }
  }
  return best.length >= MIN_ROW_RUN ? best : undefined;
}

/**
 * Whether the web view has drawn the whole window: the card's clear margin is as deep below as
 * above it down its middle. A window the page has just grown is black below what the view has
 * drawn so far, and a loaded machine may show it so for more than two screenshots.
 */
export function drawnWhole(shot, g) {
  const x = g.x + Math.floor(g.width / 2);
  const drawn = (py) => !near(shot.at(x, py), [0, 0, 0], 8);
  let top = g.y;
  while (top < g.y + g.height && !drawn(top)) top++;
  let bottom = g.y + g.height - 1;
  while (bottom > top && !drawn(bottom)) bottom--;
  return Math.abs(top - g.y - (g.y + g.height - 1 - bottom)) <= 2;
}

/**
 * The window's geometry and its highlighted row once the window is drawn whole, two screenshots
 * in a row agree on them and on the rows' pixels, and `wanted` (given the row) holds.
 */
export async function settledList(desktop, win, wanted = () => true, what = "a list that stands still, one row highlighted") {
  let previous;
  let last;
  return eventually(async () => {
    const g = await desktop.geometry(win);
    const shot = await desktop.screenshot();
    const whole = drawnWhole(shot, g);
    const row = whole ? highlightedRow(shot, g) : undefined;
    last = !whole ? "the window not drawn whole" : row === undefined ? "no row highlighted" : `row ${row.top} to ${row.bottom} highlighted`;
    if (!row) {
      previous = undefined;
      return undefined;
    }
    // The rows' left edges, top to bottom: a border still fading in or out differs.
    const edge = [];
    for (let py = g.y; py < g.y + g.height; py++) edge.push(shot.at(row.x, py).join(","));
    const seen = JSON.stringify({ g, row, edge });
    const same = previous === seen;
    previous = seen;
    return same && wanted(row) ? { g, row, shot } : undefined;
  }, () => `${what} (last seen: ${last})`);
}

/** The settings the launcher starts with: the model at the fake provider, the MCP server, the agreement accepted. */
export function launcherSettings(peers, { servers, general } = {}) {
  return {
    general: { defaultMode: "launcher", autoExecute: false, resultsTime: 0, eulaAccepted: true, ...general },
    llm: {
      requestTimeout: 60,
      maxConversationHistory: 3,
      models: [
        {
          id: "fake",
          name: "Fake",
          provider: "openai",
          enabled: true,
          isDefault: true,
          metadata: {},
          config: { api_key: "sk-test", base_url: `http://127.0.0.1:${peers.llm}/v1`, model: "gpt-test" },
        },
      ],
    },
    appearance: { theme: "light", accentColor: "#3b82f6", opacity: 85, blurIntensity: "medium" },
    advanced: { maxResults: 10, debugMode: false },
    mcp: {
      servers: servers ?? [
        { id: "tools", name: "Tools", url: `http://127.0.0.1:${peers.mcp}/sse`, enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {} },
      ],
      autoConnectOnStartup: true,
      globalTimeout: 30,
    },
  };
}

/**
 * One start of the launcher `exe` on `desktop` with `settings`, once its window is shown, the
 * model ready (with `model` false: the model start-up done, finding none usable) and the page's
 * tool list loaded.
 */
export async function startLauncher(exe, desktop, settings, { model = true } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "velkin-window-"));
  const settingsFile = path.join(home, "config/wendrel/velkin/settings.json");
  mkdirSync(path.dirname(settingsFile), { recursive: true });
  writeFileSync(settingsFile, JSON.stringify(settings));
  // A runtime folder of its own: the tray writes its icon there.
  mkdirSync(path.join(home, "run"), { mode: 0o700 });
  const env = {
    ...process.env,
    DISPLAY: desktop.display,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_RUNTIME_DIR: path.join(home, "run"),
    NO_COLOR: "1",
  };
  // Its own process group, so that the web processes end with it.
  const child = spawn("dbus-run-session", ["--", exe], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  const logs = [];
  createInterface({ input: child.stdout }).on("line", (line) => logs.push(line));
  createInterface({ input: child.stderr }).on("line", (line) => logs.push(line));
  const exited = new Promise((resolve) => {
    child.once("exit", resolve);
    child.once("error", resolve);
  });
  const launcher = {
    logs,
    /** The settings file as the launcher last wrote it. */
    settings: () => JSON.parse(readFileSync(settingsFile, "utf8")),
    async stop() {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
      await Promise.race([exited, sleep(10_000)]);
      // What is left of the group (a web process, the bus) goes too.
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      // The X server drops a dead client's windows a moment later; the next start must not find this one.
      await eventually(async () => (await desktop.window(TITLE)) === undefined, "the ended launcher's window gone");
      // A web process may still be writing its caches as it ends.
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (error) {
        console.log(`warning: ${home} stays: ${error.message}`);
      }
    },
  };
  try {
    const win = await eventually(() => desktop.window(TITLE), "the launcher window shown");
    if (model) await eventually(() => logs.some((l) => l.includes("LLM service is now ok to accept requests")), "the model ready");
    else await eventually(() => logs.some((l) => l.includes("LLM service initialized but is not ok")), "the model start-up done, with no model");
    // The status bar's dot turns green once the page has the tools.
    await eventually(async () => countColour(await desktop.screenshot(), await desktop.geometry(win), SUCCESS) >= 20, "the page's tool list loaded");
    await desktop.x("windowfocus", "--sync", win);
    launcher.win = win;
    return launcher;
  } catch (error) {
    await launcher.stop();
    throw new Error(`${error.message}\n${logs.join("\n")}`);
  }
}

/** One more MCP server offering `tools`, once it listens: its port, and `kill` (SIGKILL, like a crash). */
export async function startToolServer(tools) {
  const server = startPeer(path.join(FIXTURES, "mcp/tools-server.mjs"), ["-"], JSON.stringify(tools));
  const kill = () => server.child.kill("SIGKILL");
  try {
    return { port: await server.port, kill };
  } catch (error) {
    kill();
    throw error;
  }
}

/** The settings entry of an MCP server on 127.0.0.1 at `port`, reconnected automatically. */
export function serverEntry(id, name, port) {
  return { id, name, url: `http://127.0.0.1:${port}/sse`, enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {} };
}

/**
 * One case on a launcher of its own: `prepare()` (the pointer, the model's answers), the launcher
 * started with `settings`, then `run(launcher)`, whose answer is the case's. A step that throws
 * answers {fault} with its message and the screen, saved as `shot`.
 */
export async function launcherCase({ exe, desktop, shot, prepare, settings, run }) {
  let launcher;
  try {
    await prepare();
    launcher = await startLauncher(exe, desktop, settings());
    return await run(launcher);
  } catch (error) {
    const file = await desktop.save(await desktop.screenshot(), shot);
    return { fault: `${error.message} (screen: ${file})` };
  } finally {
    await launcher?.stop();
  }
}

const modelReply = (suggestions) => ({ json: { choices: [{ message: { role: "assistant", content: JSON.stringify({ suggestions }) } }] } });

/**
 * A model provider's reply that suggests `suggestions` (tool_name, confidence, ...), from now
 * on; with `only` (a text or a list of them), to the questions about those texts alone, and none
 * to any other (a prefix of one the launcher asked about while it was typed).
 */
export async function suggest(peers, suggestions, { only } = {}) {
  const texts = only === undefined ? [] : [only].flat();
  const reply = texts.length === 0 ? modelReply(suggestions) : [...texts.map((text) => ({ ...modelReply(suggestions), bodyIncludes: text })), modelReply([])];
  const set = await fetch(`http://127.0.0.1:${peers.llm}/__control/default`, { method: "POST", body: JSON.stringify(reply) });
  if (!set.ok) throw new Error(`the fake provider refused its reply: ${set.status}`);
}

export async function recordedRequests(peers) {
  const reply = await fetch(`http://127.0.0.1:${peers.llm}/__control/requests`);
  return reply.json();
}

/**
 * Runs `act` (keys that make the launcher ask the model about `request`) and waits for that
 * question; with `answered`, until the model has answered it too.
 */
export async function ask(peers, request, act, { answered = false } = {}) {
  const before = (await recordedRequests(peers)).length;
  await act();
  // On a loaded machine a pause between keys can let a prefix's list show, to be refilled.
  await eventually(
    async () => (await recordedRequests(peers)).slice(before).some((r) => r.body.includes(request) && (r.answered || !answered)),
    `the model ${answered ? "asked about and answered" : "asked about"} "${request}"`,
  );
}

/** Enter, and the tool it ran as the back end logs it. */
export async function pressEnter(desktop, launcher, server = "tools") {
  const before = launcher.logs.length;
  await desktop.x("key", "Return");
  const pattern = new RegExp(`Calling tool '([^']+)' on server '${server}' via command`);
  const line = await eventually(() => launcher.logs.slice(before).find((l) => pattern.test(l)), "a tool call after Enter");
  return pattern.exec(line)[1];
}

/**
 * Runs the cases in turn on one desktop (with openbox where `openboxConfig` names its
 * configuration) with the peers serving `tools` (`failing` those that fail), then ends the process with their outcome.
 * `ready` gets {desktop, peers} first; `runCase(spec)` answers a text of what held, or
 * {fault} with what did not.
 */
export async function runCases({ tools, failing, openboxConfig, cases, ready, runCase }) {
  let failed = 0;
  let peers;
  let desktop;
  try {
    peers = await startPeers(tools, { failing });
    desktop = await startDesktop({ openboxConfig });
    ready({ desktop, peers });
    for (const spec of cases) {
      const outcome = await runCase(spec);
      if (typeof outcome === "object") {
        failed++;
        console.log(`FAIL: ${spec.name}: ${outcome.fault}`);
      } else {
        console.log(`ok: ${spec.name}: ${outcome}`);
      }
    }
  } catch (error) {
    console.error(`FAIL: ${error.stack ?? error}`);
    failed = Math.max(failed, 1);
  } finally {
    peers?.stop();
    desktop?.stop();
  }
  console.log(`${cases.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

export const SETTINGS_TITLE = "velkin Settings";

/** The region `box` of a screenshot as its own RGB bytes, row by row. */
export function cropOf(shot, box) {
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(shot.ppm.subarray(0, 64).toString("latin1"));
  const [width, offset] = [Number(header[1]), header[0].length];
  const data = Buffer.alloc(box.width * box.height * 3);
  for (let row = 0; row < box.height; row++) {
    const from = offset + ((box.y + row) * width + box.x) * 3;
    shot.ppm.copy(data, row * box.width * 3, from, from + box.width * 3);
  }
  return { ...box, data };
}

/** The settings navigation's chosen entry, filled with the primary colour (below the product's mark, above the maker's). */
export async function chosenEntry(desktop, g) {
  const entry = colourIn(await desktop.screenshot(), { x: g.x + 16, y: g.y + 70, width: 240, height: g.height - 220 }, (p) => near(p, PRIMARY));
  return entry !== undefined && entry.count > 1000 ? entry : undefined;
}

/**
 * Ctrl+, from the launcher, and the settings window once it is active and its navigation
 * drawn: the window, its geometry and its chosen entry (General).
 */
export async function openSettings(desktop) {
  await desktop.x("key", "ctrl+comma");
  const win = await eventually(() => desktop.window(SETTINGS_TITLE), "the settings window shown");
  const g = await desktop.geometry(win);
  const general = await eventually(() => chosenEntry(desktop, g), "the settings page drawn");
  await eventually(async () => (await desktop.activeWindow()) === win, "the settings window active");
  return { win, g, general };
}
