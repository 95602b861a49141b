import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, settle } from "../test/fakeBridge";
import {
  BRIDGE_MISSING,
  MALFORMED_REPLY,
  type BridgeEvent,
  decodeReply,
  hasBridge,
  invoke,
  listen,
  openDialog,
  openUrl,
} from "./index";

let fake: FakeBridge;

beforeEach(() => {
  fake = new FakeBridge().install();
});

afterEach(() => {
  fake.uninstall();
});

describe("decodeReply", () => {
  it.each([
    { raw: { ok: true, value: { a: 1 } }, reply: { ok: true, value: { a: 1 } } },
    { raw: { ok: true }, reply: { ok: true, value: null } },
    { raw: '{"ok":true,"value":[1,2]}', reply: { ok: true, value: [1, 2] } },
    { raw: { ok: false, error: "Settings manager not initialized" }, reply: { ok: false, error: "Settings manager not initialized" } },
    { raw: { ok: false, error: { code: 3 } }, reply: { ok: false, error: '{"code":3}' } },
    { raw: "not json", reply: { ok: false, error: MALFORMED_REPLY } },
    { raw: { value: 1 }, reply: { ok: false, error: MALFORMED_REPLY } },
    { raw: { ok: "yes" }, reply: { ok: false, error: MALFORMED_REPLY } },
    { raw: null, reply: { ok: false, error: MALFORMED_REPLY } },
    { raw: 42, reply: { ok: false, error: MALFORMED_REPLY } },
  ])("reads $raw", ({ raw, reply }) => {
    expect(decodeReply(raw)).toEqual(reply);
  });
});

describe("invoke", () => {
  it("posts the command with its arguments, {} when none, and resolves with the value", async () => {
    fake.reply("get_current_window_label", "settings").on("set_window_size", (args) => args);
    await expect(invoke("get_current_window_label")).resolves.toBe("settings");
    await expect(invoke("set_window_size", { width: 680, height: null })).resolves.toEqual({ width: 680, height: null });
    expect(fake.messages).toEqual([
      { kind: "invoke", cmd: "get_current_window_label", args: {} },
      { kind: "invoke", cmd: "set_window_size", args: { width: 680, height: null } },
    ]);
  });

  it.each([
    "Unknown settings section: scriptRun",
    "Failed to register shortcut 'cmd+x': busy. On macOS, you may need to grant Accessibility permissions.",
    "",
  ])("rejects with exactly the back end's text %j", async (text) => {
    fake.fail("settings_update_field", text);
    await expect(invoke("settings_update_field", { section: "scriptRun" })).rejects.toBe(text);
  });

  it.each([
    {
      name: "throws synchronously",
      post: () => {
        throw new Error("handler gone");
      },
      text: "handler gone",
    },
    { name: "rejects with an error", post: () => Promise.reject(new TypeError("no reply")), text: "no reply" },
    { name: "answers something else", post: () => Promise.resolve(undefined), text: MALFORMED_REPLY },
  ])("turns a handler that $name into a rejection with a text", async ({ post, text }) => {
    window.webkit = { messageHandlers: { velkin: { postMessage: post } } };
    let pending: Promise<unknown> | undefined;
    expect(() => {
      pending = invoke("show_window");
    }).not.toThrow();
    await expect(pending).rejects.toBe(text);
  });

  it("rejects without the page bridge, which the presence test reports", async () => {
    expect(hasBridge()).toBe(true);
    fake.uninstall();
    expect(hasBridge()).toBe(false);
    await expect(invoke("settings_get")).rejects.toBe(BRIDGE_MISSING);
  });
});

describe("listen", () => {
  const dispatch = (name: string, payload: unknown): void => window.__velkin__?.dispatch(name, payload);

  it("delivers every event of its name under payload until unsubscribed, then drops the subscription", async () => {
    const seen: BridgeEvent[] = [];
    const unlisten = await listen("settings-general-changed", (event) => seen.push(event));
    dispatch("settings-general-changed", { language: "zh" });
    dispatch("settings-llm-changed", { models: [] });
    dispatch("settings-general-changed", { language: "en" });
    expect(seen.map((e) => e.payload)).toEqual([{ language: "zh" }, { language: "en" }]);
    expect(seen[0]?.event).toBe("settings-general-changed");

    unlisten();
    dispatch("settings-general-changed", { language: "fr" });
    expect(seen).toHaveLength(2);
    unlisten();
    await settle();
    expect(fake.messages.filter((m) => m.kind !== "invoke")).toEqual([
      { kind: "listen", event: "settings-general-changed" },
      { kind: "unlisten", event: "settings-general-changed", id: 1 },
    ]);
  });

  it("keeps two subscriptions to one event apart, each hearing every event once", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const dropFirst = await listen("mcp-server-status-changed", first);
    await listen("mcp-server-status-changed", second);
    dispatch("mcp-server-status-changed", 1);
    dropFirst();
    dispatch("mcp-server-status-changed", 2);
    expect(first.mock.calls.map(([e]) => (e as BridgeEvent).payload)).toEqual([1]);
    expect(second.mock.calls.map(([e]) => (e as BridgeEvent).payload)).toEqual([1, 2]);
  });

  it("goes on with the other handlers when one throws", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    await listen("llm-status-changed", () => {
      throw new Error("boom");
    });
    await listen("llm-status-changed", after);
    dispatch("llm-status-changed", { status: "ok" });
    expect(after).toHaveBeenCalledOnce();
    expect(error).toHaveBeenCalled();
  });

  it("hears an event the back end emits after registering and before replying", async () => {
    const handler = vi.fn();
    const pending = listen("settings-appearance-changed", handler);
    dispatch("settings-appearance-changed", { theme: "dim" });
    await pending;
    expect(handler).toHaveBeenCalledWith({ event: "settings-appearance-changed", payload: { theme: "dim" } });
  });

  it("rejects with the back end's text when refused, and the handler hears nothing", async () => {
    fake.refusedEvents.set("settings-general-changed", "event.listen not allowed for window eula");
    const handler = vi.fn();
    await expect(listen("settings-general-changed", handler)).rejects.toBe("event.listen not allowed for window eula");
    dispatch("settings-general-changed", {});
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("dialog and opener", () => {
  it.each([
    { answer: null, paths: [] },
    { answer: "/home/u/a.txt", paths: ["/home/u/a.txt"] },
    { answer: ["/a", "/b"], paths: ["/a", "/b"] },
  ])("openDialog reads the answer $answer as $paths", async ({ answer, paths }) => {
    fake.dialogAnswer = () => answer;
    const options = { multiple: true, filters: [{ name: "Text", extensions: ["txt"] }], title: "Pick" };
    await expect(openDialog(options)).resolves.toEqual(paths);
    expect(fake.messages).toEqual([{ kind: "dialog.open", options }]);
  });

  it("openUrl posts the address, and the application only when one is given", async () => {
    await openUrl("https://example.org");
    await openUrl("mailto:a@b.c", "thunderbird");
    expect(fake.messages).toEqual([
      { kind: "opener.openUrl", url: "https://example.org" },
      { kind: "opener.openUrl", url: "mailto:a@b.c", application: "thunderbird" },
    ]);
  });

  it("openUrl passes a refusal on", async () => {
    fake.openerAnswer = () => Promise.reject("Not allowed to open url file:///etc/passwd");
    await expect(openUrl("file:///etc/passwd")).rejects.toBe("Not allowed to open url file:///etc/passwd");
  });
});
