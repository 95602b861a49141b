// What the host checks share: starting velkin-test-host (and Node peers), Chromium, one
// line per check, and guards against hangs. Nothing here measures time.

import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";

export const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const hostBinary = path.resolve(frontend, process.env.VELKIN_TEST_HOST ?? "../build/bin/velkin-test-host");
export const mcpPeers = path.resolve(frontend, "../backend/tests/fixtures/mcp");
// Loaded into every page before its own scripts: what the page keeps running (see the file).
const idleProbe = path.join(frontend, "tests", "browser", "idleProbe.js");

export const START_GUARD_MS = 30_000;
export const WAIT_GUARD_MS = 15_000;

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const hostLog = [];
let failures = 0;

export function report(name, error) {
  if (error === undefined) {
    console.log(`ok   ${name}`);
  } else {
    failures += 1;
    console.log(`FAIL ${name}: ${error instanceof Error ? error.message : String(error)}`);
  }
}

export async function check(name, body) {
  try {
    await body();
    report(name);
  } catch (error) {
    report(name, error);
  }
}

/** Prints the summary (and the host's last lines after a failure); the process's exit code. */
export function finish() {
  if (failures > 0) {
    console.error(`--- last lines of the host's output ---\n${hostLog.slice(-40).join("\n")}`);
  }
  console.log(failures === 0 ? "all checks passed" : `${failures} check(s) failed`);
  return failures === 0 ? 0 : 1;
}

export function expectEqual(actual, expected, what) {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

export function withGuard(promise, ms, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

/** Calls `probe` until it returns something other than undefined; guards against hangs. */
export async function eventually(probe, what, ms = WAIT_GUARD_MS) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`${what}: not within ${ms / 1000} s${last ? ` (${last instanceof Error ? last.message : last})` : ""}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Starts the host on fresh configuration and cache folders below `home`; resolves with its page address. */
export function startHost(home, env = {}) {
  const host = spawn(hostBinary, [path.join(frontend, "dist")], {
    env: {
      ...process.env,
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      NO_COLOR: "1",
      ...env,
    },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const exited = new Promise((resolve) => host.once("exit", (code, signal) => resolve({ code, signal })));
  const address = new Promise((resolve, reject) => {
    host.once("error", reject);
    // Both streams are read to the end so the host never blocks on a full pipe.
    createInterface({ input: host.stderr }).on("line", (line) => hostLog.push(line));
    createInterface({ input: host.stdout }).on("line", (line) => {
      hostLog.push(line);
      const match = /^VELKIN_TEST_HOST (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/.exec(line);
      if (match) resolve(new URL(match[1]));
    });
    void exited.then(({ code, signal }) => reject(new Error(`the host ended early (${code ?? signal})`)));
  });
  return { host, exited, address: withGuard(address, START_GUARD_MS, "host start") };
}

/** Ends the host through its standard input; resolves with its exit. */
export async function stopHost({ host, exited }) {
  host.stdin.end();
  return withGuard(exited, WAIT_GUARD_MS, "host exit").catch((error) => {
    host.kill("SIGKILL");
    throw error;
  });
}

/** Starts a Node peer of the back-end tests (backend/tests/fixtures/mcp); resolves with its port. */
export function startPeer(script, args = []) {
  const peer = spawn(process.execPath, [path.join(mcpPeers, script), ...args], { stdio: ["ignore", "pipe", "pipe"] });
  createInterface({ input: peer.stderr }).on("line", (line) => hostLog.push(`[${script}] ${line}`));
  const port = new Promise((resolve, reject) => {
    peer.once("error", reject);
    peer.once("exit", (code) => reject(new Error(`${script} ended early (${code})`)));
    createInterface({ input: peer.stdout }).on("line", (line) => {
      const match = /^listening (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
  });
  return { peer, port: withGuard(port, START_GUARD_MS, `${script} start`) };
}

/** Posts one bridge message from the page, exactly as the front end's bridge does. */
export function post(page, message) {
  return withGuard(
    page.evaluate((m) => window.webkit.messageHandlers.velkin.postMessage(m), message),
    WAIT_GUARD_MS,
    `${message.kind} ${message.cmd ?? message.event ?? ""}`,
  );
}

export function invoke(page, cmd, args = {}) {
  return post(page, { kind: "invoke", cmd, args });
}

/** Opens the page of window `label` (the host's page address with `window` set). */
export async function openPage(context, url, errors, label) {
  const target = new URL(url);
  if (label !== undefined) target.searchParams.set("window", label);
  const page = await context.newPage();
  page.on("pageerror", (error) => errors.push(error.message));
  await page.addInitScript({ path: idleProbe });
  await page.goto(target.href);
  await page.waitForFunction(() => typeof window.webkit?.messageHandlers?.velkin?.postMessage === "function", null, {
    timeout: WAIT_GUARD_MS,
  });
  return page;
}

/**
 * Resolves once a watch of one second finds the page at rest: it started no timer in it, has
 * none pending, requested no animation frame and animates nothing; otherwise says what runs.
 */
export async function atRest(page) {
  const quiet = JSON.stringify({ started: 0, pending: [], frames: 0, animations: [], spinners: [] });
  let last;
  try {
    await eventually(async () => {
      last = await page.evaluate(() => window.__velkinIdle.watch(1000));
      return JSON.stringify(last) === quiet ? true : undefined;
    }, "the page at rest", 30_000);
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : error}; the last watch saw ${JSON.stringify(last)}`);
  }
}

/** The settings file of a host started over `home`. */
export const settingsFileOf = (home) => path.join(home, "config", "wendrel", "velkin", "settings.json");

/** The host's settings.json once `probe` holds for it; its value when it does. */
export function storedSettings(home, probe, what) {
  return eventually(async () => {
    const settings = JSON.parse(await readFile(settingsFileOf(home), "utf8"));
    return probe(settings) ? settings : undefined;
  }, `settings.json: ${what}`);
}

/** The host's window states (token-checked), once `probe` holds for them. */
export function windowStatesWhere(url, probe, what) {
  return eventually(async () => {
    const response = await fetch(`${url.origin}/__velkin_windows?token=${url.searchParams.get("token")}`);
    if (!response.ok) throw new Error(`/__velkin_windows answered ${response.status}`);
    const states = await response.json();
    return probe(states) ? states : undefined;
  }, what);
}

/** Runs a script's `main` under a guard for the whole run; its result is the exit code. */
export async function runGuarded(main, ms) {
  const guard = setTimeout(() => {
    console.log("FAIL the run: still running after the whole-run guard");
    process.exit(1);
  }, ms);
  guard.unref();
  return main();
}
