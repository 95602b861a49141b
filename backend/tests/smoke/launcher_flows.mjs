// The real launcher under Xvfb and openbox, with an MCP server offering 60 tools (weather_forecast
// fails every call) and a model that suggests 8 of them: what Enter and a click run after the
// launcher changed state.
// - a request typed while a failed run's console shows: Enter runs nothing, the model is asked
//   about that request, and its list shows;
// - a click on a row runs it and leaves the keyboard with the request: the next request typed
//   reaches the model.
//
//   node launcher_flows.mjs <velkin binary> [screenshot dir]
//
// Rows are read off the screen as the resting-pointer test reads them; the tool a key or click
// ran is read off the back end's log. What it needs: real_window.mjs and openbox.

import path from "node:path";
import {
  AWAY,
  OPENBOX,
  REQUEST,
  SCREEN,
  ask,
  colourIn,
  eventually,
  highlightedRow,
  launcherCase,
  launcherSettings,
  pressEnter,
  recordedRequests,
  runCases,
  settledList,
  suggest,
  testArguments,
} from "./real_window.mjs";

const { exe, shots } = testArguments("launcher_flows.mjs");


const NAMED = ["weather_forecast", "reverse_text", "file_search", "delete_issue_3", "send_mail", "list_events", "convert_units", "translate_text"];
const TOOLS = Array.from({ length: 60 }, (_, i) => ({
  name: NAMED[i] ?? `tool_${String(i + 1).padStart(2, "0")}`,
  description: `Tool number ${i + 1}`,
  inputSchema: { type: "object", properties: {} },
}));
const FAILING = ["weather_forecast"];
// The request typed while the failed run's console shows.
const NEXT_REQUEST = "reverse text please";
// The named tools, best first: row 1 fails, row 3 finds files.
const SUGGESTIONS = NAMED.map((name, i) => ({
  tool_name: name,
  confidence: 0.95 - i * 0.05,
  reasoning: `Reason ${i + 1}`,
  suggested_parameters: {},
  tool_type: "data",
  action_type: "get",
}));

let desktop;
let peers;

const type = (text) => desktop.x("type", "--delay", "20", text);
const calls = (launcher, tool) => launcher.logs.filter((l) => l.includes(`Calling tool '${tool}' on server 'tools' via command`)).length;

// The light theme's error colour: the console's error section and the status line's failure.
const isError = ([r, g, b]) => r >= 240 && g <= 180 && b <= 200 && r - g >= 70;

/** The console in place of the list, with a failure drawn. */
function consoleShown(launcher) {
  return eventually(async () => {
    const g = await desktop.geometry(launcher.win);
    const shot = await desktop.screenshot();
    return highlightedRow(shot, g) === undefined && (colourIn(shot, g, isError)?.count ?? 0) >= 50;
  }, "the failed run's console shown");
}

// Rows are 73 px high here: a highlight read shorter is one a starved page has not painted whole.
const WHOLE_ROW = 64;

/** The list for `request`, typed; the first row highlighted, painted whole and standing still. */
async function listFor(launcher, request) {
  await ask(peers, request, () => type(request), { answered: true });
  return settledList(desktop, launcher.win, (row) => row.length >= WHOLE_ROW, "a list that stands still, its highlighted row painted whole");
}

const CASES = [
  {
    name: "console: the request, Enter (the tool fails); a new request, Enter",
    async run(launcher) {
      await listFor(launcher, REQUEST);
      const first = await pressEnter(desktop, launcher);
      if (first !== "weather_forecast") return { fault: `Enter ran ${first}, not row 1's weather_forecast` };
      // Typed before the failure shows, the request would go to the list still shown.
      await consoleShown(launcher);
      const next = NEXT_REQUEST;
      // Typing while the console shows asks nothing; Enter does, and runs nothing.
      const asked = (await recordedRequests(peers)).length;
      await type(next);
      await desktop.x("key", "Return");
      const outcome = await eventually(async () => {
        if (calls(launcher, "weather_forecast") > 1) return { fault: "Enter ran weather_forecast again" };
        return (await recordedRequests(peers)).slice(asked).some((r) => r.body.includes(next) && r.answered) || undefined;
      }, `the model asked about and answered "${next}"`);
      if (outcome !== true) return outcome;
      await settledList(desktop, launcher.win, () => true, `the list for "${next}"`);
      const runs = calls(launcher, "weather_forecast");
      return runs === 1 ? `weather_forecast ran once; the model was asked about "${next}" and its list shows` : { fault: `weather_forecast ran ${runs} times` };
    },
  },
  {
    name: "row click: the request, the pointer onto row 3, a click; a new request",
    async run(launcher) {
      const { row, g } = await listFor(launcher, REQUEST);
      const before = launcher.logs.length;
      // A hand moves over row 3 until it is highlighted: the first position only enters the
      // window, and a starved page may take several positions as one.
      const y = Math.round(row.top + 2.5 * row.length);
      const onThird = (r) => r !== undefined && Math.abs(r.top - (row.top + 2 * row.length)) <= 4;
      let dx = 0;
      await eventually(async () => {
        await desktop.x("mousemove", String(SCREEN.width / 2 + (dx = (dx + 10) % 100)), String(y));
        return onThird(highlightedRow(await desktop.screenshot(), await desktop.geometry(launcher.win)));
      }, `row 3 highlighted under the moving pointer at y ${y} (row 1 at ${row.top} to ${row.bottom} in the window at ${JSON.stringify(g)})`);
      await settledList(desktop, launcher.win, onThird, "row 3 highlighted under the pointer");
      await desktop.x("click", "1");
      const pattern = /Calling tool '([^']+)' on server 'tools' via command/;
      const line = await eventually(() => launcher.logs.slice(before).find((l) => pattern.test(l)), "a tool call after the click");
      const ran = pattern.exec(line)[1];
      if (ran !== "file_search") return { fault: `the click ran ${ran}, not row 3's file_search` };
      // The pointer leaves, so that what it rests on decides nothing.
      await desktop.park(AWAY);
      const next = "zebra quux";
      await ask(peers, next, () => type(next));
      return `file_search ran; the model was asked about "${next}"`;
    },
  },
];

const runCase = (spec) =>
  launcherCase({
    exe,
    desktop,
    shot: path.join(shots, `velkin-flows-${CASES.indexOf(spec) + 1}.png`),
    prepare: async () => {
      await desktop.park(AWAY);
      // A prefix's list, shown while the request is typed, would be refilled under the pointer and keys.
      await suggest(peers, SUGGESTIONS, { only: [REQUEST, NEXT_REQUEST] });
    },
    settings: () => launcherSettings(peers),
    run: spec.run,
  });

await runCases({
  tools: TOOLS,
  failing: FAILING,
  openboxConfig: OPENBOX,
  cases: CASES,
  ready: (context) => ({ desktop, peers } = context),
  runCase,
});
