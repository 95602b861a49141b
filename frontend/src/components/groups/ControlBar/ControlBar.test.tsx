import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { i18n } from "../../../i18n";
import { makeSettings } from "../../../test/settingsFixture";
import type { ModelSettingsEntry } from "../../../types/settings";
import { ControlBar, type ControlBarProps } from "./ControlBar";

const model = (id: string, name: string, fields: Partial<ModelSettingsEntry> = {}): ModelSettingsEntry => ({
  id,
  name,
  provider: "openai",
  enabled: true,
  isDefault: false,
  metadata: {},
  config: {},
  ...fields,
});

const LONG = "A model whose name is much wider than the select";

function renderWith(models: ModelSettingsEntry[], name = "Select LLM Model") {
  const props: ControlBarProps = {
    mode: "launcher",
    selectedLanguage: "python",
    attachments: [],
    settings: makeSettings({ llm: { models } }),
    isAutoToggleEnabled: false,
    isClearing: false,
    handleModeToggle: () => {},
    setSelectedLanguage: () => {},
    handleContextButtonClick: () => {},
    handleModelChange: () => {},
    toggleAutoMode: () => {},
    handleClear: () => {},
  };
  render(<ControlBar {...props} />);
  return screen.getByRole("combobox", { name }) as HTMLSelectElement;
}

describe("ControlBar model select", () => {
  afterEach(async () => {
    await i18n.changeLanguage("en");
  });

  it.each([
    { case: "the default model", models: [model("a", "First"), model("b", LONG, { isDefault: true })], shows: "b", title: `Select LLM Model: ${LONG}` },
    { case: "no default: the first listed", models: [model("a", "First"), model("b", "Second")], shows: "a", title: "Select LLM Model: First" },
    {
      case: "a disabled default: the first enabled",
      models: [model("a", "Off", { enabled: false, isDefault: true }), model("b", "On")],
      shows: "b",
      title: "Select LLM Model: On",
    },
    { case: "no enabled model", models: [model("a", "Off", { enabled: false })], shows: "", title: "Select LLM Model" },
  ])("names in its tooltip the model it shows: $case", ({ models, shows, title }) => {
    const select = renderWith(models);
    expect([select.value, select.title]).toEqual([shows, title]);
  });

  it("names the model in Chinese too, keeping its accessible name", async () => {
    await i18n.changeLanguage("zh");
    expect(renderWith([model("a", "通义千问长名字模型", { isDefault: true })], "选择 LLM 模型").title).toBe("选择 LLM 模型：通义千问长名字模型");
  });
});
