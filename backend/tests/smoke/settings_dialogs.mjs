// The real launcher's settings window under Xvfb and openbox: an editor's dialog keeps the
// keyboard, and keeps what cannot be stored open, saying why.
// - dialog keys: Models, Edit Model, Tab 25 times, then Shift+Tab 25 times: after every key
//   the focus is inside the dialog;
// - refused edit: Edit Model, the name "renamed-model" and Max Tokens -5, Update: the dialog is
//   still drawn, with a text in the error colour, and settings.json is as it was.
//
//   node settings_dialogs.mjs <velkin binary> [screenshot dir]
//
// Where the focus is, is read off the screen. Each key's state is a screenshot of the window
// once it has stood still for a second; the focused control is what that state shows and the states one
// control before and after it in the walk do not: its focus ring (and a field's selected
// text), for a field, a select, a check box or a button alike, whatever the dialog's layout,
// colours or fonts. A focus that leaves the dialog shows either as a change outside its
// panel (a control of the page behind) or as a state without a mark of its own (a control
// under the panel, or none at all). Typing a marker after each key would show only where
// text fields have the focus, and would change what it reads.
//
// The settings page is driven by its keys (Tab walks its controls in a fixed order). What it
// needs: real_window.mjs and openbox.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  AWAY,
  OPENBOX,
  PRIMARY,
  chosenEntry,
  colourIn,
  cropOf,
  eventually,
  launcherCase,
  launcherSettings,
  near,
  openSettings,
  runCases,
  suggest,
  testArguments,
} from "./real_window.mjs";

const { exe, shots } = testArguments("settings_dialogs.mjs");

const TOOLS = [{ name: "reverse_text", description: "Reverses a text", inputSchema: { type: "object", properties: {} } }];

// The desktop turns caret blinking off, as a user can: the launcher then holds a focused
// field's caret still, where a blinking one would never let the window stand still. GTK reads
// settings.ini from the configuration folders the launcher inherits.
const desktopConfig = mkdtempSync(path.join(tmpdir(), "velkin-dialogs-gtk-"));
mkdirSync(path.join(desktopConfig, "gtk-3.0"));
writeFileSync(path.join(desktopConfig, "gtk-3.0/settings.ini"), "[Settings]\ngtk-cursor-blink=false\n");
process.env.XDG_CONFIG_DIRS = desktopConfig;
process.on("exit", () => rmSync(desktopConfig, { recursive: true, force: true }));

let desktop;
let peers;

const keys = (...names) => desktop.x("key", "--delay", "30", ...names);
const repeat = (name, times) => Array.from({ length: times }, () => name);

// The settings page's focus order from its start: the eleven section entries, then the maker's
// mark; in the Models section the Add button, its three selects, the model's switch and its
// edit button.
const TO_MODELS = 3;
const MODELS_TO_EDIT = 15;

// Inside the dialog, from its first field (Model Name) to Max Tokens, and from there to Update.
const NAME_TO_MAX_TOKENS = 5;
const MAX_TOKENS_TO_UPDATE = 3;

const isPrimary = (pixel) => near(pixel, PRIMARY);
// The light theme's error colour, drawn thin and smoothed (as the keyboard test reads it).
const isError = ([r, g, b]) => r >= 240 && g <= 180 && b <= 200 && r - g >= 70;
// The panel is the one opaque white box while the overlay darkens the rest of the window.
const isWhite = (pixel) => pixel.every((v) => v >= 250);

/** Settings, Models, and Return on the model's edit button: the dialog's panel once it is drawn. */
async function editModel() {
  const { g, general } = await openSettings(desktop);
  await keys(...repeat("Tab", TO_MODELS), "Return");
  await eventually(async () => (await chosenEntry(desktop, g))?.top >= general.top + 2 * (general.bottom - general.top), "Models chosen");
  await keys(...repeat("Tab", MODELS_TO_EDIT), "Return");
  const panel = await eventually(async () => {
    const white = colourIn(await desktop.screenshot(), g, isWhite);
    const box = white && { x: white.left, y: white.top, width: white.right - white.left + 1, height: white.bottom - white.top + 1 };
    return box !== undefined && box.width >= 400 && box.height >= 250 && white.count >= 0.6 * box.width * box.height ? box : undefined;
  }, "the Edit Model dialog drawn");
  return { g, panel };
}

// A focused button's colours fade in and out for 0.2 s, and on a busy machine the page may
// draw no frame for a while in between: a state is read once it has stood this long.
const STILL_MS = 1000;

/** The window once it has stood still for STILL_MS, differing from `previous` when given. */
async function standing(g, what, previous) {
  let last;
  let since;
  return eventually(async () => {
    const crop = cropOf(await desktop.screenshot(), g);
    if (last === undefined || !last.data.equals(crop.data)) {
      [last, since] = [crop, Date.now()];
      return undefined;
    }
    return Date.now() - since >= STILL_MS && (previous === undefined || !previous.data.equals(crop.data)) ? crop : undefined;
  }, what);
}

/**
 * Where `a` differs from every one of `others` inside `within` (window coordinates): the
 * bounding box, the count and the pixels themselves (a mask over `within`).
 */
function differing(a, others, within = a) {
  const found = { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity, count: 0 };
  const mask = new Uint8Array(within.width * within.height);
  for (let y = within.y; y < within.y + within.height; y++) {
    for (let x = within.x; x < within.x + within.width; x++) {
      const i = ((y - a.y) * a.width + (x - a.x)) * 3;
      const differs = (b) => a.data[i] !== b.data[i] || a.data[i + 1] !== b.data[i + 1] || a.data[i + 2] !== b.data[i + 2];
      if (!others.every(differs)) continue;
      mask[(y - within.y) * within.width + (x - within.x)] = 1;
      found.count++;
      found.left = Math.min(found.left, x);
      found.right = Math.max(found.right, x);
      found.top = Math.min(found.top, y);
      found.bottom = Math.max(found.bottom, y);
    }
  }
  return { ...found, mask };
}

/** Two marks of one control: most of their pixels are shared. */
function sameControl(a, b) {
  let both = 0;
  let either = 0;
  for (let i = 0; i < a.mask.length; i++) {
    both += a.mask[i] & b.mask[i];
    either += a.mask[i] | b.mask[i];
  }
  return both >= 0.5 * either;
}

/** A state as a PNG in the screenshot folder, for a failure's report. */
function saveCrop(crop, name) {
  const ppm = Buffer.concat([Buffer.from(`P6\n${crop.width} ${crop.height}\n255\n`), crop.data]);
  return desktop.save({ ppm }, path.join(shots, name));
}

const inside = (found, box) =>
  found.left >= box.x && found.right < box.x + box.width && found.top >= box.y && found.bottom < box.y + box.height;

// Fewer pixels than this are no focus ring.
const MIN_MARK = 20;

async function dialogKeys() {
  const { g, panel } = await editModel();
  // The states in turn, with the walk's position of each: the first field is 0.
  const states = [{ at: 0, crop: await standing(g, "the dialog standing still") }];
  const walk = [...repeat("Tab", 25), ...repeat("shift+Tab", 25)];
  for (const [n, key] of walk.entries()) {
    await keys(key);
    const previous = states.at(-1);
    const crop = await standing(g, `the window redrawn after key ${n + 1} (${key})`, previous.crop);
    states.push({ at: previous.at + (key === "Tab" ? 1 : -1), crop });
  }
  const atPosition = (p) => states.find((s) => s.at === p);
  const marks = [];
  const faults = [];
  for (const [n, state] of states.entries()) {
    const what = n === 0 ? "as the dialog opened" : `after key ${n} (${walk[n - 1]})`;
    const outside = n === 0 ? { count: 0 } : differing(state.crop, [states[n - 1].crop]);
    if (outside.count > 0 && !inside(outside, panel)) {
      faults.push(`${what} the window changed outside the dialog, at ${outside.left - g.x},${outside.top - g.y} to ${outside.right - g.x},${outside.bottom - g.y}`);
      continue;
    }
    // The controls one before and one after (or, at the walk's ends, the next two on one side).
    const neighbours = [atPosition(state.at - 1) ?? atPosition(state.at + 2), atPosition(state.at + 1) ?? atPosition(state.at - 2)];
    const mark = differing(state.crop, neighbours.map((s) => s.crop), panel);
    if (mark.count < MIN_MARK) faults.push(`${what} no control inside the dialog shows the focus (${mark.count} px of its own)`);
    else marks.push({ n, at: state.at, mark });
  }
  if (faults.length > 0) return { fault: `${faults[0]}; ${faults.length} of the ${states.length} states (the first and one after each key) are wrong` };
  // Round and round: the second control's mark comes back a round later, and every control's
  // mark is the one it showed a round before.
  const markAt = (p) => marks.find((m) => m.at === p);
  const round = marks.map((m) => m.at - 1).find((r) => r >= 2 && sameControl(markAt(1).mark, markAt(1 + r).mark));
  if (round === undefined) return { fault: "the focus never came back to the dialog's second control" };
  for (const m of marks) {
    const again = marks.find((o) => o.at === m.at + round);
    if (again !== undefined && !sameControl(m.mark, again.mark)) {
      const files = await Promise.all([m, again].map((k) => saveCrop(states[k.n].crop, `velkin-dialogs-state-${k.n}.png`)));
      const box = ({ mark }) => [mark.left - g.x, mark.top - g.y, mark.right - g.x, mark.bottom - g.y].join(",");
      return { fault: `the focus at step ${m.at} (${box(m)}) and ${round} steps later (${box(again)}) is not on the same control (states: ${files.join(", ")})` };
    }
  }
  return `after each of the ${walk.length} keys the focus was on one of the dialog's ${round} controls, round and round`;
}

async function refusedEdit(launcher) {
  const before = JSON.stringify(launcher.settings());
  const { g, panel } = await editModel();
  // The Model Name field, first in the panel's body: a click puts the keyboard there.
  await desktop.x("mousemove", String(panel.x + 76), String(panel.y + 109));
  await desktop.x("click", "1");
  await desktop.park(AWAY);
  await keys("ctrl+a");
  await desktop.x("type", "--delay", "20", "renamed-model");
  await keys(...repeat("Tab", NAME_TO_MAX_TOKENS), "ctrl+a", "minus", "5", ...repeat("Tab", MAX_TOKENS_TO_UPDATE), "Return");
  const outcome = await eventually(async () => {
    const shot = await desktop.screenshot();
    const white = colourIn(shot, panel, isWhite);
    if (white === undefined || white.count < 0.6 * panel.width * panel.height) return "closed";
    const error = colourIn(shot, panel, isError)?.count ?? 0;
    return error >= 100 ? `${error} px` : undefined;
  }, "the dialog closed, or saying why it stays");
  if (outcome === "closed") return { fault: "Update closed the dialog" };
  const after = JSON.stringify(launcher.settings());
  if (after !== before) return { fault: `settings.json changed: ${after}` };
  return `the dialog still drawn over the window ${g.width} px wide, ${outcome} of text in the error colour, settings.json unchanged`;
}

const CASES = [
  { name: "dialog keys: Settings, Models, Edit Model, Tab 25 times, Shift+Tab 25 times", run: dialogKeys },
  { name: 'refused edit: Edit Model, name "renamed-model", Max Tokens -5, Update', run: refusedEdit },
];

const runCase = (spec) =>
  launcherCase({
    exe,
    desktop,
    shot: path.join(shots, `velkin-dialogs-${CASES.indexOf(spec) + 1}.png`),
    prepare: async () => {
      await desktop.park(AWAY);
      await suggest(peers, []);
    },
    settings: () => launcherSettings(peers),
    run: spec.run,
  });

await runCases({
  tools: TOOLS,
  openboxConfig: OPENBOX,
  cases: CASES,
  ready: (context) => ({ desktop, peers } = context),
  runCase,
});
