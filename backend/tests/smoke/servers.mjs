// The real launcher under Xvfb and openbox with two MCP servers besides its own: A with 60
// tools, B with 5, both offering reverse_text.
// - server gone: with no model (the local name matching answers), A's process is killed; the
//   status bar's count then shows B's and the built-in server's tools only (as a launcher with
//   B alone shows it), and "delete_issue_3", A's alone, lists nothing and Enter calls nothing;
//   B's tools still run;
// - same names: with both up, the two reverse_text rows (the model naming each server, or the
//   local name matching) run on their own servers with Ctrl+1 and Ctrl+2.
//
//   node servers.mjs <velkin binary> [screenshot dir]
//
// The count is compared on the screen, pixel for pixel, with the count of a launcher started
// with B alone; the calls are read off the back end's log. What it needs: real_window.mjs and
// openbox.

import { createHash } from "node:crypto";
import path from "node:path";
import {
  AWAY,
  OPENBOX,
  SUCCESS,
  ask,
  colourIn,
  eventually,
  highlightedRow,
  launcherSettings,
  near,
  pressEnter,
  runCases,
  serverEntry,
  settledList,
  startLauncher,
  startToolServer,
  suggest,
  testArguments,
} from "./real_window.mjs";

const { exe, shots } = testArguments("servers.mjs");


const schema = { type: "object", properties: { text: { type: "string" } } };
const A_TOOLS = [
  { name: "reverse_text", description: "Reverses a text (A)", inputSchema: schema },
  ...Array.from({ length: 59 }, (_, i) => ({ name: `delete_issue_${i + 1}`, description: `Deletes issue number ${i + 1}`, inputSchema: schema })),
];
const B_TOOLS = [
  { name: "reverse_text", description: "Reverses a text (B)", inputSchema: schema },
  { name: "word_count", description: "Counts the words of a text", inputSchema: schema },
  { name: "upper_case", description: "Writes a text in capitals", inputSchema: schema },
  { name: "lower_case", description: "Writes a text in small letters", inputSchema: schema },
  { name: "trim_text", description: "Drops the blanks around a text", inputSchema: schema },
];
const GONE = "delete_issue_3";
const SHARED = "reverse_text";

let desktop;
let peers;

const settingsWith = (servers, withModel) => {
  const settings = launcherSettings(peers, { servers });
  return withModel ? settings : { ...settings, llm: { ...settings.llm, models: [] } };
};
const serverB = () => serverEntry("b", "Beta", peers.mcp);

const CALL = /Calling tool '([^']+)' on server '([^']+)' via command/;
/** The tool calls the back end logged from line `from` on: "tool@server". */
const callsSince = (launcher, from) =>
  launcher.logs.slice(from).flatMap((line) => {
    const m = CALL.exec(line);
    return m ? [`${m[1]}@${m[2]}`] : [];
  });

const logged = (launcher, text, what) => eventually(() => launcher.logs.some((line) => line.includes(text)), what);

const isSuccess = (pixel) => near(pixel, SUCCESS);

/**
 * The status bar's tool count and what stands right of it, as a digest of its pixels: from
 * the count's dot (the rightmost thing of the "connected" colour in the window's last 40 px;
 * a status text left of it may have that colour too) to the window's right edge, once two
 * screenshots in a row agree.
 */
async function countDigest(launcher, what) {
  let previous;
  return eventually(async () => {
    const g = await desktop.geometry(launcher.win);
    const shot = await desktop.screenshot();
    const bar = { x: g.x, y: g.y + g.height - 40, width: g.width, height: 40 };
    const green = colourIn(shot, bar, isSuccess);
    // The dot is 8 px wide.
    const dot = green && colourIn(shot, { ...bar, x: green.right - 12, width: 13 }, isSuccess);
    if (!dot || dot.count < 20) {
      previous = undefined;
      return undefined;
    }
    const hash = createHash("sha256");
    for (let py = dot.y - 9; py <= dot.y + 9; py++) {
      for (let px = dot.left - 2; px < g.x + g.width; px++) hash.update(Uint8Array.from(shot.at(px, py)));
    }
    const seen = `${g.width}:${dot.left - g.x}:${hash.digest("hex")}`;
    const same = seen === previous;
    previous = seen;
    return same ? seen : undefined;
  }, what);
}

/** The window once two screenshots in a row agree on its geometry and pixels. */
async function standingStill(launcher) {
  let previous;
  return eventually(async () => {
    const g = await desktop.geometry(launcher.win);
    const shot = await desktop.screenshot();
    const hash = createHash("sha256");
    for (let py = g.y; py < g.y + g.height; py++) {
      for (let px = g.x; px < g.x + g.width; px++) hash.update(Uint8Array.from(shot.at(px, py)));
    }
    const seen = `${JSON.stringify(g)}:${hash.digest("hex")}`;
    const same = seen === previous;
    previous = seen;
    return same ? { g, shot } : undefined;
  }, "the window standing still");
}

/** Types `request`, waits until the back end was asked for it and the window stands still. */
async function typeAndSettle(launcher, request) {
  const from = launcher.logs.length;
  await desktop.x("type", "--delay", "20", request);
  await eventually(() => launcher.logs.slice(from).some((l) => l.includes(`Getting tool suggestions for: '${request}'`)), `suggestions asked for "${request}"`);
  return standingStill(launcher);
}

/** The count a launcher with B alone shows. */
async function countOfBAlone() {
  const launcher = await startLauncher(exe, desktop, settingsWith([serverB()], false), { model: false });
  try {
    await logged(launcher, "Connected to 2/2 MCP servers", "B and the built-in server connected");
    await logged(launcher, "Updated App Launcher MCP server with", "the built-in server's applications found");
    return await countDigest(launcher, "the count of B and the built-in server drawn");
  } finally {
    await launcher.stop();
  }
}

/**
 * Ctrl+1, then Ctrl+2 on the list for `SHARED` (typed again when the first run emptied the
 * list): the servers the two calls went to.
 */
async function firstTwoRows(launcher, showList) {
  await showList();
  await settledList(desktop, launcher.win);
  let from = launcher.logs.length;
  await desktop.x("key", "ctrl+1");
  const first = await eventually(() => callsSince(launcher, from)[0], "a tool call after Ctrl+1");
  const after = await standingStill(launcher);
  if (!highlightedRow(after.shot, after.g)) {
    await desktop.x("key", "Escape");
    await showList();
    await settledList(desktop, launcher.win);
  }
  from = launcher.logs.length;
  await desktop.x("key", "ctrl+2");
  const second = await eventually(() => callsSince(launcher, from)[0], "a tool call after Ctrl+2");
  return [first, second];
}

const CASES = [
  {
    name: `server gone: no model, A killed, "${GONE}" (A's alone), Enter`,
    model: false,
    async run(launcher, a, alone) {
      await logged(launcher, "Connected to 3/3 MCP servers", "A, B and the built-in server connected");
      const full = await countDigest(launcher, "the count of A's, B's and the built-in server's tools drawn");
      if (full === alone) return { fault: "with A connected the count reads as with B alone" };
      const from = launcher.logs.length;
      a.kill();
      await logged(launcher, "Lost the connection to server a", "A's loss noticed");
      await eventually(async () => (await countDigest(launcher, "the count drawn")) === alone, "the count showing B's and the built-in server's tools only");

      const listed = await typeAndSettle(launcher, GONE);
      if (highlightedRow(listed.shot, listed.g)) {
        const file = await desktop.save(listed.shot, path.join(shots, "velkin-servers-gone.png"));
        return { fault: `a row is listed for "${GONE}" (screen: ${file})` };
      }
      await desktop.x("key", "Return");
      // B's tools still run: a later request's row is called, so Enter's call would have come first.
      await desktop.x("key", "Escape");
      await typeAndSettle(launcher, "word_count");
      await settledList(desktop, launcher.win);
      const ran = await pressEnter(desktop, launcher, "b");
      const calls = callsSince(launcher, from);
      if (calls.length !== 1 || ran !== "word_count") return { fault: `the calls after A's loss were ${calls.join(", ")}` };
      return `the count as with B alone, nothing listed for "${GONE}" and nothing called by Enter; then ${calls[0]}`;
    },
  },
  {
    name: `same names: the model suggests ${SHARED} of A, then of B; Ctrl+1, Ctrl+2`,
    model: true,
    async run(launcher) {
      await logged(launcher, "Connected to 3/3 MCP servers", "A, B and the built-in server connected");
      const calls = await firstTwoRows(launcher, () => ask(peers, SHARED, () => desktop.x("type", "--delay", "20", SHARED), { answered: true }));
      const wanted = [`${SHARED}@a`, `${SHARED}@b`];
      return calls.join() === wanted.join() ? `Ctrl+1 ran ${calls[0]}, Ctrl+2 ran ${calls[1]}` : { fault: `Ctrl+1 ran ${calls[0]}, Ctrl+2 ran ${calls[1]}, not ${wanted.join(" and ")}` };
    },
  },
  {
    name: `same names: no model, "${SHARED}" matched by name on both servers; Ctrl+1, Ctrl+2`,
    model: false,
    async run(launcher) {
      await logged(launcher, "Connected to 3/3 MCP servers", "A, B and the built-in server connected");
      const calls = await firstTwoRows(launcher, () => typeAndSettle(launcher, SHARED));
      const servers = calls.map((call) => call.split("@")[1]).sort();
      return calls.every((call) => call.startsWith(`${SHARED}@`)) && servers.join() === "a,b"
        ? `Ctrl+1 ran ${calls[0]}, Ctrl+2 ran ${calls[1]}`
        : { fault: `Ctrl+1 ran ${calls[0]}, Ctrl+2 ran ${calls[1]}, not ${SHARED} on a and on b` };
    },
  },
];

// The model's answer in the case that has one: reverse_text of each server, A's first.
const SUGGESTIONS = ["a", "b"].map((server, i) => ({
  tool_name: SHARED,
  server_id: server,
  confidence: 0.9 - i * 0.1,
  reasoning: `The one of ${server}`,
  suggested_parameters: { text: "abc" },
  tool_type: "text",
  action_type: "do",
}));

let alone;

async function runCase(spec) {
  let launcher;
  let a;
  try {
    await desktop.park(AWAY);
    await suggest(peers, SUGGESTIONS, { only: SHARED });
    alone ??= await countOfBAlone();
    a = await startToolServer(A_TOOLS);
    const settings = settingsWith([serverEntry("a", "Alpha", a.port), serverB()], spec.model);
    launcher = await startLauncher(exe, desktop, settings, { model: spec.model });
    return await spec.run(launcher, a, alone);
  } catch (error) {
    const file = await desktop.save(await desktop.screenshot(), path.join(shots, `velkin-servers-${CASES.indexOf(spec) + 1}.png`));
    return { fault: `${error.message} (screen: ${file})` };
  } finally {
    await launcher?.stop();
    a?.kill();
  }
}

await runCases({
  tools: B_TOOLS,
  openboxConfig: OPENBOX,
  cases: CASES,
  ready: (context) => ({ desktop, peers } = context),
  runCase,
});
