// The real launcher under Xvfb, with an MCP server offering three tools and a model that
// suggests weather_forecast (0.92), then reverse_text (0.35) and file_search (0.2): the user
// types "weather now", waits for the list and presses Enter. A pointer that rests where a row
// appears (the list opening or growing, the window shown) chooses nothing; a pointer moved over
// a row chooses it.
//
//   node resting_pointer.mjs <velkin binary> [screenshot dir]
//
// Which row is highlighted is read off the screen: the selected row's left border is the
// theme's primary colour. What it needs: real_window.mjs.

import path from "node:path";
import {
  AWAY,
  REQUEST,
  SCREEN,
  TITLE,
  ask,
  eventually,
  launcherSettings,
  pressEnter,
  runCases,
  settledList as realSettledList,
  startLauncher,
  suggest,
  testArguments,
} from "./real_window.mjs";

const { exe, shots } = testArguments("resting_pointer.mjs");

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

let desktop;
let peers;
let rowHeight;
let firstRowTop;

const settledList = (win) => realSettledList(desktop, win);

/** From now on the model suggests the first `count` tools for the whole request. */
const suggestFirst = (count) => suggest(peers, SUGGESTIONS.slice(0, count), { only: REQUEST });

/** Keys (xdotool's words) that make the launcher ask the model about the whole request, and its answer. */
const askWith = (...keys) => ask(peers, REQUEST, () => desktop.x(...keys), { answered: true });

/** A hand's move: one motion event per point. */
async function hand(points) {
  for (const point of points) await desktop.x("mousemove", String(Math.round(point.x)), String(Math.round(point.y)));
}

/** Points along the launcher's input, which is no row. */
async function alongTheInput(launcher) {
  const g = await desktop.geometry(launcher.win);
  return [-40, -30, -20, -10].map((dx) => ({ x: g.x + g.width / 2 + dx, y: g.y + 40 }));
}

/** Which row, counted from 1, the highlight stands on. */
function rowNumber(row) {
  return Math.round((row.top - firstRowTop) / rowHeight) + 1;
}

const launcherWindow = () => desktop.window(TITLE);
const rowPlace = (n) => ({ x: SCREEN.width / 2, y: Math.round(firstRowTop + rowHeight * (n - 0.5)) });
const rowTwo = () => rowPlace(2);

// Each case starts the launcher anew, its model suggesting `suggestions` tools (else two); the
// first finds where the rows appear. `then` runs once the typed request's list stands still.
const CASES = [
  {
    // Its row check holds by definition (it places row 1); its tool check does not.
    name: "resting far from the window",
    park: () => AWAY,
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
    park: () => AWAY,
    suggestions: 1,
    async then(launcher) {
      const g = await desktop.geometry(launcher.win);
      const to = rowPlace(3);
      if (to.y < g.y + g.height) throw new Error(`row 3's place (${to.y}) lies inside the window of one row (to ${g.y + g.height})`);
      await hand([...(await alongTheInput(launcher)), { x: to.x, y: g.y + g.height - 4 }, { x: to.x, y: g.y + g.height + 4 }, to]);
      await suggestFirst(3);
      await askWith("key", "ctrl+Return");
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
    park: () => AWAY,
    async then(launcher) {
      await hand(await alongTheInput(launcher));
      await desktop.x("key", "super+grave");
      await eventually(async () => (await launcherWindow()) === undefined, "the launcher hidden by the hot key");
      await desktop.park(rowTwo());
      await desktop.x("key", "super+grave");
      await eventually(launcherWindow, "the launcher shown by the hot key");
      return settledList(launcher.win);
    },
    expect: { row: 1, tool: "weather_forecast" },
  },
];

async function runCase(spec) {
  await desktop.park(spec.park());
  await suggestFirst(spec.suggestions ?? 2);
  const launcher = await startLauncher(exe, desktop, launcherSettings(peers));
  try {
    await askWith("type", "--delay", "20", REQUEST);
    let list = await settledList(launcher.win);
    if (rowHeight === undefined) {
      // Row 1 is highlighted when the list appears under no pointer; row 2 lies right below it.
      firstRowTop = list.row.top;
      rowHeight = list.row.bottom - list.row.top + 1;
    }
    if (spec.then) list = await spec.then(launcher);
    const pointer = (await desktop.x("getmouselocation")).split(" ").slice(0, 2).join(" ");
    const got = { row: rowNumber(list.row), tool: await pressEnter(desktop, launcher) };
    if (got.row !== spec.expect.row || got.tool !== spec.expect.tool) {
      const file = await desktop.save(list.shot, path.join(shots, `velkin-pointer-${CASES.indexOf(spec) + 1}.png`));
      return { fault: `(${pointer}): row ${got.row} highlighted and Enter ran ${got.tool}, not row ${spec.expect.row} and ${spec.expect.tool} (screen: ${file})` };
    }
    return `(${pointer}): row ${spec.expect.row} highlighted, Enter ran ${spec.expect.tool}`;
  } finally {
    await launcher.stop();
  }
}

await runCases({
  tools: TOOLS,
  cases: CASES,
  ready: (context) => ({ desktop, peers } = context),
  runCase,
});
