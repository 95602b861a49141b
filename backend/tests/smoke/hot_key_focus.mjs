// The real launcher under Xvfb and openbox, with an MCP server offering 60 tools and a model
// that suggests 8 of them: after the hot key hides and shows the launcher, what the user types
// reaches the request whole.
// - reshow: Tab to the model select, the hot key twice, a request: the model is asked about it;
// - first key: the hot key twice, then a request as soon as the window is shown and active,
//   20 times with 20 requests: the model is asked about each, its first letter included.
//
//   node hot_key_focus.mjs <velkin binary> [screenshot dir]
//
// The hot key is the default, Super+grave, sent as X key events: presses and releases. The X
// server's keyboard does not repeat, so a key held long on a starved machine stays one key.
// What it needs: real_window.mjs and openbox.

import path from "node:path";
import {
  AWAY,
  EIGHT_SUGGESTIONS,
  NUMBERED_TOOLS,
  OPENBOX,
  PRIMARY,
  REQUEST,
  TITLE,
  ask,
  colourIn,
  eventually,
  launcherCase,
  launcherSettings,
  near,
  runCases,
  suggest,
  testArguments,
} from "./real_window.mjs";

const { exe, shots } = testArguments("hot_key_focus.mjs");

const HOT_KEY = "super+grave";

// Twenty requests, none of them the warm-up's: one that lost its first letter is none of them.
const REQUESTS = [
  "what time is it", "reverse text please", "zebra quux", "find my files", "open the mail", "quick brown fox",
  "jump over it", "lazy dogs bark", "music player", "kettle on", "bright screen", "calendar today",
  "dark theme", "go home", "hello world", "install updates", "volume up", "xylophone notes", "yellow notes",
  "print the page",
];

let desktop;
let peers;

const keys = (...names) => desktop.x("key", "--delay", "30", ...names);
const shown = async () => (await desktop.window(TITLE)) !== undefined;

// The chord's presses and releases back to back, as a busy machine hands over a user's: the
// page has the Super when the grave hides the window, and answers it only after.
const hotKey = () => desktop.x("key", "--delay", "0", HOT_KEY);

/** The hot key twice: the launcher hidden, then shown and active. */
async function hideAndShow(launcher) {
  await hotKey();
  await eventually(async () => !(await shown()), "the launcher hidden by the hot key");
  await hotKey();
  await eventually(async () => (await shown()) && (await desktop.activeWindow()) === launcher.win, "the launcher shown by the hot key and active");
}

// The mode switch's highlight: the one primary square at the launcher's left while no list shows.
const isPrimary = (pixel) => near(pixel, PRIMARY);
// The select's focus ring, 2 px outside its border, in the text's ink.
const isInk = (pixel) => Math.max(...pixel) <= 70;

/** Whether the model select is drawn with the keyboard's focus ring. */
async function selectRingDrawn(launcher) {
  const g = await desktop.geometry(launcher.win);
  const shot = await desktop.screenshot();
  const side = (from, to) => to - from + 1 >= 26 && to - from + 1 <= 30;
  const square = colourIn(shot, { x: g.x, y: g.y, width: 150, height: g.height - 50 }, isPrimary);
  if (square === undefined || !side(square.left, square.right) || !side(square.top, square.bottom)) return false;
  // The ring's left edge stands 141 px right of the mode square's left.
  const ring = { x: square.left + 136, y: square.top - 6, width: 12, height: square.bottom - square.top + 9 };
  return (colourIn(shot, ring, isInk)?.count ?? 0) >= 20;
}

const CASES = [
  {
    name: "reshow: Tab 6 times to the model select, the hot key twice, the request",
    async run(launcher) {
      // From the request: the generate button, the three mode buttons, the attach button, the select.
      await keys(...Array.from({ length: 6 }, () => "Tab"));
      await eventually(() => selectRingDrawn(launcher), "the model select drawn with the focus");
      await hideAndShow(launcher);
      await ask(peers, REQUEST, () => desktop.x("type", "--delay", "20", REQUEST));
      return `the model asked about "${REQUEST}"`;
    },
  },
  {
    name: `first key: the hot key twice, then a request at once, ${REQUESTS.length} times`,
    async run(launcher) {
      // A request first (the warm-up): once its keys have reached the page, the X server's
      // switch to xdotool's keyboard, after which the launcher grabs the hot key again, lies behind.
      await ask(peers, REQUEST, () => desktop.x("type", "--delay", "20", REQUEST));
      for (const [i, request] of REQUESTS.entries()) {
        await keys("Escape");  // the input emptied
        await hideAndShow(launcher);
        try {
          await ask(peers, request, () => desktop.x("type", "--delay", "20", request));
        } catch (error) {
          throw new Error(`try ${i + 1}: ${error.message}`);
        }
      }
      return `the model asked about each of the ${REQUESTS.length} requests whole`;
    },
  },
];

const runCase = (spec) =>
  launcherCase({
    exe,
    desktop,
    shot: path.join(shots, `velkin-hot-key-${CASES.indexOf(spec) + 1}.png`),
    prepare: async () => {
      await desktop.park(AWAY);
      await suggest(peers, EIGHT_SUGGESTIONS);
    },
    settings: () => launcherSettings(peers),
    run: spec.run,
  });

await runCases({
  tools: NUMBERED_TOOLS,
  openboxConfig: OPENBOX,
  cases: CASES,
  ready: (context) => ({ desktop, peers } = context),
  runCase,
});
