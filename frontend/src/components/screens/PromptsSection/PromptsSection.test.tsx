import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeBridge } from "../../../test/fakeBridge";
import { renderSettingsWindow } from "../../../test/renderWindow";
import { makeSettings } from "../../../test/settingsFixture";
import type { PromptTemplate } from "../../../types/settings";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});

const DEFAULT_TEXTS = {
  tool_suggestion: "Tools: {tool_descriptions}\nRequest: {user_input}",
  result_analysis: "{tool_name} gave {result_data} for {user_query}",
  script_run: "Write {language} for {user_query}",
};

const template = (id: string, fields: Partial<PromptTemplate>): PromptTemplate => ({
  id,
  name: id,
  description: "",
  template: "",
  variables: [],
  category: "tool_suggestion",
  enabled: true,
  isDefault: false,
  ...fields,
});

async function renderPrompts(templates: PromptTemplate[] = [], defaults: (bridge: FakeBridge) => void = (b) => b.reply("settings_get_default_prompt_templates", DEFAULT_TEXTS)) {
  const app = await renderSettingsWindow({
    settings: makeSettings({
      prompts: { customTemplates: Object.fromEntries(templates.map((t) => [t.id, t])), defaultTemplates: {} },
    }),
    prepare: defaults,
  });
  await userEvent.click(within(screen.getByRole("navigation", { name: "Settings" })).getByRole("button", { name: "Prompts" }));
  return app;
}

const entry = (name: string) =>
  within(screen.getByRole("list", { name: "Prompt Templates" })).getByRole("listitem", { name });
const badges = (root: HTMLElement) => Array.from(root.querySelectorAll(".badge")).map((b) => [b.textContent, b.getAttribute("title")]);

describe("PromptsSection", () => {
  it.each([
    {
      name: "a tool-suggestion text without user_input",
      fields: { template: "{tool_descriptions}", variables: ["tool_descriptions"] },
      shown: [["Tool Suggestion", "Tool Suggestion"], ["Issues", null], ["1 vars", null], ["Missing vars", "Missing: user_input"]],
      dot: "bg-warning",
    },
    {
      name: "a text using a, b and a again",
      fields: { category: "other", template: "{a} {b} {a}", variables: ["a", "b"] },
      shown: [["other", "other"], ["Valid", null], ["2 vars", null]],
      dot: "bg-success",
    },
    {
      name: "a disabled default without its variables",
      fields: { category: "script_run", template: "none", enabled: false, isDefault: true },
      shown: [["Script Run", "Script Run"], ["Default", null], ["Disabled", null], ["Missing vars", "Missing: user_query, language"]],
      dot: "bg-base-300",
    },
  ])("shows $name", async ({ fields, shown, dot }) => {
    await renderPrompts([template("mine", fields)]);
    expect(badges(entry("mine"))).toEqual(shown);
    expect(within(entry("mine")).getByRole("img").getAttribute("class")).toContain(dot);
  });

  it("starts a new template from its category's default text, replaced when the category changes", async () => {
    await renderPrompts();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(screen.getByRole("dialog", { name: "Add Prompt Template" }));
    const text = form.getByRole("textbox", { name: "Template" }) as HTMLTextAreaElement;
    expect(text.value).toBe(DEFAULT_TEXTS.tool_suggestion);
    await userEvent.type(text, " typed");
    await userEvent.selectOptions(form.getByRole("combobox", { name: "Category" }), "Script Run");
    expect(text.value).toBe(DEFAULT_TEXTS.script_run);
  });

  it("checks the variables on every keystroke", async () => {
    await renderPrompts();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const form = within(screen.getByRole("dialog"));
    await userEvent.selectOptions(form.getByRole("combobox", { name: "Category" }), "Script Run");
    const text = form.getByRole("textbox", { name: "Template" });
    await userEvent.clear(text);
    expect(form.queryByRole("list")).toBeNull();
    await userEvent.type(text, "plain");
    const checks = () => badges(form.getByRole("list"));
    expect(checks()).toEqual([
      ["user_query", "Missing: {user_query} - The user's original query"],
      ["language", "Missing: {language} - The target programming language for script run"],
      ["user_query", "Required: {user_query} - The user's original query"],
      ["language", "Required: {language} - The target programming language for script run"],
    ]);
    await userEvent.type(text, " {{user_query}");
    expect(checks()).toEqual([
      ["user_query", "Variable: {user_query}"],
      ["language", "Missing: {language} - The target programming language for script run"],
    ]);
  });

  it("adds, edits and removes a template, the first of a category becoming its default", async () => {
    const { store } = await renderPrompts();
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    let form = within(screen.getByRole("dialog"));
    await userEvent.type(form.getByRole("textbox", { name: "Template Name" }), "Analysis");
    await userEvent.selectOptions(form.getByRole("combobox", { name: "Category" }), "Result Analysis");
    await userEvent.click(form.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(Object.values(store?.stored.prompts.customTemplates ?? {})).toHaveLength(1));
    const [added] = Object.values(store?.stored.prompts.customTemplates ?? {});
    expect(added).toMatchObject({
      name: "Analysis",
      category: "result_analysis",
      template: DEFAULT_TEXTS.result_analysis,
      variables: ["tool_name", "result_data", "user_query"],
      enabled: true,
      isDefault: false,
    });
    expect(store?.stored.prompts.defaultTemplates).toEqual({ result_analysis: added?.id });

    await userEvent.click(within(await screen.findByRole("listitem", { name: "Analysis" })).getByRole("button", { name: "Edit Template" }));
    form = within(screen.getByRole("dialog", { name: "Edit Prompt Template" }));
    expect((form.getByRole("combobox", { name: "Category" }) as HTMLSelectElement).disabled).toBe(true);
    await userEvent.clear(form.getByRole("textbox", { name: "Template" }));
    await userEvent.type(form.getByRole("textbox", { name: "Template" }), "Only {{result_data}");
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    await waitFor(() => expect(badges(entry("Analysis")).map(([text]) => text)).toContain("Issues"));
    expect(store?.stored.prompts.customTemplates[added?.id ?? ""]?.variables).toEqual(["result_data"]);

    await userEvent.click(within(entry("Analysis")).getByRole("button", { name: "Delete Template" }));
    await screen.findByText("No prompt templates configured");
    expect(store?.stored.prompts).toEqual({ customTemplates: {}, defaultTemplates: {} });
  });

  it("keeps the dialog open with the back end's reason when it refuses the save", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const why = "Settings error: Failed to write settings file: Permission denied";
    const { bridge, store } = await renderPrompts([template("p1", { name: "Mine", template: "{user_input}" })]);
    bridge.fail("settings_save", why);
    await userEvent.click(within(entry("Mine")).getByRole("button", { name: "Edit Template" }));
    const form = within(screen.getByRole("dialog", { name: "Edit Prompt Template" }));
    await userEvent.type(form.getByRole("textbox", { name: "Template Name" }), " edited");
    await userEvent.click(form.getByRole("button", { name: "Update" }));
    expect((await form.findByRole("alert")).textContent).toBe(`Not saved: ${why}`);
    expect((form.getByRole("textbox", { name: "Template Name" }) as HTMLInputElement).value).toBe("Mine edited");
    expect(store?.stored.prompts.customTemplates.p1?.name).toBe("Mine");
  });

  it("fills a new template's untouched text with the default texts once they arrive", async () => {
    let answer: (texts: Record<string, string>) => void = () => {};
    await renderPrompts([], (b) => b.on("settings_get_default_prompt_templates", () => new Promise((resolve) => (answer = resolve))));
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const text = screen.getByRole("textbox", { name: "Template" }) as HTMLTextAreaElement;
    expect(text.value).toBe("");
    answer(DEFAULT_TEXTS);
    await waitFor(() => expect(text.value).toBe(DEFAULT_TEXTS.tool_suggestion));
  });

  it("opens an empty template when the default texts cannot be had", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await renderPrompts([], (b) => b.fail("settings_get_default_prompt_templates", "Failed to load prompts: no folder"));
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith("[PromptsSection] Failed to load default prompt templates", "Failed to load prompts: no folder"),
    );
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    expect((screen.getByRole("textbox", { name: "Template" }) as HTMLTextAreaElement).value).toBe("");
  });
});
