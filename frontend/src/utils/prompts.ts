// Custom prompt templates: their categories, the variables each category needs, and the
// changes the settings page makes to the `prompts` section.
import type { PromptSettings, PromptTemplate } from "../types/settings";

export interface PromptCategory {
  value: string;
  /** Text key of the category select. */
  label: string;
  /** The list badge, in English whatever the language. */
  badge: string;
}

export const PROMPT_CATEGORIES: readonly PromptCategory[] = [
  { value: "tool_suggestion", label: "settings.prompts.toolSuggestion", badge: "Tool Suggestion" },
  { value: "result_analysis", label: "settings.prompts.resultAnalysis", badge: "Result Analysis" },
  { value: "script_run", label: "settings.prompts.scriptRun", badge: "Script Run" },
];

export const DEFAULT_PROMPT_CATEGORY = "tool_suggestion";

const REQUIRED_VARIABLES: Readonly<Record<string, readonly string[]>> = {
  tool_suggestion: ["tool_descriptions", "user_input"],
  result_analysis: ["result_data", "user_query", "tool_name"],
  script_run: ["user_query", "language"],
};

const VARIABLE_DESCRIPTIONS: Readonly<Record<string, string>> = {
  tool_descriptions: "List of available tools with descriptions",
  user_input: "The user's original input/query",
  result_data: "Raw result data from the executed tool",
  user_query: "The user's original query",
  tool_name: "Name of the tool being executed",
  language: "The target programming language for script run",
};

export function requiredVariables(category: string): readonly string[] {
  return REQUIRED_VARIABLES[category] ?? [];
}

export function variableDescription(name: string): string {
  return VARIABLE_DESCRIPTIONS[name] ?? "Custom variable";
}

export function categoryBadge(category: string): string {
  return PROMPT_CATEGORIES.find((c) => c.value === category)?.badge ?? category;
}

/**
 * The names between "{" and the next "}" (at least one character, no brace inside),
 * exactly as written, each once, in the order of first appearance.
 */
export function extractTemplateVariables(text: string): string[] {
  const names = new Set<string>();
  for (const match of text.matchAll(/\{([^{}]+)\}/g)) names.add(match[1] ?? "");
  return [...names];
}

/** The category's required variables that `template` does not use, in table order. */
export function missingVariables(category: string, template: string): string[] {
  const used = new Set(extractTemplateVariables(template));
  return requiredVariables(category).filter((name) => !used.has(name));
}

/** What the dialog writes of a template. */
export type PromptTemplateFields = Omit<PromptTemplate, "id">;

export function newPromptTemplateId(nowMs: number): string {
  return `prompt-${Math.trunc(nowMs)}`;
}

const firstEnabledOf = (templates: Record<string, PromptTemplate>, category: string): PromptTemplate | undefined =>
  Object.values(templates).find((t) => t.category === category && t.enabled);

/**
 * `prompts` with a new template. A category without a default gets it as its default;
 * then every default naming no template is pointed at the first enabled template of its
 * category, or dropped.
 */
export function addPromptTemplate(prompts: PromptSettings, fields: PromptTemplateFields, nowMs: number): PromptSettings {
  const template: PromptTemplate = { ...fields, id: newPromptTemplateId(nowMs) };
  const customTemplates = { ...prompts.customTemplates, [template.id]: template };
  const defaultTemplates = { ...prompts.defaultTemplates };
  defaultTemplates[template.category] ??= template.id;
  for (const [category, id] of Object.entries(defaultTemplates)) {
    if (id in customTemplates) continue;
    const replacement = firstEnabledOf(customTemplates, category);
    if (replacement === undefined) delete defaultTemplates[category];
    else defaultTemplates[category] = replacement.id;
  }
  return { ...prompts, customTemplates, defaultTemplates };
}

/** `prompts` with `changes` laid over the template `id`; null when there is none. */
export function updatePromptTemplate(
  prompts: PromptSettings,
  id: string,
  changes: Partial<PromptTemplateFields>,
): PromptSettings | null {
  const current = prompts.customTemplates[id];
  if (current === undefined) return null;
  return { ...prompts, customTemplates: { ...prompts.customTemplates, [id]: { ...current, ...changes, id } } };
}

/**
 * `prompts` without the template `id`; null when there is none. Where it was a default,
 * the first enabled template left in that category takes its place (and is marked
 * `isDefault`), else the category loses its default.
 */
export function removePromptTemplate(prompts: PromptSettings, id: string): PromptSettings | null {
  if (!(id in prompts.customTemplates)) return null;
  const customTemplates = { ...prompts.customTemplates };
  delete customTemplates[id];
  const defaultTemplates = { ...prompts.defaultTemplates };
  for (const [category, defaultId] of Object.entries(defaultTemplates)) {
    if (defaultId !== id) continue;
    const replacement = firstEnabledOf(customTemplates, category);
    if (replacement === undefined) {
      delete defaultTemplates[category];
    } else {
      defaultTemplates[category] = replacement.id;
      customTemplates[replacement.id] = { ...replacement, isDefault: true };
    }
  }
  return { ...prompts, customTemplates, defaultTemplates };
}
