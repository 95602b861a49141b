import { describe, expect, it } from "vitest";
import type { PromptSettings, PromptTemplate } from "../types/settings";
import {
  addPromptTemplate,
  extractTemplateVariables,
  missingVariables,
  removePromptTemplate,
  updatePromptTemplate,
} from "./prompts";

describe("extractTemplateVariables", () => {
  it.each([
    ["", []],
    ["no braces", []],
    ["{a} {b} {a}", ["a", "b"]],
    ["{ spaced name }", [" spaced name "]],
    ["{} {{x}} {a{b}", ["x", "b"]],
    ['example: {"key": 1}', ['"key": 1']],
  ])("%j yields %j", (text, names) => {
    expect(extractTemplateVariables(text)).toEqual(names);
  });
});

describe("missingVariables", () => {
  it.each([
    ["tool_suggestion", "{tool_descriptions}", ["user_input"]],
    ["result_analysis", "{tool_name} {result_data} {user_query}", []],
    ["script_run", "plain text", ["user_query", "language"]],
    ["system", "anything", []],
  ])("%s with %j misses %j", (category, template, missing) => {
    expect(missingVariables(category, template)).toEqual(missing);
  });
});

const template = (id: string, fields: Partial<PromptTemplate> = {}): PromptTemplate => ({
  id,
  name: id,
  description: "",
  template: "{result_data}",
  variables: ["result_data"],
  category: "result_analysis",
  enabled: true,
  isDefault: false,
  ...fields,
});

const fieldsOf = ({ id: _id, ...fields }: PromptTemplate) => fields;

describe("prompt template changes", () => {
  it("make the first template of a category its default, leaving isDefault false", () => {
    const first = addPromptTemplate({ customTemplates: {}, defaultTemplates: {} }, fieldsOf(template("x")), 1700000000001);
    expect(first.defaultTemplates).toEqual({ result_analysis: "prompt-1700000000001" });
    expect(first.customTemplates["prompt-1700000000001"]?.isDefault).toBe(false);
    const second = addPromptTemplate(first, fieldsOf(template("y")), 1700000000002);
    expect(second.defaultTemplates).toEqual({ result_analysis: "prompt-1700000000001" });
  });

  it("repair, or drop, defaults naming no template when one is added", () => {
    const prompts: PromptSettings = {
      customTemplates: { s: template("s", { category: "script_run", enabled: false }), t: template("t", { category: "tool_suggestion" }) },
      defaultTemplates: { script_run: "gone", tool_suggestion: "gone-too" },
    };
    const next = addPromptTemplate(prompts, fieldsOf(template("r")), 5);
    expect(next.defaultTemplates).toEqual({ tool_suggestion: "t", result_analysis: "prompt-5" });
  });

  it.each<{ name: string; others: Record<string, PromptTemplate>; defaults: Record<string, string>; promoted: string | null }>([
    {
      name: "an enabled template takes over, marked default",
      others: { b: template("b", { enabled: false }), c: template("c") },
      defaults: { result_analysis: "c" },
      promoted: "c",
    },
    { name: "with only disabled ones left, the default is dropped", others: { b: template("b", { enabled: false }) }, defaults: {}, promoted: null },
  ])("removing a category's default: $name", ({ others, defaults, promoted }) => {
    const prompts: PromptSettings = {
      customTemplates: { a: template("a"), ...others },
      defaultTemplates: { result_analysis: "a" },
    };
    const next = removePromptTemplate(prompts, "a");
    expect(next?.defaultTemplates).toEqual(defaults);
    expect(Object.keys(next?.customTemplates ?? {})).not.toContain("a");
    if (promoted !== null) expect(next?.customTemplates[promoted]?.isDefault).toBe(true);
  });

  it("change nothing for an unknown id, and never move a default on an edit", () => {
    const prompts: PromptSettings = { customTemplates: { a: template("a") }, defaultTemplates: { result_analysis: "a" } };
    expect(removePromptTemplate(prompts, "zz")).toBeNull();
    expect(updatePromptTemplate(prompts, "zz", { name: "n" })).toBeNull();
    const edited = updatePromptTemplate(prompts, "a", { enabled: false, template: "{x}" });
    expect(edited?.defaultTemplates).toEqual({ result_analysis: "a" });
    expect(edited?.customTemplates.a).toMatchObject({ enabled: false, template: "{x}", id: "a" });
  });
});
