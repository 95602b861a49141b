// The back end's settings commands over a FakeBridge: one stored document, the seven section
// events emitted before `settings_get` and `settings_save` reply, one event before each field
// write replies.
import type { SettingsData, SettingsSectionKey } from "../types/settings";
import type { FakeBridge } from "./fakeBridge";

const SECTIONS: readonly (readonly [section: string, key: SettingsSectionKey, event: string])[] = [
  ["general", "general", "settings-general-changed"],
  ["llm", "llm", "settings-llm-changed"],
  ["appearance", "appearance", "settings-appearance-changed"],
  ["advanced", "advanced", "settings-advanced-changed"],
  ["mcp", "mcp", "settings-mcp-changed"],
  ["prompts", "prompts", "settings-prompts-changed"],
  ["script_run", "scriptRun", "settings-script-run-changed"],
];

export class FakeSettingsStore {
  stored: SettingsData;
  private readonly bridge: FakeBridge;

  constructor(bridge: FakeBridge, settings: SettingsData) {
    this.bridge = bridge;
    this.stored = structuredClone(settings);
    bridge.on("settings_get", () => {
      for (const [, key, event] of SECTIONS) bridge.emit(event, this.stored[key]);
      return structuredClone(this.stored);
    });
    bridge.on("settings_update_field", (args) => this.updateField(args));
    bridge.on("settings_save", (args) => {
      this.stored = structuredClone(args.settings as SettingsData);
      for (const [, key, event] of SECTIONS) bridge.emit(event, this.stored[key]);
      return null;
    });
    bridge.reply("toggle_devtools_access", null);
  }

  /** Changes a section as another window would, without this page hearing of it. */
  changeUnheard<K extends SettingsSectionKey>(key: K, section: SettingsData[K]): void {
    this.stored = { ...this.stored, [key]: structuredClone(section) };
  }

  /** Changes a section as another window would, emitting its event to this page. */
  changeElsewhere<K extends SettingsSectionKey>(key: K, section: SettingsData[K]): void {
    this.stored = { ...this.stored, [key]: structuredClone(section) };
    const entry = SECTIONS.find(([, k]) => k === key);
    if (entry) this.bridge.emit(entry[2], this.stored[key]);
  }

  private updateField(args: Readonly<Record<string, unknown>>): SettingsData | Promise<never> {
    const entry = SECTIONS.find(([section]) => section === args.section && section !== "prompts");
    if (entry === undefined) return Promise.reject(`Unknown settings section: ${String(args.section)}`);
    const [, key, event] = entry;
    const field = String(args.key);
    const current: unknown = (this.stored[key] as unknown as Record<string, unknown>)[field];
    // Like the real store: a value of another JSON type leaves the field as it was.
    const kind = (value: unknown) => (value === null ? "null" : Array.isArray(value) ? "array" : typeof value);
    const accepted = current === undefined || current === null || kind(current) === kind(args.value);
    const section = { ...this.stored[key], [field]: accepted ? args.value : current };
    this.stored = { ...this.stored, [key]: section };
    this.bridge.emit(event, structuredClone(section));
    return structuredClone(this.stored);
  }
}
