// The built page in Debian's Chromium, with a fake back end behind the page bridge: which
// view each window mounts, the theme and language following the settings events, and the
// page passing its own content-security policy.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { type Browser, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { en, zh } from "../../src/locales";
import { makeSettings } from "../../src/test/settingsFixture";
import type { SettingsData } from "../../src/types/settings";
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
