// The model entries of `llm.models`: the four provider types, their dialog fields and
// defaults, when an entry is ready, and the list operations of the settings page.
import { WENDREL_BASE_URL } from "../config/build";
import type { ModelSettingsEntry } from "../types/settings";
import { type RangeProblem, U32_MAX, f32Problem, wholeNumberProblem } from "./numbers";

export type ProviderTag = "openai" | "azure" | "ollama" | "wendrel";
export type ProviderConfig = Record<string, unknown>;

export const OPENAI_BASE_URL = "https://api.openai.com/v1";
export const AZURE_ENDPOINT_EXAMPLE = "https://your-resource.openai.azure.com";
export const AZURE_API_VERSION = "2024-02-15-preview";
export const OLLAMA_BASE_URL = "http://localhost:11434";

export interface ProviderField {
  /** The `config` key. */
  key: string;
  /** Text key of the label. */
  label: string;
  input: "url" | "password" | "text";
  /** A text key when `placeholderKey` is set, else the placeholder itself. */
  placeholder: string;
  placeholderKey?: boolean;
  /** Spans both columns of the dialog. */
  wide?: boolean;
}

export interface ProviderSpec {
  tag: ProviderTag;
  label: string;
  fields: readonly ProviderField[];
  /** What a new form, or a change to this provider, puts in `config`. */
  defaults: () => ProviderConfig;
  /** The `config` keys that must not be blank for the entry to be ready. */
  required: readonly string[];
  /** Text key of the warning badge of an enabled entry that is not ready. */
  warning: string;
}

const apiKeyField: ProviderField = {
  key: "api_key",
  label: "settings.models.apiKey",
  input: "password",
  placeholder: "settings.models.apiKeyPlaceholder",
  placeholderKey: true,
};

export const PROVIDERS: readonly ProviderSpec[] = [
  {
    tag: "openai",
    label: "OpenAI",
    fields: [
      { key: "base_url", label: "settings.models.baseUrl", input: "url", placeholder: OPENAI_BASE_URL },
      apiKeyField,
    ],
    defaults: () => ({ api_key: "", base_url: OPENAI_BASE_URL }),
    required: ["api_key"],
    warning: "settings.models.noApiKey",
  },
  {
    tag: "azure",
    label: "Azure OpenAI",
    fields: [
      { key: "endpoint", label: "settings.models.endpoint", input: "url", placeholder: AZURE_ENDPOINT_EXAMPLE },
      apiKeyField,
      {
        key: "deployment_name",
        label: "settings.models.deploymentName",
        input: "text",
        placeholder: "settings.models.deploymentNamePlaceholder",
        placeholderKey: true,
      },
      { key: "api_version", label: "settings.models.apiVersion", input: "text", placeholder: AZURE_API_VERSION },
    ],
    defaults: () => ({ endpoint: "", api_key: "", deployment_name: "", api_version: AZURE_API_VERSION }),
    required: ["api_key", "endpoint"],
    warning: "settings.models.incompleteConfig",
  },
  {
    tag: "ollama",
    label: "Ollama",
    fields: [
      { key: "base_url", label: "settings.models.baseUrl", input: "url", placeholder: OLLAMA_BASE_URL },
      { key: "model", label: "settings.models.modelName", input: "text", placeholder: "e.g. llama2, codellama" },
    ],
    defaults: () => ({ base_url: OLLAMA_BASE_URL, model: "llama2" }),
    required: ["base_url"],
    warning: "settings.models.noBaseUrl",
  },
  {
    tag: "wendrel",
    label: "Wendrel",
    fields: [
      { key: "base_url", label: "settings.models.baseUrl", input: "url", placeholder: WENDREL_BASE_URL },
      { key: "model", label: "settings.models.modelName", input: "text", placeholder: "e.g. llama2, mistral" },
      {
        key: "auth_token",
        label: "settings.models.authToken",
        input: "password",
        placeholder: "settings.models.authTokenPlaceholder",
        placeholderKey: true,
        wide: true,
      },
    ],
    // No `auth_token`: the back end supplies the installation's default token, so it never
    // reaches the page or settings.json. A field the user empties stores "".
    defaults: () => ({ base_url: WENDREL_BASE_URL, model: "velkin:mini" }),
    required: ["base_url"],
    warning: "settings.models.noBaseUrl",
  },
];

export function providerSpec(tag: string): ProviderSpec | undefined {
  return PROVIDERS.find((p) => p.tag === tag);
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Present, a text, and not empty after trimming. */
export function isNotBlank(value: unknown): boolean {
  return typeof value === "string" && value.trim() !== "";
}

/** Meets its provider's rule, whether enabled or not; an unknown provider never does. */
export function meetsProviderRule(entry: Pick<ModelSettingsEntry, "provider" | "config">): boolean {
  const spec = providerSpec(entry.provider);
  if (spec === undefined) return false;
  const config = isObject(entry.config) ? entry.config : {};
  return spec.required.every((key) => isNotBlank(config[key]));
}

/** Enabled and meeting its provider's rule. */
export function isModelReady(entry: Pick<ModelSettingsEntry, "provider" | "config" | "enabled">): boolean {
  return entry.enabled && meetsProviderRule(entry);
}

/**
 * The model the launcher's select shows as chosen and the back end asks: the enabled model
 * marked default, else the first enabled one; none when no model is enabled.
 */
export function chosenModel(list: readonly ModelSettingsEntry[] | undefined): ModelSettingsEntry | undefined {
  const enabled = (list ?? []).filter((model) => model.enabled);
  return enabled.find((model) => model.isDefault === true) ?? enabled[0];
}

/** Text key of the warning badge of an enabled entry that is not ready. */
export function missingConfigWarning(provider: string): string {
  return providerSpec(provider)?.warning ?? "settings.models.noBaseUrl";
}

/** What the dialog edits of an entry. */
export interface ModelFields {
  name: string;
  provider: string;
  enabled: boolean;
  temperature: number | null;
  maxTokens: number | null;
  config: ProviderConfig;
  metadata: Record<string, unknown>;
}

export function newModelFields(): ModelFields {
  return {
    name: "",
    provider: "openai",
    enabled: true,
    temperature: 0.7,
    maxTokens: 4000,
    config: PROVIDERS[0]?.defaults() ?? {},
    metadata: {},
  };
}

export type ModelNumberField = "temperature" | "maxTokens";

/**
 * The dialog's number fields whose values the store cannot take, with the range of each:
 * `temperature` an optional 32-bit float, `maxTokens` an optional unsigned 32-bit number.
 * Values the store takes pass, also those a run clamps.
 */
export function modelFieldProblems(form: Pick<ModelFields, ModelNumberField>): Partial<Record<ModelNumberField, RangeProblem>> {
  const problems: Partial<Record<ModelNumberField, RangeProblem>> = {};
  const temperature = f32Problem(form.temperature, true);
  const maxTokens = wholeNumberProblem(form.maxTokens, U32_MAX, true);
  if (temperature !== null) problems.temperature = temperature;
  if (maxTokens !== null) problems.maxTokens = maxTokens;
  return problems;
}

/** The form for editing `entry`: its values, with copies of `config` and `metadata`. */
export function modelFieldsOf(entry: ModelSettingsEntry): ModelFields {
  return {
    name: entry.name,
    provider: entry.provider,
    enabled: entry.enabled,
    temperature: entry.temperature ?? 0.7,
    maxTokens: entry.maxTokens ?? 4000,
    config: isObject(entry.config) ? structuredClone(entry.config) : {},
    metadata: isObject(entry.metadata) ? structuredClone(entry.metadata) : {},
  };
}

/** A new model's id: its provider tag, "-" and the time in milliseconds. */
export function newModelId(provider: string, nowMs: number): string {
  return `${provider}-${Math.trunc(nowMs)}`;
}

type ModelChanges = Partial<Omit<ModelSettingsEntry, "id">>;

const clearOtherDefaults = (list: ModelSettingsEntry[], keep: string): ModelSettingsEntry[] =>
  list.map((m) => (m.id === keep || m.isDefault !== true ? m : { ...m, isDefault: false }));

/**
 * The list with a new entry appended. The first entry of a list becomes its default;
 * otherwise `isDefault` is what the fields say (false when they say nothing).
 */
export function addModel(
  list: readonly ModelSettingsEntry[],
  fields: ModelFields & { isDefault?: boolean },
  nowMs: number,
): ModelSettingsEntry[] {
  const { isDefault: requested, ...rest } = fields;
  const entry: ModelSettingsEntry = {
    name: rest.name,
    provider: rest.provider,
    enabled: rest.enabled,
    temperature: rest.temperature,
    maxTokens: rest.maxTokens,
    config: rest.config,
    metadata: rest.metadata,
    id: newModelId(rest.provider, nowMs),
    isDefault: list.length === 0 ? true : (requested ?? false),
  };
  const next = [...list, entry];
  return entry.isDefault ? clearOtherDefaults(next, entry.id) : next;
}

/** The list with `changes` laid over the entry `id`; a new default clears the others. */
export function updateModel(list: readonly ModelSettingsEntry[], id: string, changes: ModelChanges): ModelSettingsEntry[] {
  const next = list.map((m) => (m.id === id ? { ...m, ...changes } : m));
  return changes.isDefault === true ? clearOtherDefaults(next, id) : next;
}

/** The list without `id`; when that was the default, the first entry left becomes it. */
export function removeModel(list: readonly ModelSettingsEntry[], id: string): ModelSettingsEntry[] {
  const removed = list.find((m) => m.id === id);
  const next = list.filter((m) => m.id !== id);
  const [first, ...others] = next;
  if (removed?.isDefault !== true || first === undefined) return next;
  return [{ ...first, isDefault: true }, ...others];
}
