import type { SettingsData, SettingsSectionKey } from "../types/settings";

/** A whole settings document with the back end's defaults; sections can be overridden. */
export function makeSettings(overrides: { [K in SettingsSectionKey]?: Partial<SettingsData[K]> } = {}): SettingsData {
  const base: SettingsData = {
    general: {
      language: "en",
      defaultMode: "launcher",
      autoExecute: false,
      resultsTime: 10,
      eulaAccepted: true,
      eulaAcceptedDate: null,
    },
    llm: { models: [], requestTimeout: 60, maxConversationHistory: 5 },
    appearance: { theme: "light", opacity: 85, accentColor: "blue", blurIntensity: 10 },
    advanced: { maxResults: 8, debugMode: false },
    mcp: { servers: [], globalTimeout: 30, autoConnectOnStartup: true },
    prompts: { customTemplates: {}, defaultTemplates: {} },
    scriptRun: {
      defaultLanguage: "python",
      autoExecute: true,
      timeoutSeconds: 30,
      maxOutputLength: 10000,
      enableSafetyChecks: true,
    },
  };
  return {
    general: { ...base.general, ...overrides.general },
    llm: { ...base.llm, ...overrides.llm },
    appearance: { ...base.appearance, ...overrides.appearance },
    advanced: { ...base.advanced, ...overrides.advanced },
    mcp: { ...base.mcp, ...overrides.mcp },
    prompts: { ...base.prompts, ...overrides.prompts },
    scriptRun: { ...base.scriptRun, ...overrides.scriptRun },
  };
}
