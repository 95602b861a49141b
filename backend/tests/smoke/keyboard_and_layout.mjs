// The real launcher under Xvfb and openbox, with an MCP server offering 60 tools and a model
// that suggests 8 of them: the keyboard stays where the user types, and long texts leave every
// control in its window.
// - the highlight moved by the arrows is scrolled into view, and Enter runs what it shows,
//   also where the rows scroll under a resting pointer;
// - after the file dialog (opened with the mouse or the keys, cancelled), a click on a mode
//   button and a model chosen in the select's popup, typing reaches the request, and the
//   select is not left drawn as focused;
// - the settings page's number field stores what was typed;
// - a server name of 216 characters without a space leaves the Tools section's Add button and
//   the entry's delete button inside the settings window, where a click removes the server.
//
//   node keyboard_and_layout.mjs <velkin binary> [screenshot dir]
//
// Rows are read off the screen as the resting-pointer test reads them; the settings page is
// driven by its keys (Tab walks its controls in a fixed order). What it needs: real_window.mjs
// and openbox.

import path from "node:path";
import {
  AWAY,
  EIGHT_SUGGESTIONS,
  NUMBERED_TOOLS,
  OPENBOX,
  PRIMARY,
  REQUEST,
  SCREEN,
  ask,
  chosenEntry,
  colourIn,
  countColour,
  eventually,
  launcherCase,
  launcherSettings,
  near,
  openSettings,
  pressEnter,
  runCases,
  settledList,
  suggest,
  testArguments,
} from "./real_window.mjs";

const { exe, shots } = testArguments("keyboard_and_layout.mjs");

const LONG = "VeryLongServerName".repeat(12);

const toolOfRow = (n) => EIGHT_SUGGESTIONS[n - 1].tool_name;

let desktop;
let peers;

const keys = (...names) => desktop.x("key", "--delay", "30", ...names);
const repeat = (name, times) => Array.from({ length: times }, () => name);

// Where the rows of the first list shown stood: every list opens at the same place.
let opened;

/** The launcher's list for the whole request, row 1 highlighted at its top: where rows stand. */
async function listShown(launcher) {
  await ask(peers, REQUEST, () => desktop.x("type", "--delay", "20", REQUEST), { answered: true });
  const list = await settledList(desktop, launcher.win);
  opened ??= { top: list.row.top, height: list.row.length };
  return { top: list.row.top, height: list.row.length };
}

/** A settled list whose highlighted row shows whole, and `where` it stands holds. */
function wholeRow(launcher, rows, where, what) {
  return settledList(desktop, launcher.win, (row) => Math.abs(row.length - rows.height) <= 2 && where(row), `${what}; row 1 opened at ${rows.top}, ${rows.height} px high`);
}

const atTop = (rows) => (row) => Math.abs(row.top - rows.top) <= 2;
// Rows 7 and 8 land in the box's last place, below where row 5 stood as the list opened.
const atEnd = (rows) => (row) => row.bottom >= rows.top + 5 * rows.height;

/** Enter: what held and the tool it ran when that is row `n`'s, else the fault. */
async function enterRuns(launcher, n, held) {
  const tool = await pressEnter(desktop, launcher);
  return tool === toolOfRow(n) ? `${held}, Enter ran ${tool}` : { fault: `Enter ran ${tool}, not row ${n}'s ${toolOfRow(n)}` };
}

/** Of the colour's pixels in the region, the lowest ones: those within `size` px of the bottom-most. */
function lowestIn(shot, region, test, size = 20) {
  const found = colourIn(shot, region, test);
  return found && colourIn(shot, { ...region, y: found.bottom - size, height: size + 1 }, test);
}

const isPrimary = (pixel) => near(pixel, PRIMARY);
// The light theme's error colour, drawn thin and smoothed: the delete button's icon.
const isError = ([r, g, b]) => r >= 240 && g <= 180 && b <= 200 && r - g >= 70;

/**
 * The mode switch's highlight: the one primary square at the launcher's left while no list
 * shows, above the status bar (whose mark is primary too).
 */
async function modeSquare(launcher) {
  const g = await desktop.geometry(launcher.win);
  const side = (from, to) => to - from + 1 >= 26 && to - from + 1 <= 30;
  return eventually(async () => {
    const square = colourIn(await desktop.screenshot(), { x: g.x, y: g.y, width: 150, height: g.height - 50 }, isPrimary);
    return square !== undefined && side(square.left, square.right) && side(square.top, square.bottom) ? square : undefined;
  }, "the mode switch drawn");
}

// The select's focus ring, 2 px outside its border, in the text's ink; the popup's chosen item (GTK's).
const isInk = (pixel) => Math.max(...pixel) <= 70;
const POPUP_CHOICE = [53, 132, 228];

async function click(point) {
  await desktop.x("mousemove", String(point.x), String(point.y));
  await desktop.x("click", "1");
}

/** Escape in the file dialog once it is up; the launcher is active again, the request typed there runs its first row. */
async function cancelTheDialogAndType(launcher) {
  const dialog = await eventually(async () => {
    const active = await desktop.activeWindow();
    return active !== undefined && active !== launcher.win ? active : undefined;
  }, "the file dialog active");
  await keys("Escape");
  await eventually(async () => (await desktop.activeWindow()) === launcher.win, `the launcher active again after the dialog (${dialog}) closed`);
  await listShown(launcher);
  return enterRuns(launcher, 1, "the launcher active again, the request typed");
}

/** Down 6 times: row 7 shows whole at the box's end, and Enter runs it. */
async function downSixTimes(launcher) {
  const rows = await listShown(launcher);
  await keys(...repeat("Down", 6));
  await wholeRow(launcher, rows, atEnd(rows), "row 7 highlighted and whole at the box's end");
  return enterRuns(launcher, 7, "row 7 on the screen");
}

// The settings page's focus order from its start: the eleven section entries first.
const TO_SECTION = { tools: 4, scriptRun: 9 };
// From the Script Run entry: Advanced, Lab, the maker's mark, the language, auto execution, the timeout.
const SCRIPT_RUN_TO_TIMEOUT = 6;

const CASES = [
  {
    name: "view: Down 6 times, Enter",
    run: downSixTimes,
  },
  {
    // WebKit tells the page of a row scrolled under the pointer as of the pointer entering it.
    name: "view under a resting pointer: the pointer where row 3 appears, Down 6 times, Enter",
    park: () => ({ x: SCREEN.width / 2, y: Math.round(opened.top + 2.5 * opened.height) }),
    run: downSixTimes,
  },
  {
    name: "wrap: Down 6 times, twice more, Up, Enter",
    async run(launcher) {
      const rows = await listShown(launcher);
      await keys(...repeat("Down", 6));
      await wholeRow(launcher, rows, atEnd(rows), "row 7 highlighted and whole at the box's end");
      await keys("Down", "Down");
      await wholeRow(launcher, rows, atTop(rows), "row 1 highlighted at the box's top after the wrap");
      await keys("Up");
      await wholeRow(launcher, rows, atEnd(rows), "row 8 highlighted and whole at the box's end after the wrap back");
      return enterRuns(launcher, 8, "rows 7, 1 and 8 on the screen in turn");
    },
  },
  {
    name: "dialog: the attach button, Escape in the file dialog, the request, Enter",
    async run(launcher) {
      const square = await modeSquare(launcher);
      // The attach button stands right of the three-button switch (90 px) and its 10 px gap.
      await click({ x: square.left + 116, y: square.y });
      return cancelTheDialogAndType(launcher);
    },
  },
  {
    // The button keeps the keyboard's focus while the dialog is up.
    name: "dialog from the keys: Tab to the attach button, Space, Escape in the file dialog, the request, Enter",
    async run(launcher) {
      // From the request: the generate button, the three mode buttons, the attach button.
      await keys(...repeat("Tab", 5), "space");
      return cancelTheDialogAndType(launcher);
    },
  },
  {
    name: "mode button: a click on the launcher mode, the request, Enter",
    async run(launcher) {
      const square = await modeSquare(launcher);
      await click(square);
      await listShown(launcher);
      return enterRuns(launcher, 1, "the request typed");
    },
  },
  {
    // WebKitGTK's popup of a select is a toolkit menu, which holds the window's focus while the choice arrives.
    name: "model select: a click, Down and Return in its popup, the request, Enter",
    settings: (s) => ({ ...s, llm: { ...s.llm, models: [...s.llm.models, { ...s.llm.models[0], id: "second", name: "Second", isDefault: false }] } }),
    async run(launcher) {
      const square = await modeSquare(launcher);
      // Right of the attach button: the select, 88 px wide, whose ring's left edge stands 141 px
      // right of the mode square's left; the popup opens below it.
      const ring = { x: square.left + 136, y: square.top - 6, width: 12, height: square.bottom - square.top + 9 };
      const popup = { x: square.left + 141, y: square.bottom + 4, width: 100, height: 60 };
      const ringDrawn = async () => (colourIn(await desktop.screenshot(), ring, isInk)?.count ?? 0) >= 20;
      await click({ x: square.left + 190, y: square.y });
      await eventually(async () => countColour(await desktop.screenshot(), popup, POPUP_CHOICE) >= 500 && (await ringDrawn()), "the popup open below the select drawn focused");
      await keys("Down", "Return");
      await eventually(() => launcher.settings().llm.models.find((m) => m.isDefault)?.id === "second", "the second model chosen");
      await eventually(async () => !(await ringDrawn()), "the select drawn without the focus once its popup closed");
      await listShown(launcher);
      return enterRuns(launcher, 1, "the second model chosen, the select drawn unfocused, the request typed");
    },
  },
  {
    name: "number: Execution Timeout 45, End, Backspace twice, 90",
    settings: (s) => ({ ...s, scriptRun: { defaultLanguage: "python", autoExecute: false, timeoutSeconds: 45, maxOutputLength: 10000, enableSafetyChecks: true } }),
    async run(launcher) {
      await openSettings(desktop);
      await keys(...repeat("Tab", TO_SECTION.scriptRun), "Return", ...repeat("Tab", SCRIPT_RUN_TO_TIMEOUT));
      await keys("End", "BackSpace", "BackSpace", "9", "0", "Tab");
      const stored = await eventually(() => {
        const value = launcher.settings().scriptRun?.timeoutSeconds;
        return value === 45 || value === 4 || value === 30 || value === 9 ? undefined : value;
      }, "the typed timeout stored");
      return stored === 90 ? "settings.json holds 90" : { fault: `settings.json holds ${stored}, not 90` };
    },
  },
  {
    name: "long: a 216-character server name, Settings, Tools & Integrations",
    settings: (s) => ({ ...s, mcp: { ...s.mcp, servers: s.mcp.servers.map((server) => ({ ...server, name: LONG })) } }),
    async run(launcher) {
      const { g, general } = await openSettings(desktop);
      await keys(...repeat("Tab", TO_SECTION.tools), "Return");
      // The fourth entry, three of its heights below the first.
      await eventually(async () => (await chosenEntry(desktop, g))?.top >= general.top + 3 * (general.bottom - general.top), "Tools & Integrations chosen");
      // Right of the navigation column: the section's Add button in its heading row, and the
      // long-named server's delete button among the entries, once the server list has come (the
      // page asks for it a second after it shows). That server is the last: its icon is the
      // lowest error-coloured thing at the entries' right end (the built-in server above it
      // shows its failure in that colour where another launcher holds its port).
      const header = { x: g.x + 260, y: g.y, width: g.width - 260, height: 100 };
      const actions = { x: g.x + g.width - 120, y: g.y + 100, width: 120, height: g.height - 200 };
      const { add, remove } = await eventually(async () => {
        const shot = await desktop.screenshot();
        const [add, remove] = [colourIn(shot, header, isPrimary), lowestIn(shot, actions, isError)];
        return add !== undefined && remove !== undefined && remove.count >= 10 ? { add, remove } : undefined;
      }, "the Add button and the server's delete button inside the settings window");
      await click(remove);
      await eventually(() => launcher.settings().mcp.servers.length === 0, "the server removed by its delete button");
      return `Add at ${add.x - g.x},${add.y - g.y} and delete at ${remove.x - g.x},${remove.y - g.y} inside the ${g.width} px window; the click removed the server`;
    },
  },
];

const runCase = (spec) =>
  launcherCase({
    exe,
    desktop,
    shot: path.join(shots, `velkin-keyboard-${CASES.indexOf(spec) + 1}.png`),
    prepare: async () => {
      await desktop.park(spec.park?.() ?? AWAY);
      await suggest(peers, EIGHT_SUGGESTIONS, { only: REQUEST });
    },
    settings: () => (spec.settings ?? ((s) => s))(launcherSettings(peers)),
    run: spec.run,
  });

await runCases({
  tools: NUMBERED_TOOLS,
  openboxConfig: OPENBOX,
  cases: CASES,
  ready: (context) => ({ desktop, peers } = context),
  runCase,
});
