import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { en, zh } from "../../../locales";
import type { FakeBridge } from "../../../test/fakeBridge";
import { settle } from "../../../test/fakeBridge";
import { loadFrontEnd } from "../../../test/renderApp";
import { makeSettings } from "../../../test/settingsFixture";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});

const TEXTS: Record<string, string> = {
  en: "# Agreement\n\nTerms in **English**.",
  zh: "# 协议\n\n中文条款。",
};

interface Layout {
  scrollHeight: number;
  clientHeight: number;
}

/** Gives the text area a layout, which jsdom lacks: by default a text taller than the area. */
function layOut(area: HTMLElement, layout: Layout = { scrollHeight: 1000, clientHeight: 400 }): void {
  Object.defineProperty(area, "scrollHeight", { configurable: true, get: () => layout.scrollHeight });
  Object.defineProperty(area, "clientHeight", { configurable: true, get: () => layout.clientHeight });
}

async function renderEula({
  language = "en",
  prepare,
  layout,
}: { language?: string; prepare?: (bridge: FakeBridge) => void; layout?: Layout } = {}) {
  const app = await loadFrontEnd({
    label: "eula",
    settings: makeSettings({ general: { language, eulaAccepted: false } }),
    prepare: (bridge) => {
      // As in the real agreement window: no subscription is allowed.
      for (const event of ["settings-general-changed"]) bridge.refusedEvents.set(event, "Listening to events is not allowed in window eula");
      bridge.on("eula_get_content", (args) => TEXTS[String(args.language)] ?? TEXTS.en).reply("eula_accept", null).reply("eula_declined", null);
      prepare?.(bridge);
    },
  });
  app.renderApp();
  await screen.findByRole("heading", { level: 1, name: language === "zh" ? zh.eula.title : en.eula.title });
  const area = screen.getByTestId("eula-text");
  layOut(area, layout);
  return { ...app, area };
}

const accept = (name: string = en.eula.accept) => screen.getByRole("button", { name }) as HTMLButtonElement;

function scrollTo(area: HTMLElement, top: number): void {
  area.scrollTop = top;
  area.dispatchEvent(new Event("scroll"));
}

describe("EulaView", () => {
  it("enables Accept once the end is within 10 px, and keeps it when scrolling back up", async () => {
    const { area } = await renderEula();
    await screen.findByRole("heading", { name: "Agreement" });
    expect(screen.getByText(en.eula.scrollWarning)).toBeTruthy();
    expect(accept().disabled).toBe(true);
    scrollTo(area, 589);
    expect(accept().disabled).toBe(true);
    scrollTo(area, 591);
    await waitFor(() => expect(accept().disabled).toBe(false));
    scrollTo(area, 0);
    expect(accept().disabled).toBe(false);
    expect(screen.queryByText(en.eula.scrollWarning)).toBeNull();
  });

  it("accepts a text short enough to fit without a scroll", async () => {
    await renderEula({ layout: { scrollHeight: 400, clientHeight: 400 } });
    await screen.findByRole("heading", { name: "Agreement" });
    await waitFor(() => expect(accept().disabled).toBe(false));
  });

  it("accepts through the back end and shows Processing... while the window goes", async () => {
    const { bridge, area } = await renderEula();
    await screen.findByRole("heading", { name: "Agreement" });
    scrollTo(area, 600);
    await userEvent.click(await screen.findByRole("button", { name: en.eula.accept }));
    await waitFor(() => expect(bridge.calls("eula_accept")).toHaveLength(1));
    const processing = screen.getByRole("button", { name: en.eula.processing }) as HTMLButtonElement;
    expect(processing.disabled).toBe(true);
    expect((screen.getByRole("button", { name: en.eula.decline }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: en.eula.switchToChinese }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows a failed accept in place of the text, and lets the user try again after a reload", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { area } = await renderEula({
      prepare: (bridge) => bridge.fail("eula_accept", "Settings error: Failed to write settings file: denied"),
    });
    await screen.findByRole("heading", { name: "Agreement" });
    scrollTo(area, 600);
    await userEvent.click(await screen.findByRole("button", { name: en.eula.accept }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Failed to accept EULA: Settings error: Failed to write settings file: denied");
    expect(accept().disabled).toBe(true);
    expect(error).toHaveBeenCalledWith("Failed to accept EULA:", "Settings error: Failed to write settings file: denied");
  });

  it("declines through the back end", async () => {
    const { bridge } = await renderEula();
    await userEvent.click(screen.getByRole("button", { name: en.eula.decline }));
    await waitFor(() => expect(bridge.calls("eula_declined")).toEqual([{}]));
  });

  it("switches the language, storing it, and asks for the end of the new text again", async () => {
    const { bridge, store, area } = await renderEula();
    await screen.findByRole("heading", { name: "Agreement" });
    scrollTo(area, 600);
    await waitFor(() => expect(accept().disabled).toBe(false));
    await userEvent.click(screen.getByRole("button", { name: en.eula.switchToChinese }));
    await screen.findByRole("heading", { name: "协议" });
    expect(screen.getByRole("button", { name: zh.eula.switchToEnglish })).toBeTruthy();
    expect(accept(zh.eula.accept).disabled).toBe(true);
    expect(store?.stored.general.language).toBe("zh");
    expect(bridge.calls("eula_get_content").map((a) => a.language)).toEqual(["en", "zh"]);
  });

  it("never lets a late reply for the earlier language replace the newer text", async () => {
    const replies: Record<string, (text: string) => void> = {};
    const settingsReplies: ((settings: unknown) => void)[] = [];
    await renderEula({
      prepare: (bridge) => {
        bridge.on("settings_get", () => new Promise((resolve) => settingsReplies.push(resolve)));
        bridge.on("eula_get_content", (args) => new Promise((resolve) => (replies[String(args.language)] = resolve)));
      },
    });
    // The page starts in English and learns the stored Chinese while the English text is on its way.
    await waitFor(() => expect(Object.keys(replies)).toEqual(["en"]));
    expect(screen.getByText(en.eula.loading)).toBeTruthy();
    expect((screen.getByRole("button", { name: en.eula.switchToChinese }) as HTMLButtonElement).disabled).toBe(true);
    expect(accept().disabled).toBe(true);
    expect(screen.queryByText(en.eula.scrollWarning)).toBeNull();
    for (const reply of settingsReplies) reply(makeSettings({ general: { language: "zh" } }));
    await waitFor(() => expect(Object.keys(replies)).toEqual(["en", "zh"]));
    replies.zh?.(TEXTS.zh ?? "");
    await screen.findByRole("heading", { name: "协议" });
    replies.en?.(TEXTS.en ?? "");
    await settle();
    expect(screen.getByRole("heading", { name: "协议" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Agreement" })).toBeNull();
  });

  it("shows a failed load as an error, hiding the warning, and recovers in the other language", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await renderEula({
      prepare: (bridge) =>
        bridge.on("eula_get_content", (args) =>
          args.language === "en" ? Promise.reject("EULA file not found: /x/EULA/EULA.md") : TEXTS.zh,
        ),
    });
    expect((await screen.findByRole("alert")).textContent).toBe(en.eula.error);
    expect(screen.queryByText(en.eula.scrollWarning)).toBeNull();
    expect(error).toHaveBeenCalledWith("Failed to load EULA:", "EULA file not found: /x/EULA/EULA.md");
    await userEvent.click(screen.getByRole("button", { name: en.eula.switchToChinese }));
    await screen.findByRole("heading", { name: "协议" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("renders GitHub-flavoured Markdown, keeps raw HTML as text, and opens links without leaving the page", async () => {
    const text = [
      "## Terms",
      "",
      "| a | b |",
      "|---|---|",
      "| 1 | 2 |",
      "",
      "~~old~~ and <script>alert(1)</script> <b>bold?</b>",
      "",
      "See [our site](https://wendrel.ai/terms).",
    ].join("\n");
    const { bridge } = await renderEula({ prepare: (b) => b.reply("eula_get_content", text) });
    const table = await screen.findByRole("table");
    expect(table.querySelectorAll("td")).toHaveLength(2);
    expect(screen.getByText("old").tagName).toBe("DEL");
    expect(document.querySelector("script, b")).toBeNull();
    expect(screen.getByText(/<script>alert\(1\)<\/script>/)).toBeTruthy();
    const link = screen.getByRole("link", { name: "our site" });
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await settle();
    expect(bridge.messages).toContainEqual({ kind: "opener.openUrl", url: "https://wendrel.ai/terms" });
  });
});
