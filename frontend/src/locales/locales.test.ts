import i18next from "i18next";
import { describe, expect, it } from "vitest";

import { en, resolveLanguage, resources, supportedLanguages, zh } from "./index";

type Tree = { readonly [key: string]: string | Tree };

// Dotted key -> text, in table order.
function flatten(tree: Tree, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([name, value]) => {
    const key = prefix + name;
    return typeof value === "string" ? [[key, value] as [string, string]] : flatten(value, `${key}.`);
  });
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^{}]+?)\s*\}\}/g)].map((m) => m[1] ?? "").sort();
}

const enEntries = flatten(en);
const zhEntries = flatten(zh);
const zhTexts = new Map(zhEntries);

describe("text tables", () => {
  it("have the same keys in the same order", () => {
    expect(zhEntries.map(([key]) => key)).toEqual(enEntries.map(([key]) => key));
  });

  it("hold 389 keys in ten top-level groups of the documented sizes", () => {
    expect(enEntries).toHaveLength(389);
    const perGroup: Record<string, number> = {};
    for (const [key] of enEntries) {
      const group = key.split(".", 1)[0] ?? "";
      perGroup[group] = (perGroup[group] ?? 0) + 1;
    }
    expect(perGroup).toEqual({
      app: 2,
      common: 26,
      settings: 230,
      launcher: 72,
      console: 17,
      errors: 9,
      notifications: 8,
      placeholders: 2,
      help: 13,
      eula: 10,
    });
  });

  it("have no empty texts", () => {
    const empty = [...enEntries, ...zhEntries].filter(([, text]) => text.trim() === "").map(([key]) => key);
    expect(empty).toEqual([]);
  });

  it("use the same placeholders for every key in both languages", () => {
    const mismatched = enEntries
      .filter(([key, text]) => placeholders(text).join() !== placeholders(zhTexts.get(key) ?? "").join())
      .map(([key]) => key);
    expect(mismatched).toEqual([]);
  });

  it("carry placeholders only where callers pass values", () => {
    const withPlaceholders = Object.fromEntries(
      enEntries.filter(([, text]) => placeholders(text).length > 0).map(([key, text]) => [key, placeholders(text)]),
    );
    expect(withPlaceholders).toEqual({
      "settings.dialog.wholeNumberRange": ["field", "max", "min"],
      "settings.dialog.numberRange": ["field", "max", "min"],
      "settings.dialog.notSaved": ["reason"],
      "settings.models.healthCheckFailed": ["reason"],
      "settings.tools.failureReason": ["reason"],
      "launcher.generateTooltip": ["key"],
      "launcher.status.switchedToMode": ["mode"],
      "launcher.status.switchedToModel": ["model"],
      "launcher.status.askingModel": ["model"],
      "launcher.status.modelFallback": ["model"],
      "launcher.controlBar.chosenModel": ["model"],
      "launcher.controlBar.clearTooltip": ["key"],
      "launcher.modeSwitch.switchedTo": ["mode"],
      "launcher.model.switched": ["model"],
    });
  });

  it.each([
    ["app.name", "Velkin Launcher", "Velkin Launcher"],
    ["launcher.generateButton", "Velkin!", "Velkin!"],
    ["launcher.inputPlaceholder", "Ask Velkin Anything...", "问 Velkin 任何问题..."],
    ["launcher.status.switchedToMode", "Switched to {{mode}} mode.", "已切换到{{mode}}模式。"],
    ["launcher.model.switched", "Switched to {{model}} model.", "已切换到{{model}}模型。"],
    ["launcher.status.askingModel", "Asking {{model}}...", "正在询问 {{model}}..."],
    ["launcher.status.modelFallback", "No answer from {{model}}; showing tools matched by name.", "{{model}} 未能回答，显示按名称匹配的工具。"],
    ["launcher.controlBar.clearTooltip", "Press {{key}} or Escape to clear", "按 {{key}} 或 Escape 清除"],
    ["launcher.status.intelligenceUnavailable", "Velkin Intelligence is not available.", "Velkin 智能不可用。"],
    ["eula.switchToEnglish", "English", "English"],
    ["eula.switchToChinese", "中文", "中文"],
    ["eula.scrollWarning", 'Please scroll to the bottom to enable the "Accept" button', "请滚动到底部以启用“接受”按钮"],
    ["settings.visitWebsite", "Visit wendrel.ai", "访问 wendrel.ai"],
    ["settings.tools.serverUrlPlaceholder", "http://localhost:8000/mcp", "http://localhost:8000/mcp"],
  ])("%s reads as given in both languages", (key, english, chinese) => {
    expect(new Map(enEntries).get(key)).toBe(english);
    expect(zhTexts.get(key)).toBe(chinese);
  });

  it.each([
    ["settings.prompts.templatePlaceholder", "Enter your prompt template. Use {variable_name} for placeholders."],
    ["launcher.controlBar.autoToggleTooltip", "Auto-select first 'get' tool on Enter"],
    ["console.sections.rawData", "[RAW DATA]"],
    ["console.levels.warn", "Warning"],
    ["errors.networkError", "Network error. Please check your connection."],
    ["settings.advanced.resetConfirm", "Are you sure you want to reset all settings?"],
  ])("English %s is exact", (key, english) => {
    expect(new Map(enEntries).get(key)).toBe(english);
  });
});

describe("resolveLanguage", () => {
  it.each([
    ["en", "en"],
    ["zh", "zh"],
    ["zh-CN", "zh"],
    ["zh_TW", "zh"],
    ["ZH-cn", "zh"],
    ["en-GB", "en"],
    ["fr", "en"],
    ["", "en"],
    [undefined, "en"],
    ["toString", "en"],
  ])("%s -> %s", (code, expected) => {
    expect(resolveLanguage(code)).toBe(expected);
  });

  it("covers exactly the languages that have tables", () => {
    expect(supportedLanguages.map((l) => l.code)).toEqual(Object.keys(resources));
    expect(supportedLanguages.map((l) => l.nativeName)).toEqual(["English", "中文"]);
  });
});

describe("lookup through i18next", () => {
  async function instance(lng: string) {
    const i18n = i18next.createInstance();
    await i18n.init({ resources, lng, fallbackLng: "en", interpolation: { escapeValue: false } });
    return i18n;
  }

  it("shows the key itself when no table has it", async () => {
    const i18n = await instance("zh");
    expect(i18n.t("no.such.key")).toBe("no.such.key");
  });

  it.each([
    ["en", "Switched to Agent mode."],
    ["zh", "已切换到Agent模式。"],
    ["zh-CN", "已切换到Agent模式。"],
    ["fr", "Switched to Agent mode."],
  ])("resolves nested keys and fills placeholders (%s)", async (lng, expected) => {
    const i18n = await instance(lng);
    expect(i18n.t("launcher.status.switchedToMode", { mode: "Agent" })).toBe(expected);
  });

  it("keeps single braces literally", async () => {
    const i18n = await instance("en");
    expect(i18n.t("settings.prompts.templatePlaceholder")).toContain("{variable_name}");
  });
});
