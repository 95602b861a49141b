// The real launcher under Xvfb, with an MCP server offering three tools and a model that
// suggests weather_forecast (0.92), then reverse_text (0.35) and file_search (0.2): the user
// types "weather now", waits for the list and presses Enter. A pointer that rests where a row
// appears (the list opening or growing, the window shown) chooses nothing; a pointer moved over
// a row chooses it.
//
//   node resting_pointer.mjs <velkin binary> [screenshot dir]
//
// Needs Xvfb, dbus-run-session, xdotool, ImageMagick's import and the MCP peers' packages
// (`make test-peers`). Which row is highlighted is read off the screen: the selected row's left
// border is the theme's primary colour.

import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";

const run = promisify(execFile);
const [exe, shots = tmpdir()] = process.argv.slice(2);
if (!exe) {
  console.error("usage: node resting_pointer.mjs <velkin binary> [screenshot dir]");
  process.exit(2);
}

const HERE = path.dirname(new URL(import.meta.url).pathname);
const FIXTURES = path.resolve(HERE, "../fixtures");
const TITLE = "Velkin Launcher by Wendrel";
const SCREEN = { width: 1920, height: 1080 };
const FAR = { x: 100, y: 1000 };
// Guards against hangs, never limits on the behaviour.
const PATIENCE_MS = 60_000;
// Colours of the light theme: the selected row's border, the status bar's "connected" dot.
const PRIMARY = [66, 42, 213];
const SUCCESS = [0, 211, 144];
// The selected row's border is as tall as the row; the mode switch's primary square is 28 px.
const MIN_ROW_RUN = 50;

const TOOLS = [
  { name: "reverse_text", description: "Reverses a text", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
  { name: "weather_forecast", description: "The weather for a place", inputSchema: { type: "object", properties: { place: { type: "string" } } } },
  { name: "file_search", description: "Finds files by name", inputSchema: { type: "object", properties: { pattern: { type: "string" } } } },
];
// The model's answer, best first; every case but one gets the first two.
const SUGGESTIONS = [
  { tool_name: "weather_forecast", confidence: 0.92, reasoning: "The forecast", suggested_parameters: {}, tool_type: "data", action_type: "get" },
  { tool_name: "reverse_text", confidence: 0.35, reasoning: "A text tool", suggested_parameters: {}, tool_type: "text", action_type: "do" },
  { tool_name: "file_search", confidence: 0.2, reasoning: "A search", suggested_parameters: {}, tool_type: "search", action_type: "get" },
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(probe, what) {
  const until = Date.now() + PATIENCE_MS;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > until) throw new Error(`not within ${PATIENCE_MS / 1000} s: ${what}`);
    await sleep(50);
  }
}

/** A Node peer that prints "listening <port>" once it listens. */
function startPeer(script, args = []) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ["ignore", "pipe", "inherit"] });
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

/** A private X server that never resets: each client that leaves would put the pointer back in the centre. */
async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
    child.stdio[3].once("data", (data) => resolve(String(data).trim()));
  });
  return { child, display: `:${number}` };
}

let display;
const x = async (...args) => (await run("xdotool", args, { env: { ...process.env, DISPLAY: display } })).stdout.trim();

async function park(point) {
  await x("mousemove", String(point.x), String(point.y));
  const where = await x("getmouselocation", "--shell");
  if (!where.includes(`X=${point.x}\n`) || !where.includes(`Y=${point.y}\n`)) throw new Error(`the pointer is not at ${point.x},${point.y}: ${where}`);
}

async function launcherWindow() {
  try {
    return (await x("search", "--onlyvisible", "--name", TITLE)).split("\n")[0] || undefined;
  } catch {
    return undefined;
  }
}

async function geometry(win) {
  const shell = await x("getwindowgeometry", "--shell", win);
  const get = (key) => Number(new RegExp(`^${key}=(\\d+)$`, "m").exec(shell)?.[1]);
  return { x: get("X"), y: get("Y"), width: get("WIDTH"), height: get("HEIGHT") };
}

/** The screen as RGB bytes (a binary PPM from ImageMagick). */
async function screenshot() {
  const { stdout } = await run("import", ["-window", "root", "-depth", "8", "ppm:-"], {
    env: { ...process.env, DISPLAY: display },
    encoding: "buffer",
    maxBuffer: 64 * 1024 * 1024,
  });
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
}

const near = (pixel, colour) => pixel.every((v, i) => Math.abs(v - colour[i]) <= 24);

/** The highlighted row inside the window: the longest vertical run of the primary colour near its left edge. */
function highlightedRow(shot, g) {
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

function countColour(shot, g, colour) {
  let n = 0;
  for (let py = g.y; py < g.y + g.height; py += 1) for (let px = g.x; px < g.x + g.width; px += 1) if (near(shot.at(px, py), colour)) n++;
  return n;
}

/** The window's geometry and its highlighted row once two screenshots in a row agree on them and on the rows' pixels. */
async function settledList(win) {
  let previous;
  return eventually(async () => {
    const g = await geometry(win);
    const shot = await screenshot();
    const row = highlightedRow(shot, g);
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
    return same ? { g, row, shot } : undefined;
  }, "a list that stands still, one row highlighted");
}

let peers;
let rowHeight;
let firstRowTop;

/** One start of the launcher with fresh settings: the page's tool list loaded, the window focused. */
async function startLauncher() {
  const home = mkdtempSync(path.join(tmpdir(), "velkin-pointer-"));
  mkdirSync(path.join(home, "config/wendrel/velkin"), { recursive: true });
  const settings = {
    general: { defaultMode: "launcher", autoExecute: false, resultsTime: 0, eulaAccepted: true },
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
      servers: [
        { id: "tools", name: "Tools", url: `http://127.0.0.1:${peers.mcp}/sse`, enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {} },
      ],
      autoConnectOnStartup: true,
      globalTimeout: 30,
    },
  };
  writeFileSync(path.join(home, "config/wendrel/velkin/settings.json"), JSON.stringify(settings));
  // A runtime folder of its own: the tray writes its icon there.
  mkdirSync(path.join(home, "run"), { mode: 0o700 });
  const env = {
    ...process.env,
    DISPLAY: display,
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
      await eventually(async () => (await launcherWindow()) === undefined, "the ended launcher's window gone");
      // A web process may still be writing its caches as it ends.
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (error) {
        console.log(`warning: ${home} stays: ${error.message}`);
      }
    },
  };
  try {
    const win = await eventually(launcherWindow, "the launcher window shown");
    await eventually(() => logs.some((l) => l.includes("LLM service is now ok to accept requests")), "the model ready");
    // The status bar's dot turns green once the page has the tools.
    await eventually(async () => countColour(await screenshot(), await geometry(win), SUCCESS) >= 20, "the page's tool list loaded");
    await x("windowfocus", "--sync", win);
    launcher.win = win;
    return launcher;
  } catch (error) {
    await launcher.stop();
    throw new Error(`${error.message}\n${logs.join("\n")}`);
  }
}

const REQUEST = "weather now";

/** From now on the model suggests the first `count` tools. */
async function suggest(count) {
  const content = JSON.stringify({ suggestions: SUGGESTIONS.slice(0, count) });
  const reply = { json: { choices: [{ message: { role: "assistant", content } }] } };
  const set = await fetch(`http://127.0.0.1:${peers.llm}/__control/default`, { method: "POST", body: JSON.stringify(reply) });
  if (!set.ok) throw new Error(`the fake provider refused its reply: ${set.status}`);
}

async function recordedRequests() {
  const reply = await fetch(`http://127.0.0.1:${peers.llm}/__control/requests`);
  return reply.json();
}

/** Keys (xdotool's words) that make the launcher ask the model about the whole request, and that question. */
async function ask(...keys) {
  const before = (await recordedRequests()).length;
  await x(...keys);
  // On a loaded machine a pause between keys can let a prefix's list show, to be refilled.
  await eventually(async () => (await recordedRequests()).slice(before).some((r) => r.body.includes(REQUEST)), "the model asked about the whole request");
}

/** A hand's move: one motion event per point. */
async function hand(points) {
  for (const point of points) await x("mousemove", String(Math.round(point.x)), String(Math.round(point.y)));
}

/** Points along the launcher's input, which is no row. */
async function alongTheInput(launcher) {
  const g = await geometry(launcher.win);
  return [-40, -30, -20, -10].map((dx) => ({ x: g.x + g.width / 2 + dx, y: g.y + 40 }));
}

/** Which row, counted from 1, the highlight stands on. */
function rowNumber(row) {
  return Math.round((row.top - firstRowTop) / rowHeight) + 1;
}

/** Enter, and the tool it ran as the back end logs it. */
async function pressEnter(launcher) {
  await x("key", "Return");
  const pattern = /Calling tool '([^']+)' on server 'tools' via command/;
  const line = await eventually(() => launcher.logs.find((l) => pattern.test(l)), "a tool call after Enter");
  return pattern.exec(line)[1];
}

const rowPlace = (n) => ({ x: SCREEN.width / 2, y: Math.round(firstRowTop + rowHeight * (n - 0.5)) });
const rowTwo = () => rowPlace(2);

// Each case starts the launcher anew, its model suggesting `suggestions` tools (else two); the
// first finds where the rows appear. `then` runs once the typed request's list stands still.
const CASES = [
  {
    // Its row check holds by definition (it places row 1); its tool check does not.
    name: "resting far from the window",
    park: () => FAR,
    expect: { row: 1, tool: "weather_forecast" },
  },
  {
    name: "resting where row 2 appears",
    park: rowTwo,
    expect: { row: 1, tool: "weather_forecast" },
  },
  {
    name: "resting where row 2 appears, then moved over row 2 after the list appeared",
    park: rowTwo,
    async then(launcher) {
      const from = rowTwo();
      await hand([10, 20, 30].map((dx) => ({ x: from.x + dx, y: from.y + 2 })));
      return eventually(async () => {
        const list = await settledList(launcher.win);
        return rowNumber(list.row) === 2 ? list : undefined;
      }, "row 2 highlighted under the moved pointer");
    },
    expect: { row: 2, tool: "reverse_text" },
  },
  {
    // The window grows at once under a pointer that left it, straight into row 3.
    name: "moved out of the window to where row 3 appears, then the list grown from one row to three by Re-Gen",
    park: () => FAR,
    suggestions: 1,
    async then(launcher) {
      const g = await geometry(launcher.win);
      const to = rowPlace(3);
      if (to.y < g.y + g.height) throw new Error(`row 3's place (${to.y}) lies inside the window of one row (to ${g.y + g.height})`);
      await hand([...(await alongTheInput(launcher)), { x: to.x, y: g.y + g.height - 4 }, { x: to.x, y: g.y + g.height + 4 }, to]);
      await suggest(3);
      await ask("key", "ctrl+Return");
      // The row it had stays until the answer comes.
      return eventually(async () => {
        const list = await settledList(launcher.win);
        return list.g.height >= g.height + 2 * rowHeight - 4 ? list : undefined;
      }, "the list grown to three rows");
    },
    expect: { row: 1, tool: "weather_forecast" },
  },
  {
    name: "moved along the input, then the window hidden and shown by the hot key over row 2",
    park: () => FAR,
    async then(launcher) {
      await hand(await alongTheInput(launcher));
      await x("key", "super+grave");
      await eventually(async () => (await launcherWindow()) === undefined, "the launcher hidden by the hot key");
      await park(rowTwo());
      await x("key", "super+grave");
      await eventually(launcherWindow, "the launcher shown by the hot key");
      return settledList(launcher.win);
    },
    expect: { row: 1, tool: "weather_forecast" },
  },
];

async function runCase(spec) {
  await park(spec.park());
  await suggest(spec.suggestions ?? 2);
  const launcher = await startLauncher();
  try {
    await ask("type", "--delay", "20", REQUEST);
    let list = await settledList(launcher.win);
    if (rowHeight === undefined) {
      // Row 1 is highlighted when the list appears under no pointer; row 2 lies right below it.
      firstRowTop = list.row.top;
      rowHeight = list.row.bottom - list.row.top + 1;
    }
    if (spec.then) list = await spec.then(launcher);
    const pointer = (await x("getmouselocation")).split(" ").slice(0, 2).join(" ");
    const got = { row: rowNumber(list.row), tool: await pressEnter(launcher) };
    if (got.row !== spec.expect.row || got.tool !== spec.expect.tool) {
      const file = path.join(shots, `velkin-pointer-${CASES.indexOf(spec) + 1}.png`);
      const convert = spawn("convert", ["ppm:-", file]);
      convert.stdin.end(list.shot.ppm);
      await new Promise((resolve) => convert.once("exit", resolve));
      return { fault: `${spec.name} (${pointer}): row ${got.row} highlighted and Enter ran ${got.tool}, not row ${spec.expect.row} and ${spec.expect.tool} (screen: ${file})` };
    }
    return { pointer };
  } finally {
    await launcher.stop();
  }
}

async function main() {
  const mcp = startPeer(path.join(FIXTURES, "mcp/tools-server.mjs"), [JSON.stringify(TOOLS)]);
  const llm = startPeer(path.join(FIXTURES, "llm/fake-provider.mjs"));
  let xvfb;
  let failed = 0;
  try {
    xvfb = await startXvfb();
    display = xvfb.display;
    peers = { mcp: await mcp.port, llm: await llm.port };
    for (const spec of CASES) {
      const { fault, pointer } = await runCase(spec);
      if (fault) {
        failed++;
        console.log(`FAIL: ${fault}`);
      } else {
        console.log(`ok: ${spec.name} (${pointer}): row ${spec.expect.row} highlighted, Enter ran ${spec.expect.tool}`);
      }
    }
  } finally {
    mcp.child.kill();
    llm.child.kill();
    xvfb?.child.kill();
  }
  console.log(`${CASES.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(`FAIL: ${error.stack ?? error}`);
  process.exit(1);
});
