// The built page in Debian's Chromium, with a fake back end behind the page bridge: which
// view each window mounts, the theme and language following the settings events, and the
// page passing its own content-security policy.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { type Browser, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { en, zh } from "../../src/locales";
import { makeSettings } from "../../src/test/settingsFixture";
import type { ConnectionStatus, MCPServerEntry } from "../../src/types/mcp";
import type { SettingsData } from "../../src/types/settings";
import type { ToolSuggestion } from "../../src/utils/launcherTools";
import { type StaticServer, serveFolder } from "./staticServer";

const DIST = join(import.meta.dirname, "..", "..", "dist");
const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const FAKE_BACK_END = join(import.meta.dirname, "fakeBackEnd.js");
const IDLE_PROBE = join(import.meta.dirname, "idleProbe.js");
const SCREENSHOT = process.env.VELKIN_SCREENSHOT ?? "/tmp/velkin-frontend.png";

interface FakeConfig {
  label?: string;
  labelError?: string;
  settings: SettingsData;
  servers?: MCPServerEntry[];
  suggestions?: ToolSuggestion[];
}

declare global {
  interface Window {
    __velkinFakeConfig?: FakeConfig;
    __velkinFake: {
      changeSection(key: string, section: unknown): void;
      settings(): SettingsData;
      subscribed(): string[];
      messages(): unknown[];
      violations(): string[];
    };
    __velkinIdle: { watch(ms: number): Promise<IdleReport> };
  }
}

/** What tests/browser/idleProbe.js saw the page do over a stretch of time. */
interface IdleReport {
  started: number;
  pending: string[];
  frames: number;
  animations: string[];
  spinners: string[];
}

const AT_REST: IdleReport = { started: 0, pending: [], frames: 0, animations: [], spinners: [] };

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("dist/ is missing: run `npm run build` first");
  server = await serveFolder(DIST);
  // launch() starts Chromium on a fresh temporary profile of its own (its --user-data-dir).
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

interface OpenedPage {
  page: Page;
  consoleErrors: string[];
  /** Requests the server could not answer, but the browser's own favicon probe. */
  missing: string[];
}

const LAUNCHER_VIEWPORT = { width: 680, height: 240 };

async function openWindow(config: Partial<FakeConfig> = {}, viewport = LAUNCHER_VIEWPORT): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const consoleErrors: string[] = [];
  const missing: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      consoleErrors.push(message.text());
    }
  });
  page.on("response", (response) => {
    const path = new URL(response.url()).pathname;
    if (response.status() >= 400 && path !== "/favicon.ico") missing.push(path);
  });
  page.on("requestfailed", (request) => missing.push(new URL(request.url()).pathname));
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  await page.addInitScript((cfg) => {
    window.__velkinFakeConfig = cfg;
  }, { settings: makeSettings(), ...config });
  await page.addInitScript({ path: FAKE_BACK_END });
  await page.addInitScript({ path: IDLE_PROBE });
  await page.goto(`${server.url}/index.html`);
  return { page, consoleErrors, missing };
}

const heading = (page: Page) => page.getByRole("heading", { level: 1 });
const dataTheme = (page: Page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));

/** Alpha of the window surface's computed background colour. */
async function surfaceAlpha(page: Page): Promise<number> {
  const colour = await page.locator("section").evaluate((el) => getComputedStyle(el).backgroundColor);
  const alpha = /\/\s*([\d.]+)\s*\)$/.exec(colour)?.[1] ?? /rgba\([^)]*,\s*([\d.]+)\)$/.exec(colour)?.[1] ?? "1";
  return Number(alpha);
}

async function waitForSubscriptions(page: Page): Promise<void> {
  // The seven section events of the settings cache; the launcher listens to two more.
  await page.waitForFunction(() => window.__velkinFake.subscribed().filter((name) => name.startsWith("settings-")).length === 7);
}

describe("the built page in Chromium", () => {
  it("mounts the launcher in the main window, transparent, and passes its own security policy", async () => {
    const { page, consoleErrors, missing } = await openWindow();
    await expect.poll(() => heading(page).textContent()).toBe(en.launcher.title);
    expect(await dataTheme(page)).toBe("light");
    const backgrounds = await page.evaluate(() =>
      [document.documentElement, document.body, document.getElementById("root")].map(
        (el) => el && getComputedStyle(el).backgroundColor,
      ),
    );
    expect(backgrounds).toEqual(["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
    await waitForSubscriptions(page);
    expect(await page.evaluate(() => window.__velkinFake.violations())).toEqual([]);
    expect(consoleErrors.filter((text) => /Content.Security.Policy|Refused/i.test(text))).toEqual([]);
    expect(consoleErrors).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  });

  it.each([
    { config: { label: "settings" }, title: en.settings.title, role: "navigation" },
    { config: { label: "help" }, title: en.help.title, role: "heading" },
    { config: { label: "eula" }, title: en.eula.title, role: "heading" },
    { config: { label: "palette" }, title: en.launcher.title, role: "heading" },
    { config: { labelError: "no window for this page" }, title: en.launcher.title, role: "heading" },
  ] as const)("shows the $role '$title' for $config", async ({ config, title, role }) => {
    const { page } = await openWindow(config);
    const landmark = role === "navigation" ? page.getByRole("navigation", { name: title }) : heading(page);
    await expect.poll(() => landmark.count()).toBe(1);
    if (role === "heading") await expect.poll(() => heading(page).textContent()).toBe(title);
    // No other window's view is mounted beside it.
    const others = [en.launcher.title, en.help.title, en.eula.title].filter((t) => t !== title);
    for (const other of others) expect(await page.getByRole("heading", { level: 1, name: other }).count()).toBe(0);
    await page.context().close();
  });

  // A shown window that keeps drawing or polling costs processor time for as long as it stays
  // open; once its start is over, a window left alone starts nothing and animates nothing.
  it.each(["main", "settings", "help", "eula"])("at rest the %s window runs no timer, frame loop or animation", async (label) => {
    const { page, consoleErrors } = await openWindow({ label });
    // The view is up (a blank page would be at rest too).
    await expect.poll(() => page.locator("h1, nav").count()).toBeGreaterThan(0);
    await expect
      .poll(() => page.evaluate(() => window.__velkinIdle.watch(1000)), { timeout: 30_000, interval: 0 })
      .toEqual(AT_REST);
    expect(consoleErrors).toEqual([]);
    await page.context().close();
  });

  // On a first start the launcher's page is laid out in its window before that is shown (the
  // agreement comes first), at next to no width; shown, it fits its content as on any start.
  it("the launcher laid out without width fits its content once its window has one", async () => {
    const fit = (page: Page) =>
      page.evaluate(() => {
        const sizes = window.__velkinFake
          .messages()
          .filter((m): m is { cmd: string; args: { height: number } } => (m as { cmd?: string }).cmd === "set_window_size");
        return {
          input: document.querySelector("textarea")?.offsetHeight,
          window: sizes.at(-1)?.args.height,
        };
      });
    const usual = await openWindow();
    const first = await openWindow({}, { width: 1, height: 1 });
    await expect.poll(() => first.page.getByTestId("launcher").count()).toBe(1);
    await first.page.setViewportSize(LAUNCHER_VIEWPORT);
    await expect
      .poll(async () => {
        const [got, wanted] = [await fit(first.page), await fit(usual.page)];
        return wanted.window === undefined ? "the usual launcher has not fitted yet" : { got, wanted };
      })
      .toSatisfy((r) => typeof r === "object" && r.got.input === r.wanted.input && r.got.window === r.wanted.window);
    expect(first.consoleErrors).toEqual([]);
    await usual.page.context().close();
    await first.page.context().close();
  });

  it("follows the settings events: theme, language and opacity through the settings cache", async () => {
    const settings = makeSettings({ general: { language: "zh" }, appearance: { theme: "dracula", opacity: 85 } });
    const { page, consoleErrors, missing } = await openWindow({ settings });
    await expect.poll(() => heading(page).textContent()).toBe(zh.launcher.title);
    expect(await dataTheme(page)).toBe("dracula");
    await waitForSubscriptions(page);

    const lightSurface = await page.locator("section").evaluate((el) => getComputedStyle(el).backgroundColor);
    await page.evaluate(() => {
      const appearance = window.__velkinFake.settings().appearance;
      window.__velkinFake.changeSection("appearance", { ...appearance, theme: "nord" });
    });
    await expect.poll(() => dataTheme(page)).toBe("nord");
    await expect.poll(() => page.locator("section").evaluate((el) => getComputedStyle(el).backgroundColor)).not.toBe(lightSurface);

    await page.evaluate(() => {
      const general = window.__velkinFake.settings().general;
      window.__velkinFake.changeSection("general", { ...general, language: "en" });
    });
    await expect.poll(() => heading(page).textContent()).toBe(en.launcher.title);
    // The general event replaced only its section: the theme from the appearance event stays.
    expect(await dataTheme(page)).toBe("nord");

    // The opacity hook reads the cache too: the surface is as translucent as the setting says.
    await page.evaluate(() => {
      const appearance = window.__velkinFake.settings().appearance;
      window.__velkinFake.changeSection("appearance", { ...appearance, theme: "dracula", opacity: 60 });
    });
    await expect.poll(() => surfaceAlpha(page)).toBeCloseTo(0.6, 2);
    await page.evaluate(() => {
      const appearance = window.__velkinFake.settings().appearance;
      window.__velkinFake.changeSection("appearance", { ...appearance, opacity: 85 });
      const general = window.__velkinFake.settings().general;
      window.__velkinFake.changeSection("general", { ...general, language: "zh" });
    });
    await expect.poll(() => surfaceAlpha(page)).toBeCloseTo(0.85, 2);
    await expect.poll(() => heading(page).textContent()).toBe(zh.launcher.title);

    await page.screenshot({ path: SCREENSHOT });
    expect(consoleErrors).toEqual([]);
    expect(missing).toEqual([]);
    await page.context().close();
  });
});

// A name of 216 characters without a space, where a browser may break a line.
const LONG = "VeryLongServerName".repeat(12);
const SETTINGS_VIEWPORT = { width: 800, height: 600 };

const longServer = (id: string, name: string, { builtIn = false, connectionStatus = "failed" }: { builtIn?: boolean; connectionStatus?: ConnectionStatus } = {}): MCPServerEntry => ({
  config: { id, name, url: `http://127.0.0.1:8000/${name}/sse`, enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {}, builtIn },
  state: { connectionStatus, availableTools: [{ name: LONG, description: LONG }], availableResources: [], availablePrompts: [], lastError: `Connection refused: ${LONG}` },
});

const LONG_TEXTS = {
  settings: makeSettings({
    llm: {
      models: [
        { id: "openai-1", name: LONG, provider: "openai", enabled: true, isDefault: true, metadata: {}, config: { api_key: "k", base_url: "http://127.0.0.1:1/v1" } },
        { id: "mystery-1", name: "other", provider: LONG, enabled: true, isDefault: false, metadata: {}, config: {} },
      ],
    },
    prompts: {
      customTemplates: {
        "prompt-1": {
          id: "prompt-1",
          name: LONG,
          description: LONG,
          template: `{${LONG}}`,
          variables: [LONG],
          category: LONG,
          enabled: true,
          isDefault: false,
        },
      },
      defaultTemplates: {},
    },
  }),
  servers: [longServer("app-launcher-mcp", LONG, { builtIn: true }), longServer("mcp-1", LONG)],
};

interface Overflow {
  /** How much wider than its window the page is. */
  pageOverflow: number;
  /** The controls that stick out of the window or of the dialog that holds them, or that something else covers. */
  unreachable: string[];
  /** How much wider than itself a scrolling panel's content is. */
  panelOverflow: number;
}

/** Where the page's controls stand against its window. */
function overflowOf(page: Page): Promise<Overflow> {
  return page.evaluate(() => {
    const width = window.innerWidth;
    const pageOverflow = Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - width;
    const unreachable: string[] = [];
    const panel = document.querySelector('[role="dialog"]');
    const scope = panel ?? document.body;
    const bounds = panel?.getBoundingClientRect() ?? { left: 0, right: width };
    for (const control of scope.querySelectorAll("button, input, select, textarea")) {
      const r = control.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const name = control.getAttribute("aria-label") ?? control.getAttribute("title") ?? control.textContent?.slice(0, 30) ?? control.tagName;
      const x = (r.left + r.right) / 2;
      const y = (r.top + r.bottom) / 2;
      // Below the fold is reached by scrolling down; beside it is not.
      const hit = y >= 0 && y < window.innerHeight ? document.elementFromPoint(x, y) : control;
      if (r.left < bounds.left || r.right > bounds.right || (hit !== control && !control.contains(hit))) unreachable.push(name);
    }
    const panelOverflow = panel === null ? 0 : panel.scrollWidth - panel.clientWidth;
    return { pageOverflow, unreachable, panelOverflow };
  });
}

const INSIDE: Overflow = { pageOverflow: 0, unreachable: [], panelOverflow: 0 };

describe("texts without spaces", () => {
  it.each([
    { section: "Models", edit: "Edit Model" },
    { section: "Tools & Integrations", edit: "Edit Server" },
    { section: "Prompts", edit: "Edit Template" },
  ])("leave the page no wider than its window and every control of $section and its dialog in reach", async ({ section, edit }) => {
    const { page } = await openWindow({ label: "settings", ...LONG_TEXTS }, SETTINGS_VIEWPORT);
    await page.getByRole("navigation", { name: en.settings.title }).getByRole("button", { name: section }).click();
    // The entries are up: the long one's own buttons.
    await expect.poll(() => page.getByRole("button", { name: edit }).count()).toBeGreaterThan(0);
    expect(await overflowOf(page)).toEqual(INSIDE);
    // The whole text stays at hand as the entry's tooltip.
    expect(await page.locator(`[title="${LONG}"]`).count()).toBeGreaterThan(0);
    await page.getByRole("button", { name: edit }).last().click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(1);
    expect(await overflowOf(page)).toEqual(INSIDE);
    await page.context().close();
  });

  it("leave the launcher no wider than its window, its rows' badges and keys and the control bar in reach", async () => {
    const suggestion: ToolSuggestion = { name: LONG, serverId: "mcp-1", reasoning: LONG, confidence: 0.9, actionType: "get", toolType: "file" };
    const { page } = await openWindow({ ...LONG_TEXTS, servers: [longServer("mcp-1", LONG, { connectionStatus: "connected" })], suggestions: [suggestion] }, { width: 680, height: 900 });
    await page.locator("textarea").fill("weather now");
    await expect.poll(() => page.getByTestId("tool-row").count()).toBe(1);
    expect(await overflowOf(page)).toEqual(INSIDE);
    // Side by side and none over another: the row's name and badges, its text and its key; the
    // model select and the auto toggle.
    const row = await page.getByTestId("tool-row").evaluate((element) => {
      const span = (e: Element | null | undefined) => ({ left: e?.getBoundingClientRect().left ?? NaN, right: e?.getBoundingClientRect().right ?? NaN });
      const line = element.querySelector(".card-title")?.parentElement;
      const text = line?.nextElementSibling;
      return {
        spans: [...(line?.children ?? []), element.querySelector("kbd")].map(span),
        column: span(line?.parentElement),
        // The second line wraps within its two lines rather than running on unseen.
        hiddenWidth: text === null || text === undefined ? NaN : text.scrollWidth - text.clientWidth,
      };
    });
    const [kbd, ...line] = [row.spans.at(-1), ...row.spans.slice(0, -1)];
    for (const [i, span] of line.entries()) {
      expect(span.right).toBeLessThanOrEqual(row.column.right);
      if (i > 0) expect(span.left).toBeGreaterThanOrEqual(line[i - 1]?.right ?? Infinity);
    }
    expect(row.column.right).toBeLessThanOrEqual(kbd?.left ?? -Infinity);
    expect(row.hiddenWidth).toBe(0);
    const model = await page.getByRole("combobox", { name: en.launcher.controlBar.selectModel }).evaluate((e) => e.getBoundingClientRect().right);
    const auto = await page.locator(`button[title^="${en.launcher.controlBar.autoToggleTooltip}"]`).evaluate((e) => e.getBoundingClientRect().left);
    expect(model).toBeLessThanOrEqual(auto);
    await page.context().close();
  });
});

describe("a number field", () => {
  it("shows what is typed while it has the focus and what is stored once it loses it", async () => {
    const { page } = await openWindow({ label: "settings", settings: makeSettings({ scriptRun: { timeoutSeconds: 45 } }) }, SETTINGS_VIEWPORT);
    await page.getByRole("navigation", { name: en.settings.title }).getByRole("button", { name: "Script Run" }).click();
    const field = page.getByRole("spinbutton", { name: "Execution Timeout" });
    // The store's answer reaches the page's cache and is drawn within two frames.
    const stored = () =>
      page.evaluate(async () => {
        await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
        return window.__velkinFake.settings().scriptRun.timeoutSeconds;
      });
    await field.click();
    await page.keyboard.press("End");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    // The emptied field stays empty, though the fallback was stored.
    await expect.poll(stored).toBe(30);
    expect(await field.inputValue()).toBe("");
    await page.keyboard.type("90");
    await expect.poll(stored).toBe(90);
    expect(await field.inputValue()).toBe("90");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    await expect.poll(stored).toBe(30);
    await page.keyboard.press("Tab");
    expect(await field.inputValue()).toBe("30");
    await page.context().close();
  });
});

describe("an open settings dialog", () => {
  const model = { id: "openai-1", name: "GPT", provider: "openai", enabled: true, isDefault: true, temperature: 0.7, maxTokens: 4000, metadata: {}, config: { api_key: "k", base_url: "http://127.0.0.1:1/v1" } };

  it("keeps the keyboard, and the page behind takes no click", async () => {
    const { page, consoleErrors } = await openWindow({ label: "settings", settings: makeSettings({ llm: { models: [model] } }) }, SETTINGS_VIEWPORT);
    await page.getByRole("navigation", { name: en.settings.title }).getByRole("button", { name: "Models" }).click();
    await page.getByRole("button", { name: "Edit Model" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(1);
    // The focused control by its label, or where it is when not in the dialog.
    const focused = () =>
      page.evaluate(() => {
        const at = document.activeElement;
        if (at === null || document.querySelector('[role="dialog"]')?.contains(at) !== true) return `outside: ${at?.outerHTML.slice(0, 80)}`;
        return at.getAttribute("aria-label") ?? at.closest("label")?.querySelector("span")?.textContent ?? at.textContent;
      });
    const stops = ["Close", "Model Name", "Provider", "Base URL", "API Key", "Temp", "Max Tokens", "Enable this model", "Cancel", "Update"];
    const after = (steps: number) => stops[(((1 + steps) % stops.length) + stops.length) % stops.length];
    expect(await focused()).toBe("Model Name");
    const seen: (string | null)[] = [];
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press("Tab");
      seen.push(await focused());
    }
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press("Shift+Tab");
      seen.push(await focused());
    }
    expect(seen).toEqual([...Array.from({ length: 25 }, (_, i) => after(i + 1)), ...Array.from({ length: 25 }, (_, i) => after(24 - i))]);

    // Clicks on the close button, on a section's entry, beside the panel and beside the card:
    // the page stays as it was, and so does the focus.
    const centre = async (target: string) => {
      const box = await page.locator(target).boundingBox();
      if (box === null) throw new Error(`${target} is not drawn`);
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const panel = await centre('[role="dialog"]');
    for (const at of [await centre('[aria-label="Close settings"]'), await centre('nav button:has-text("General")'), { x: 24, y: panel.y }, { x: 6, y: 6 }]) {
      await page.mouse.click(at.x, at.y);
      expect([at, await focused()]).toEqual([at, "Model Name"]);
    }
    expect(await page.locator('nav [aria-current="page"]').textContent()).toBe("Models");
    const invoked = await page.evaluate(() => window.__velkinFake.messages().flatMap((m) => ((m as { kind: string; cmd?: string }).kind === "invoke" ? [(m as { cmd: string }).cmd] : [])));
    expect(invoked).not.toContain("close_settings_window");
    expect(consoleErrors).toEqual([]);
    await page.context().close();
  });
});
