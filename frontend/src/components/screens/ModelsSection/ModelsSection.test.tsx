import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { WENDREL_BASE_URL } from "../../../config/build";
import type { FakeBridge } from "../../../test/fakeBridge";
import { renderSettingsWindow } from "../../../test/renderWindow";
import { makeSettings } from "../../../test/settingsFixture";
import type { ModelSettingsEntry } from "../../../types/settings";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});

const model = (fields: Partial<ModelSettingsEntry>): ModelSettingsEntry => ({
  id: "openai-1",
  name: "GPT",
  provider: "openai",
  enabled: true,
  isDefault: false,
  temperature: 0.7,
  maxTokens: 4000,
  metadata: {},
  config: { api_key: "sk-1", base_url: "https://api.openai.com/v1" },
  ...fields,
});

async function renderModels(models: ModelSettingsEntry[] = [], prepare?: (bridge: FakeBridge) => void) {
  const app = await renderSettingsWindow({ settings: makeSettings({ llm: { models } }), ...(prepare ? { prepare } : {}) });
  await userEvent.click(within(screen.getByRole("navigation", { name: "Settings" })).getByRole("button", { name: "Models" }));
  return app;
}

const dialog = () => screen.getByRole("dialog");
const entry = (name: string) => within(screen.getByRole("list", { name: "LLM Models" })).getByRole("listitem", { name });
const badges = (name: string) =>
  Array.from(entry(name).querySelectorAll(".badge")).map((badge) => badge.textContent);
const writtenModels = (bridge: { calls(cmd: string): Readonly<Record<string, unknown>>[] }) =>
  bridge.calls("settings_update_field").filter((a) => a.key === "models").map((a) => a.value as ModelSettingsEntry[]);

describe("ModelsSection", () => {
  it("shows why the back end left a model out, from its status and from each status event", async () => {
    const refused = "HTTP request error: connecting to 127.0.0.1:11434 failed: Connection refused";
    const { bridge, i18n } = await renderModels(
      [model({}), model({ id: "ollama-1", name: "Local", provider: "ollama", config: { base_url: "http://127.0.0.1:11434", model: "llama3" } })],
      (fake) => {
        fake.reply("llm_is_ok", {
          success: true,
          data: { ok: true, enabled_models_count: 1, disabled_models: [{ id: "ollama-1", name: "Local", provider: "ollama", reason: refused }] },
          error: null,
        });
      },
    );
    await waitFor(() => expect(within(entry("Local")).getByText(`Health check failed: ${refused}`)).toBeTruthy());
    expect(badges("Local")).toEqual(["ollama", "Unavailable"]);
    expect(within(entry("Local")).getByRole("img", { name: "Unavailable" })).toBeTruthy();
    expect(badges("GPT")).toEqual(["openai", "Ready"]);

    // The next start-up says why the other one failed, and the first one works again.
    const unauthorized = "Configuration error: API error 401 Unauthorized";
    act(() => {
      bridge.emit("llm-status-changed", {
        component: "llm",
        status: "not_ok",
        disabled_models: [{ id: "openai-1", name: "GPT", provider: "openai", reason: unauthorized }],
      });
    });
    expect(within(entry("GPT")).getByText(`Health check failed: ${unauthorized}`)).toBeTruthy();
    expect(within(entry("Local")).queryByText(/Health check failed/)).toBeNull();
    expect(badges("Local")).toEqual(["ollama", "Ready"]);

    await act(() => i18n.changeLanguage("zh"));
    expect(screen.getByText(`健康检查失败：${unauthorized}`)).toBeTruthy();
  });

  it("adds a hosted-service model without a token, as the first and default entry", async () => {
    const { bridge, store } = await renderModels();
    expect(screen.getByText("No models configured")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(dialog());
    await userEvent.type(form.getAllByRole("textbox", { name: "Model Name" })[0] as HTMLElement, "Mini");
    await userEvent.selectOptions(form.getByRole("combobox", { name: "Provider" }), "Wendrel");
    expect((form.getByLabelText("Base URL") as HTMLInputElement).value).toBe(WENDREL_BASE_URL);
    expect((form.getByLabelText("Auth Token") as HTMLInputElement).value).toBe("");
    expect(form.getByLabelText("Auth Token").getAttribute("type")).toBe("password");
    await userEvent.click(form.getByRole("button", { name: "Add" }));

    await waitFor(() => expect(store?.stored.llm.models).toHaveLength(1));
    const [added] = store?.stored.llm.models ?? [];
    expect(added).toMatchObject({
      name: "Mini",
      provider: "wendrel",
      enabled: true,
      temperature: 0.7,
      maxTokens: 4000,
      config: { base_url: WENDREL_BASE_URL, model: "velkin:mini" },
      isDefault: true,
    });
    expect(added?.config).not.toHaveProperty("auth_token");
    expect(added?.id).toMatch(/^wendrel-\d+$/);
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(badges("Mini")).toEqual(["wendrel", "Default", "Ready"]));
    expect(writtenModels(bridge)).toHaveLength(1);
  });

  it("stores an emptied token as an empty text, and a cleared temperature as null", async () => {
    const { store } = await renderModels([model({ id: "wendrel-1", name: "W", provider: "wendrel", config: { base_url: "https://w", auth_token: "tok" } })]);
    await userEvent.click(within(entry("W")).getByRole("button", { name: "Edit Model" }));
    const form = within(dialog());
    await userEvent.clear(form.getByLabelText("Auth Token"));
    await userEvent.clear(form.getByRole("spinbutton", { name: "Temp" }));
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    await waitFor(() => expect(store?.stored.llm.models[0]?.config).toEqual({ base_url: "https://w", auth_token: "" }));
    expect(store?.stored.llm.models[0]).toMatchObject({ temperature: null, isDefault: false, id: "wendrel-1" });
  });

  // The bounds of the number fields only guide their arrows: what is typed is saved.
  it.each([
    { field: "Max Tokens", typed: "8192", saved: { maxTokens: 8192 } },
    { field: "Temp", typed: "0.25", saved: { temperature: 0.25 } },
  ])("saves $field $typed as typed", async ({ field, typed, saved }) => {
    const { store } = await renderModels([model({})]);
    await userEvent.click(within(entry("GPT")).getByRole("button", { name: "Edit Model" }));
    const form = within(dialog());
    await userEvent.clear(form.getByRole("spinbutton", { name: field }));
    await userEvent.type(form.getByRole("spinbutton", { name: field }), typed);
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    await waitFor(() => expect(store?.stored.llm.models[0]).toMatchObject(saved));
  });

  // What the store cannot take keeps the dialog open with everything typed, the field marked
  // with the range it takes, and writes nothing; a value it takes lifts the mark, and Update
  // then stores it all.
  it.each([
    { field: "Max Tokens", typed: "-5", shown: "Max Tokens must be a whole number from 0 to 4294967295.", zh: "最大令牌数 必须是 0 到 4294967295 之间的整数。" },
    { field: "Max Tokens", typed: "99999999999", shown: "Max Tokens must be a whole number from 0 to 4294967295." },
    { field: "Temp", typed: "1e39", shown: "Temp must be a number from -3.4028235e38 to 3.4028235e38.", zh: "温度 必须是 -3.4028235e38 到 3.4028235e38 之间的数字。" },
  ])("refuses $field $typed in the open dialog", async ({ field, typed, shown, zh }) => {
    const { bridge, store, i18n } = await renderModels([model({})]);
    await userEvent.click(within(entry("GPT")).getByRole("button", { name: "Edit Model" }));
    const form = within(dialog());
    const name = form.getAllByRole("textbox")[0] as HTMLInputElement;
    await userEvent.clear(name);
    await userEvent.type(name, "renamed-model");
    const number = form.getByRole("spinbutton", { name: field }) as HTMLInputElement;
    await userEvent.clear(number);
    await userEvent.type(number, typed);
    await userEvent.click(form.getByRole("button", { name: "Update" }));

    const alert = form.getByRole("alert");
    expect(alert.textContent).toBe(shown);
    expect([number.getAttribute("aria-invalid"), number.getAttribute("aria-describedby")]).toEqual(["true", alert.id]);
    expect([screen.getByRole("dialog"), name.value]).toEqual([dialog(), "renamed-model"]);
    expect(writtenModels(bridge)).toEqual([]);
    if (zh !== undefined) {
      await act(() => i18n.changeLanguage("zh"));
      expect(form.getByRole("alert").textContent).toBe(zh);
      await act(() => i18n.changeLanguage("en"));
    }

    await userEvent.clear(number);
    await userEvent.type(number, "1");
    expect(form.queryByRole("alert")).toBeNull();
    expect(number.getAttribute("aria-invalid")).toBeNull();
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(store?.stored.llm.models[0]).toMatchObject({ name: "renamed-model", [field === "Temp" ? "temperature" : "maxTokens"]: 1 });
  });

  it("keeps the dialog open with the back end's reason when it refuses the list", async () => {
    const why = "Settings error: Failed to write settings file: No space left on device";
    const { store } = await renderModels([model({})], (fake) => fake.fail("settings_update_field", why));
    await userEvent.click(within(entry("GPT")).getByRole("button", { name: "Edit Model" }));
    const form = within(dialog());
    await userEvent.type(form.getAllByRole("textbox")[0] as HTMLElement, "-renamed");
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    expect((await form.findByRole("alert")).textContent).toBe(`Not saved: ${why}`);
    expect((form.getAllByRole("textbox")[0] as HTMLInputElement).value).toBe("GPT-renamed");
    expect(store?.stored.llm.models[0]?.name).toBe("GPT");
    // Typing on clears the complaint.
    await userEvent.type(form.getAllByRole("textbox")[0] as HTMLElement, "!");
    expect(form.queryByRole("alert")).toBeNull();
  });

  it("takes no key: Enter in a field neither adds nor closes", async () => {
    const { bridge } = await renderModels();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    await userEvent.type(within(dialog()).getByLabelText("API Key"), "sk-1{Enter}");
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(bridge.calls("settings_update_field")).toEqual([]);
  });

  it("replaces the fields by the new provider's defaults, and back, not by what was typed; closing writes nothing", async () => {
    const { bridge } = await renderModels();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(dialog());
    await userEvent.type(form.getByLabelText("API Key"), "sk-typed");
    await userEvent.selectOptions(form.getByRole("combobox", { name: "Provider" }), "Ollama");
    expect(form.queryByLabelText("API Key")).toBeNull();
    expect((form.getByLabelText("Base URL") as HTMLInputElement).value).toBe("http://localhost:11434");
    expect((form.getAllByLabelText("Model Name")[1] as HTMLInputElement).value).toBe("llama2");
    await userEvent.selectOptions(form.getByRole("combobox", { name: "Provider" }), "OpenAI");
    expect((form.getByLabelText("API Key") as HTMLInputElement).value).toBe("");
    await userEvent.click(form.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    expect((within(dialog()).getByLabelText("API Key") as HTMLInputElement).value).toBe("");
    await userEvent.click(within(dialog()).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.calls("settings_update_field")).toEqual([]);
  });

  it.each([
    { fields: { config: {} }, shown: ["openai", "Config Missing", "No API Key"] },
    { fields: { provider: "azure", config: { api_key: "k" } }, shown: ["azure", "Config Missing", "Incomplete Config"] },
    { fields: { provider: "wendrel", config: { base_url: " " } }, shown: ["wendrel", "Config Missing", "No Base URL"] },
    { fields: { enabled: false, isDefault: true }, shown: ["openai", "Default", "Disabled"] },
  ])("shows $shown", async ({ fields, shown }) => {
    await renderModels([model(fields)]);
    expect(badges("GPT")).toEqual(shown);
  });

  it("offers only ready models as default, and marks the first of that name", async () => {
    const models = [
      model({ id: "a", name: "Same", isDefault: false }),
      model({ id: "b", name: "Same", isDefault: true, enabled: false }),
      model({ id: "c", name: "NoKey", config: {} }),
    ];
    const { store } = await renderModels(models);
    const select = screen.getByRole("combobox", { name: "Default Model" }) as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.text)).toEqual(["Select...", "Same"]);
    expect(select.value).toBe("");
    await userEvent.selectOptions(select, "Same");
    await waitFor(() => expect(store?.stored.llm.models.map((m) => m.isDefault)).toEqual([true, false, false]));
  });

  it("toggles and removes an entry, the first left becoming the default", async () => {
    const { store } = await renderModels([model({ id: "a", name: "A", isDefault: true }), model({ id: "b", name: "B" })]);
    await userEvent.click(within(entry("B")).getByRole("checkbox", { name: "Enabled" }));
    await waitFor(() => expect(store?.stored.llm.models[1]?.enabled).toBe(false));
    await userEvent.click(within(entry("A")).getByRole("button", { name: "Delete Model" }));
    await waitFor(() => expect(store?.stored.llm.models.map((m) => [m.id, m.isDefault])).toEqual([["b", true]]));
    await waitFor(() => expect(badges("B")).toEqual(["openai", "Default", "Disabled"]));
  });
});
