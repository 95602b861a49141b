// The settings window's model editor against the real back end and the fake model provider
// (backend/tests/fixtures/llm): a model added in the dialog is health-checked at its address,
// makes the language-model service usable, and is offered by the launcher's model select.
//
//   npm run test:host        (after `npm run build` and building velkin-test-host)

import { mkdtemp, rm } from "node:fs/promises";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import {
  CHROMIUM_FLAGS,
  START_GUARD_MS,
  WAIT_GUARD_MS,
  check,
  eventually,
  expectEqual,
  finish,
  frontend,
  hostLog,
  invoke,
  openPage,
  report,
  startHost,
  stopHost,
  withGuard,
  runGuarded,
  storedSettings,
} from "./support.mjs";

const WHOLE_RUN_GUARD_MS = 240_000;
const fakeProvider = path.resolve(frontend, "../backend/tests/fixtures/llm/fake-provider.mjs");

let home;

function startFakeProvider() {
  const child = spawn(process.execPath, [fakeProvider], { stdio: ["ignore", "pipe", "pipe"] });
  createInterface({ input: child.stderr }).on("line", (line) => hostLog.push(`[fake-provider] ${line}`));
  const port = new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`fake-provider ended early (${code})`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const match = /^listening (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
  });
  return { child, port: withGuard(port, START_GUARD_MS, "fake-provider start") };
}

async function control(port, what, body) {
  const response = await fetch(`http://127.0.0.1:${port}/__control/${what}`, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  return response.json();
}

const stored = (probe, what) => storedSettings(home, probe, what);

async function modelChecks(context, errors, providerPort) {
  const eula = await openPage(context, await url, errors, "eula");
  expectEqual((await invoke(eula, "eula_accept")).ok, true, "eula_accept");
  await eula.close();
  const launcher = await openPage(context, await url, errors, "main");
  await invoke(launcher, "open_settings_window");
  const page = await openPage(context, await url, errors, "settings");
  await page.setViewportSize({ width: 800, height: 1000 });
  const dialog = page.getByRole("dialog");
  const base = `http://127.0.0.1:${providerPort}`;
  await control(providerPort, "default", { json: { message: { role: "assistant", content: "ok" }, done: true } });

  await check("models: an Ollama model added in the dialog is health-checked at its address and makes the service usable", async () => {
    await page.getByRole("navigation", { name: "Settings" }).getByRole("button", { name: "Models", exact: true }).click();
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByRole("combobox", { name: "Provider" }).selectOption("ollama");
    await dialog.getByRole("textbox", { name: "Model Name" }).first().fill("Local Llama");
    await dialog.getByRole("textbox", { name: "Base URL" }).fill(base);
    await dialog.getByRole("textbox", { name: "Model Name" }).last().fill("llama-test");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    const settings = await stored((s) => s.llm.models.length === 1, "one model");
    expectEqual([settings.llm.models[0].provider, settings.llm.models[0].config.base_url], ["ollama", base], "the model");
    const probe = await eventually(async () => {
      const requests = await control(providerPort, "requests");
      return requests.find((r) => r.method === "POST" && r.path === "/api/chat");
    }, "the health check at the fake provider");
    expectEqual(JSON.parse(probe.body).model, "llama-test", "the model the health check names");
    await eventually(async () => ((await invoke(launcher, "llm_is_ok")).value?.data?.ok === true ? true : undefined), "llm_is_ok");
  });

  await check("models: the launcher's model select offers the new model", async () => {
    const select = launcher.getByRole("combobox", { name: "Select LLM Model" });
    await select.locator("option", { hasText: "Local Llama" }).waitFor({ state: "attached", timeout: WAIT_GUARD_MS });
    expectEqual(await select.locator("option").allTextContents(), ["Local Llama"], "the options");
  });

  await check("vibe: the model writes a script that runs; the console shows it and the output cut at scriptRun.maxOutputLength", async () => {
    const content = "**Script:**\n```python\nprint('hello vibe ' * 3)\n```\n\n**Explanation:**\nPrints a greeting.\n";
    await control(providerPort, "default", { json: { message: { role: "assistant", content }, done: true } });
    expectEqual((await invoke(launcher, "settings_update_field", { section: "script_run", key: "maxOutputLength", value: 10 })).ok, true, "maxOutputLength");
    await launcher.getByRole("button", { name: "Vibe Mode - Generate and execute scripts" }).click();
    const input = launcher.getByRole("textbox", { name: "Ask Velkin Anything..." });
    await input.fill("greet three times");
    await input.press("Enter");
    const session = launcher.getByTestId("console-session").last();
    await eventually(async () => ((await session.getAttribute("data-status")) === "completed" ? true : undefined), "the run completed");
    const output = await session.locator('[data-title="[OUTPUT]"]').innerText();
    if (!/hello vibe\s*… \(\+\d+\)/.test(output)) throw new Error(`[OUTPUT] reads ${JSON.stringify(output)}`);
    const script = session.getByRole("button", { name: /SCRIPT/ });
    expectEqual(await script.getAttribute("aria-expanded"), "false", "[SCRIPT] collapsed");
    await script.click();
    await session.getByText("print('hello vibe ' * 3)").waitFor({ timeout: WAIT_GUARD_MS });
  });

  await check("models: a provider that fails its health check leaves the service unusable, and its row says why", async () => {
    await control(providerPort, "default", { status: 500, json: { error: "down" } });
    await page.getByRole("list", { name: "LLM Models" }).getByRole("checkbox", { name: "Enabled" }).click();
    await stored((s) => s.llm.models[0]?.enabled === false, "disabled");
    await eventually(async () => ((await invoke(launcher, "llm_is_ok")).value?.data?.ok === false ? true : undefined), "not ok once disabled");
    const before = (await control(providerPort, "requests")).length;
    await page.getByRole("list", { name: "LLM Models" }).getByRole("checkbox", { name: "Enabled" }).click();
    await stored((s) => s.llm.models[0]?.enabled === true, "enabled again");
    await eventually(async () => ((await control(providerPort, "requests")).length > before ? true : undefined), "a new health check");
    await eventually(async () => ((await invoke(launcher, "llm_is_ok")).value?.data?.ok === false ? true : undefined), "still not ok");
    const row = page.getByRole("list", { name: "LLM Models" }).getByRole("listitem", { name: "Local Llama" });
    await row.getByText('Health check failed: Configuration error: API error 500 Internal Server Error: {"error":"down"}').waitFor({ timeout: WAIT_GUARD_MS });
  });
}

let url;

async function main() {
  home = await mkdtemp(path.join(tmpdir(), "velkin-models-"));
  const provider = startFakeProvider();
  const started = startHost(home);
  url = started.address;
  let context;
  try {
    const providerPort = await provider.port;
    await url;
    context = await chromium.launchPersistentContext(path.join(home, "chromium"), {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 800, height: 600 },
    });
    const errors = [];
    await modelChecks(context, errors, providerPort);
    await check("no uncaught errors in the pages", () => {
      if (errors.length > 0) throw new Error(errors.join(" | "));
    });
  } catch (error) {
    report("the run", error);
  } finally {
    await context?.close().catch(() => {});
    await check("the host ends when its standard input closes", async () => {
      expectEqual(await stopHost(started), { code: 0, signal: null }, "exit");
    });
    provider.child.kill();
    await rm(home, { recursive: true, force: true });
  }
  return finish();
}

process.exitCode = await runGuarded(main, WHOLE_RUN_GUARD_MS);
