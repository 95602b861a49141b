// The real front end in Chromium against the real back end, through velkin-test-host.
//
//   npm run test:host        (after `npm run build` and building velkin-test-host)
//
// VELKIN_TEST_HOST names the host executable (default ../build/bin/velkin-test-host, from
// this package's folder). The host gets fresh XDG_CONFIG_HOME and XDG_CACHE_HOME folders, so
// it starts from the built-in settings. One line per check; the exit code is non-zero when
// any check fails.

import { mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import {
  CHROMIUM_FLAGS,
  WAIT_GUARD_MS,
  check,
  expectEqual,
  finish,
  invoke,
  openPage,
  post,
  report,
  startHost,
  stopHost,
  withGuard,
  runGuarded,
} from "./support.mjs";

const screenshot = "/tmp/velkin-host.png";
const WHOLE_RUN_GUARD_MS = 180_000;

// The seven section events settings_get broadcasts, with the document key of each payload.
const SECTION_EVENTS = {
  "settings-general-changed": "general",
  "settings-llm-changed": "llm",
  "settings-appearance-changed": "appearance",
  "settings-advanced-changed": "advanced",
  "settings-mcp-changed": "mcp",
  "settings-prompts-changed": "prompts",
  "settings-script-run-changed": "scriptRun",
};

// The built-in settings, as a fresh configuration folder gives them.
const DEFAULT_SETTINGS = {
  general: {
    defaultMode: "launcher",
    autoExecute: false,
    resultsTime: 0,
    language: "en",
    eulaAccepted: false,
    eulaAcceptedDate: null,
  },
  llm: { requestTimeout: 60, models: [], maxConversationHistory: 3 },
  appearance: { theme: "light", accentColor: "#3b82f6", opacity: 85, blurIntensity: "medium" },
  advanced: { maxResults: 10, debugMode: false },
  mcp: { servers: [], autoConnectOnStartup: true, globalTimeout: 30 },
  prompts: { customTemplates: {}, defaultTemplates: {} },
  scriptRun: {
    defaultLanguage: "python",
    autoExecute: true,
    timeoutSeconds: 30,
    maxOutputLength: 10000,
    enableSafetyChecks: true,
  },
};

// One raw HTTP request; resolves with the status (101 for an accepted upgrade) and body.
function rawRequest(url, requestPath, headers = {}) {
  return withGuard(
    new Promise((resolve, reject) => {
      const request = http.request({ host: url.hostname, port: url.port, path: requestPath, headers });
      request.once("upgrade", (response, socket) => {
        socket.destroy();
        resolve({ status: response.statusCode, body: "" });
      });
      request.once("response", (response) => {
        let body = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (body += chunk));
        response.on("end", () => resolve({ status: response.statusCode, body }));
      });
      request.once("error", reject);
      request.end();
    }),
    WAIT_GUARD_MS,
    `GET ${requestPath}`,
  );
}

function upgradeHeaders(origin) {
  const headers = {
    Connection: "Upgrade",
    Upgrade: "websocket",
    "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
  };
  if (origin !== undefined) headers.Origin = origin;
  return headers;
}

async function hostChecks(url) {
  const origin = url.origin;
  const token = url.searchParams.get("token");

  await check("the page is served with the bridge script first in <head>", async () => {
    const { status, body } = await rawRequest(url, "/");
    expectEqual(status, 200, "status");
    if (!/<head>\s*<script src="\/__velkin_test_bridge\.js"><\/script>/.test(body)) {
      throw new Error("index.html does not start <head> with the bridge script");
    }
  });

  await check("files outside the front-end folder are refused", async () => {
    // frontend/package.json sits right beside dist/.
    for (const target of ["/../package.json", "/%2e%2e/package.json", "/..%2fpackage.json"]) {
      expectEqual((await rawRequest(url, target)).status, 404, target);
    }
  });

  await check("the bridge socket opens only with the token and our origin", async () => {
    const good = `/bridge?token=${token}&window=main`;
    const cases = [
      [good, origin, 101],
      [`/bridge?token=${"0".repeat(32)}&window=main`, origin, 403],
      ["/bridge?window=main", origin, 403],
      [good, `http://localhost:${url.port}`, 403],
      [good, "http://127.0.0.1:1", 403],
      [good, undefined, 403],
    ];
    for (const [target, from, status] of cases) {
      expectEqual((await rawRequest(url, target, upgradeHeaders(from))).status, status, `${target} from ${from}`);
    }
  });
}

async function mainPageChecks(page) {
  await check("an unknown command is not found", async () => {
    expectEqual(await invoke(page, "x"), { ok: false, error: "Command x not found" }, "reply");
  });

  await check("settings_update_field without a key names the missing key", async () => {
    expectEqual(
      await invoke(page, "settings_update_field", { section: "general", value: "zh" }),
      {
        ok: false,
        error:
          "invalid args `key` for command `settings_update_field`: " +
          "command settings_update_field missing required key key",
      },
      "reply",
    );
  });

  await check("get_current_window_label answers main", async () => {
    expectEqual(await invoke(page, "get_current_window_label"), { ok: true, value: "main" }, "reply");
  });

  await check("settings_get returns the defaults and the page receives the seven section events", async () => {
    const names = Object.keys(SECTION_EVENTS);
    const outcome = await withGuard(
      page.evaluate(
        async ({ names, waitMs }) => {
          const bridge = window.webkit.messageHandlers.velkin;
          const seen = new Map();
          const dispatch = window.__velkin__.dispatch;
          window.__velkin__.dispatch = (name, payload) => {
            if (!seen.has(name)) seen.set(name, payload);
            dispatch(name, payload);
          };
          try {
            const subscriptions = [];
            for (const event of names) subscriptions.push([event, await bridge.postMessage({ kind: "listen", event })]);
            const refused = subscriptions.filter(([, reply]) => !reply.ok || typeof reply.value !== "number");
            if (refused.length > 0) return { error: `listen refused: ${JSON.stringify(refused)}` };
            seen.clear(); // only what this call broadcasts
            const reply = await bridge.postMessage({ kind: "invoke", cmd: "settings_get", args: {} });
            const deadline = Date.now() + waitMs;
            while (names.some((n) => !seen.has(n)) && Date.now() < deadline) {
              await new Promise((resolve) => setTimeout(resolve, 20));
            }
            for (const [event, { value }] of subscriptions) await bridge.postMessage({ kind: "unlisten", event, id: value });
            return { reply, events: Object.fromEntries(seen) };
          } finally {
            window.__velkin__.dispatch = dispatch;
          }
        },
        { names, waitMs: WAIT_GUARD_MS - 2_000 },
      ),
      WAIT_GUARD_MS,
      "settings_get",
    );
    if (outcome.error !== undefined) throw new Error(outcome.error);
    expectEqual(outcome.reply, { ok: true, value: DEFAULT_SETTINGS }, "settings_get");
    const missing = names.filter((n) => !(n in outcome.events));
    if (missing.length > 0) throw new Error(`no ${missing.join(", ")}`);
    for (const [event, key] of Object.entries(SECTION_EVENTS)) {
      expectEqual(outcome.events[event], DEFAULT_SETTINGS[key], `payload of ${event}`);
    }
  });

  await check("the file dialog and the opener are not available", async () => {
    const reply = { ok: false, error: "not available in the test host" };
    expectEqual(
      await post(page, { kind: "dialog.open", options: { multiple: false, filters: [], title: "t" } }),
      reply,
      "dialog.open",
    );
    expectEqual(await post(page, { kind: "opener.openUrl", url: "https://example.org/" }), reply, "opener.openUrl");
  });
}

async function eulaPageChecks(page) {
  await check("a page opened with window=eula is the eula window", async () => {
    expectEqual(await invoke(page, "get_current_window_label"), { ok: true, value: "eula" }, "reply");
  });

  await check("the eula window may not change the theme", async () => {
    expectEqual(
      await invoke(page, "settings_update_field", { section: "appearance", key: "theme", value: "dark" }),
      { ok: false, error: "Command settings_update_field is not allowed in window eula" },
      "reply",
    );
  });

  await check("the eula window may change the language", async () => {
    const reply = await invoke(page, "settings_update_field", { section: "general", key: "language", value: "zh" });
    if (!reply.ok) throw new Error(`refused: ${reply.error}`);
    expectEqual(reply.value.general.language, "zh", "general.language");
    expectEqual(reply.value.appearance.theme, "light", "appearance.theme");
  });

  await check("the eula window may not listen", async () => {
    expectEqual(
      await post(page, { kind: "listen", event: "settings-general-changed" }),
      { ok: false, error: "Listening to events is not allowed in window eula" },
      "reply",
    );
  });
}

async function main() {
  const home = await mkdtemp(path.join(tmpdir(), "velkin-host-"));
  const started = startHost(home);
  const { address } = started;
  let context;
  try {
    const url = await address;
    await hostChecks(url);

    context = await chromium.launchPersistentContext(path.join(home, "chromium"), {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 800, height: 600 },
    });
    const pageErrors = [];
    const main = await openPage(context, url, pageErrors);

    await check("the front end renders", async () => {
      await main.waitForFunction(() => (document.getElementById("root")?.innerText.trim().length ?? 0) > 0, null, {
        timeout: WAIT_GUARD_MS,
      });
      await main.waitForLoadState("networkidle");
      await main.screenshot({ path: screenshot });
    });
    await mainPageChecks(main);

    const eulaUrl = new URL(url);
    eulaUrl.searchParams.set("window", "eula");
    const eula = await openPage(context, eulaUrl, pageErrors);
    await eulaPageChecks(eula);

    await check("no uncaught errors in the pages", () => {
      if (pageErrors.length > 0) throw new Error(pageErrors.join(" | "));
    });
  } catch (error) {
    report("the run", error);
  } finally {
    await context?.close().catch(() => {});
    await check("the host ends when its standard input closes", async () => {
      const { code, signal } = await stopHost(started);
      expectEqual({ code, signal }, { code: 0, signal: null }, "exit");
    });
    await rm(home, { recursive: true, force: true });
  }
  return finish();
}

process.exitCode = await runGuarded(main, WHOLE_RUN_GUARD_MS);
