// The real launcher under Xvfb and openbox with an MCP server and a model that takes the
// request and never answers: the status line says that the model is being asked, and once
// the request's time limit has passed, that the tools shown are matched by name instead;
// and the attach button is drawn as before once the file dialog has closed, whether it was
// opened with the mouse or from the keys.
//
//   node launcher_waiting.mjs <velkin binary> [screenshot dir]
//
// The status line is read off the screen by its colour: a loading message is drawn in the
// theme's primary colour, a warning in its warning colour, the tagline in neither. What it
// needs: real_window.mjs and openbox.

import path from "node:path";
import {
  AWAY,
  OPENBOX,
  PATIENCE_MS,
  PRIMARY,
  colourIn,
  eventually,
  launcherCase,
  launcherSettings,
  near,
  recordedRequests,
  runCases,
  suggest,
  testArguments,
} from "./real_window.mjs";

const { exe, shots } = testArguments("launcher_waiting.mjs");


const TOOLS = ["weather_forecast", "file_search", "reverse_text"].map((name) => ({
  name,
  description: `The ${name.replace("_", " ")} tool`,
  inputSchema: { type: "object", properties: {} },
}));
const REQUEST = "slow model test";
// The model's time limit: the fallback comes this long after the request reaches it.
const TIMEOUT_S = 5;
// How soon after the request is typed the user is told the model is being asked.
const ASKING_WITHIN_MS = 4000;

let desktop;
let peers;

const keys = (...names) => desktop.x("key", "--delay", "30", ...names);

/** The fake provider's replies: health checks answered, every chat request held past any time limit. */
async function hangingModel() {
  const post = async (what, body) => {
    const reply = await fetch(`http://127.0.0.1:${peers.llm}/__control/${what}`, { method: "POST", body: JSON.stringify(body) });
    if (!reply.ok) throw new Error(`the fake provider refused ${what}: ${reply.status}`);
  };
  await post("reset", {});
  await post("default", { json: { object: "list", data: [] } });
  await post("replies", { path: "/v1/chat/completions", delayMs: 10 * PATIENCE_MS, times: 1000 });
}

// The status bar's text, right of the product's mark (itself primary) at the card's bottom left.
const statusText = (g) => ({ x: g.x + 50, y: g.y + g.height - 52, width: 300, height: 36 });
const isPrimary = (pixel) => near(pixel, PRIMARY, 40);
// The light theme's warning colour (252, 183, 0), smoothed against the card.
const isWarning = ([r, g, b]) => r >= 200 && g >= 120 && g <= 215 && b <= 110 && r - b >= 140;
const countIn = (shot, region, test) => colourIn(shot, region, test)?.count ?? 0;

async function statusColours(launcher) {
  const g = await desktop.geometry(launcher.win);
  const shot = await desktop.screenshot();
  const region = statusText(g);
  return { primary: countIn(shot, region, isPrimary), warning: countIn(shot, region, isWarning) };
}

/** The mode switch's highlight: the one primary square at the launcher's left, above the status bar. */
async function modeSquare(launcher) {
  const g = await desktop.geometry(launcher.win);
  const side = (from, to) => to - from + 1 >= 26 && to - from + 1 <= 30;
  return eventually(async () => {
    const square = colourIn(await desktop.screenshot(), { x: g.x, y: g.y, width: 150, height: g.height - 50 }, isPrimary);
    return square !== undefined && side(square.left, square.right) && side(square.top, square.bottom) ? square : undefined;
  }, "the mode switch drawn");
}

/** The attach button's pixels, right of the three-button switch (90 px) and its 10 px gap, its ring and shadow with it. */
async function attachButton(square) {
  const box = { x: square.left + 94, y: square.top - 6, width: 46, height: square.bottom - square.top + 13 };
  const shot = await desktop.screenshot();
  const pixels = [];
  for (let py = box.y; py < box.y + box.height; py++) for (let px = box.x; px < box.x + box.width; px++) pixels.push(shot.at(px, py).join(","));
  return { pixels: pixels.join(" "), shot };
}

/** The attach button as it stands once two looks in a row agree. */
async function settledButton(square, wanted = () => true, what = "the attach button standing still", patience = PATIENCE_MS) {
  let previous;
  return eventually(async () => {
    const look = await attachButton(square);
    const same = previous === look.pixels;
    previous = look.pixels;
    return same && wanted(look.pixels) ? look : undefined;
  }, what, patience);
}

/** Opens the file dialog by `open`, parks the pointer away, closes it with Escape; the launcher active again. */
async function throughTheDialog(launcher, open) {
  await open();
  const dialog = await eventually(async () => {
    const active = await desktop.activeWindow();
    return active !== undefined && active !== launcher.win ? active : undefined;
  }, "the file dialog active");
  await desktop.park(AWAY);
  await keys("Escape");
  await eventually(async () => (await desktop.activeWindow()) === launcher.win, `the launcher active again after the dialog (${dialog}) closed`);
}

/** The attach button after the dialog, the pointer away: the look it had before it opened, else the fault. */
async function drawnAsBefore(launcher, open) {
  const square = await modeSquare(launcher);
  const before = await settledButton(square);
  await throughTheDialog(launcher, () => open(square));
  // A button drawn otherwise stands still just as well: a limit shorter than the guard's.
  try {
    await settledButton(square, (pixels) => pixels === before.pixels, "the attach button drawn as before the dialog", 15_000);
  } catch (error) {
    await desktop.save(before.shot, path.join(shots, "velkin-waiting-attach-before.png"));
    throw error;
  }
  return "the attach button drawn as before the dialog, the pointer away";
}

const CASES = [
  {
    name: `waiting: a model that never answers, "${REQUEST}"`,
    model: hangingModel,
    settings: (s) => ({ ...s, llm: { ...s.llm, requestTimeout: TIMEOUT_S } }),
    async run(launcher) {
      const idle = await statusColours(launcher);
      if (idle.primary > 0 || idle.warning > 0) return { fault: `the status line is coloured before the request: ${JSON.stringify(idle)}` };
      const logged = launcher.logs.length;
      await desktop.x("type", "--delay", "20", REQUEST);
      const typed = Date.now();
      // On a starved machine a pause between keys can send a prefix first; the whole request follows once that one has ended.
      const askedAt = eventually(
        async () => ((await recordedRequests(peers)).some((r) => r.body.includes(REQUEST)) ? Date.now() : undefined),
        `the model asked about "${REQUEST}"`,
      );
      askedAt.catch(() => {});
      await eventually(async () => (await statusColours(launcher)).primary >= 20, "the status line saying the model is being asked", ASKING_WITHIN_MS);
      const asking = Date.now() - typed;
      const asked = await askedAt;
      // The fallback for that question: the status line's warning once the model's time is up
      // (less the polls' lag), not a prefix's, shown as the whole request was sent.
      await eventually(async () => {
        const now = await statusColours(launcher);
        return now.warning >= 20 && now.primary === 0 && Date.now() - asked >= (TIMEOUT_S - 1) * 1000;
      }, "the status line saying the match by name answered instead");
      const fallback = Date.now() - asked;
      // What the back end did meanwhile: the model ran out of its time, the local search answered.
      if (!launcher.logs.slice(logged).some((l) => l.includes("LLM analysis failed"))) {
        return { fault: "the status line says the model failed, but the back end logged no failed analysis" };
      }
      return `"asking" ${asking} ms after typing, the fallback ${fallback} ms after the model was asked (its limit ${TIMEOUT_S} s)`;
    },
  },
  {
    name: "attach button: a click, Escape in the file dialog, the pointer away",
    run: (launcher) =>
      drawnAsBefore(launcher, async (square) => {
        await desktop.x("mousemove", String(square.left + 116), String(square.y));
        await desktop.x("click", "1");
      }),
  },
  {
    name: "attach button from the keys: Tab to it, Space, Escape in the file dialog",
    // From the request: the generate button, the three mode buttons, the attach button.
    run: (launcher) => drawnAsBefore(launcher, () => keys("Tab", "Tab", "Tab", "Tab", "Tab", "space")),
  },
];

const runCase = (spec) =>
  launcherCase({
    exe,
    desktop,
    shot: path.join(shots, `velkin-waiting-${CASES.indexOf(spec) + 1}.png`),
    prepare: async () => {
      await desktop.park(AWAY);
      await (spec.model ?? (() => suggest(peers, [])))();
    },
    settings: () => (spec.settings ?? ((s) => s))(launcherSettings(peers)),
    run: spec.run,
  });

await runCases({
  tools: TOOLS,
  openboxConfig: OPENBOX,
  cases: CASES,
  ready: (context) => ({ desktop, peers } = context),
  runCase,
});
