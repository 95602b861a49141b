// The settings document as the back end returns and emits it (camelCase keys).

export interface GeneralSettings {
  language: string;
  /** "launcher", "agent" or "vibe". */
  defaultMode: string;
  autoExecute: boolean;
  resultsTime: number;
  eulaAccepted: boolean;
  eulaAcceptedDate: string | null;
}

export interface ModelSettingsEntry {
  id: string;
  name: string;
  /** "openai", "azure", "ollama" or "wendrel". */
  provider: string;
  enabled: boolean;
  isDefault?: boolean | null;
  temperature?: number | null;
  maxTokens?: number | null;
  metadata: Record<string, unknown>;
  config: unknown;
}

export interface LLMSettings {
  models: ModelSettingsEntry[];
  requestTimeout: number;
  maxConversationHistory: number;
}

export interface AppearanceSettings {
  theme: string;
  /** Whole number, percent. */
  opacity: number;
  accentColor: string;
  blurIntensity: number;
}

export interface AdvancedSettings {
  maxResults: number;
  debugMode: boolean;
}

export interface MCPServerConfig {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
  autoReconnect: boolean;
  reconnectDelay: number;
  timeoutSeconds: number;
  metadata: Record<string, unknown>;
  builtIn?: boolean;
}

export interface MCPSettings {
  servers: MCPServerConfig[];
  globalTimeout: number;
  autoConnectOnStartup: boolean;
}

export interface PromptTemplate {
  id: string;
  name: string;
  description: string;
  template: string;
  variables: string[];
  category: string;
  enabled: boolean;
  isDefault: boolean;
}

export interface PromptSettings {
  customTemplates: Record<string, PromptTemplate>;
  defaultTemplates: Record<string, string>;
}

export interface ScriptRunSettings {
  defaultLanguage: string;
  autoExecute: boolean;
  timeoutSeconds: number;
  maxOutputLength: number;
  enableSafetyChecks: boolean;
}

export interface SettingsData {
  general: GeneralSettings;
  llm: LLMSettings;
  appearance: AppearanceSettings;
  advanced: AdvancedSettings;
  mcp: MCPSettings;
  prompts: PromptSettings;
  scriptRun: ScriptRunSettings;
}

export type SettingsSectionKey = keyof SettingsData;

/** Section names of `settings_update_field`; "script_run" writes the `scriptRun` section. */
export type SettingsFieldSection = "general" | "llm" | "appearance" | "advanced" | "mcp" | "script_run";
