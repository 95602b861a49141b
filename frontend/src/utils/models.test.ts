import { describe, expect, it } from "vitest";
import type { ModelSettingsEntry } from "../types/settings";
import { WENDREL_BASE_URL } from "../config/build";
import { addModel, isModelReady, missingConfigWarning, newModelFields, providerSpec, removeModel, updateModel } from "./models";

const entry = (fields: Partial<ModelSettingsEntry>): ModelSettingsEntry => ({
  id: "m",
  name: "m",
  provider: "openai",
  enabled: true,
  metadata: {},
  config: {},
  ...fields,
});

describe("model readiness", () => {
  it.each([
    { provider: "openai", config: { api_key: "sk" }, enabled: true, ready: true },
    { provider: "openai", config: { api_key: "  " }, enabled: true, ready: false },
    { provider: "openai", config: { api_key: "sk" }, enabled: false, ready: false },
    { provider: "azure", config: { api_key: "k", endpoint: "https://e" }, enabled: true, ready: true },
    { provider: "azure", config: { api_key: "k" }, enabled: true, ready: false },
    { provider: "ollama", config: { base_url: "http://localhost:11434" }, enabled: true, ready: true },
    { provider: "wendrel", config: providerSpec("wendrel")?.defaults(), enabled: true, ready: true },
    { provider: "wendrel", config: { base_url: "" }, enabled: true, ready: false },
    { provider: "anthropic", config: { api_key: "k", base_url: "x" }, enabled: true, ready: false },
    { provider: "openai", config: "not an object", enabled: true, ready: false },
  ])("$provider with $config, enabled $enabled: ready $ready", ({ provider, config, enabled, ready }) => {
    expect(isModelReady(entry({ provider, config, enabled }))).toBe(ready);
  });

  it.each([
    ["openai", "settings.models.noApiKey"],
    ["azure", "settings.models.incompleteConfig"],
    ["ollama", "settings.models.noBaseUrl"],
    ["wendrel", "settings.models.noBaseUrl"],
    ["other", "settings.models.noBaseUrl"],
  ])("the warning of %s is %s", (provider, key) => {
    expect(missingConfigWarning(provider)).toBe(key);
  });
});

describe("provider defaults", () => {
  it("leave the hosted service's token out, so the back end supplies it", () => {
    expect(providerSpec("wendrel")?.defaults()).toEqual({ base_url: WENDREL_BASE_URL, model: "velkin:mini" });
    expect(WENDREL_BASE_URL).toMatch(/^https:\/\//);
  });

  it("give each new form its own config object", () => {
    const first = newModelFields();
    (first.config as Record<string, unknown>).api_key = "typed";
    expect(newModelFields().config).toEqual({ api_key: "", base_url: "https://api.openai.com/v1" });
  });
});

describe("model list operations", () => {
  const fields = { ...newModelFields(), name: "A" };

  it("make the first entry the default, in the stored key order, and later ones not", () => {
    const one = addModel([], fields, 1700000000123);
    expect(Object.keys(one[0] ?? {})).toEqual([
      "name",
      "provider",
      "enabled",
      "temperature",
      "maxTokens",
      "config",
      "metadata",
      "id",
      "isDefault",
    ]);
    expect(one[0]).toMatchObject({ id: "openai-1700000000123", isDefault: true });
    const two = addModel(one, { ...fields, name: "B", provider: "ollama" }, 1700000000999);
    expect(two.map((m) => [m.id, m.isDefault])).toEqual([
      ["openai-1700000000123", true],
      ["ollama-1700000000999", false],
    ]);
  });

  it("keep a single default when one is chosen", () => {
    const list = [entry({ id: "a", isDefault: true }), entry({ id: "b", isDefault: false }), entry({ id: "c" })];
    expect(updateModel(list, "c", { isDefault: true }).map((m) => m.isDefault)).toEqual([false, false, true]);
    expect(updateModel(list, "b", { enabled: false }).map((m) => m.isDefault)).toEqual([true, false, undefined]);
  });

  it.each([
    { name: "the default, the first left takes over even when disabled", remove: "a", defaults: [["b", true], ["c", false]] },
    { name: "another entry, the default stays", remove: "c", defaults: [["a", true], ["b", false]] },
  ])("removing $name", ({ remove, defaults }) => {
    const list = [entry({ id: "a", isDefault: true }), entry({ id: "b", enabled: false, isDefault: false }), entry({ id: "c", isDefault: false })];
    expect(removeModel(list, remove).map((m) => [m.id, m.isDefault])).toEqual(defaults);
  });

  it("leave an empty list when the last entry goes", () => {
    expect(removeModel([entry({ id: "a", isDefault: true })], "a")).toEqual([]);
  });
});
