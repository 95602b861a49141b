import type { Bridge } from "../../bridge";
import type { SettingsData, SettingsFieldSection, SettingsSectionKey } from "../../types/settings";
import { redactForLog } from "../../utils/redact";

const TAG = "[Settings Manager]";

/** The seven section events, in the order the back end emits them, and their sections. */
export const SETTINGS_SECTION_EVENTS: readonly (readonly [event: string, section: SettingsSectionKey])[] = [
  ["settings-general-changed", "general"],
  ["settings-llm-changed", "llm"],
  ["settings-appearance-changed", "appearance"],
  ["settings-advanced-changed", "advanced"],
  ["settings-mcp-changed", "mcp"],
  ["settings-prompts-changed", "prompts"],
  ["settings-script-run-changed", "scriptRun"],
];

/** Windows whose developer tools follow `advanced.debugMode`, in the order they are told. */
const DEVTOOLS_WINDOWS = ["main", "settings", "help"] as const;

export const SETTINGS_NOT_INITIALIZED = "Settings not initialized. Call initialize() first.";

export type SettingsListener = (settings: SettingsData) => void;

/**
 * The writes of one exclusive step (`UiSettingsManager.exclusive`). Each resolves with the
 * document as stored afterwards, which the cache keeps and hands to its subscribers.
 */
export interface SettingsWriter {
  /** The cached document, loaded first when there is none. */
  current(): Promise<SettingsData>;
  /** The document read afresh from the back end, for a change of the whole document. */
  fresh(): Promise<SettingsData>;
  /** Writes one field (`settings_update_field`). */
  updateField(section: SettingsFieldSection, key: string, value: unknown): Promise<SettingsData>;
  /** Stores the whole document (`settings_save`). */
  save(settings: SettingsData): Promise<SettingsData>;
}

/**
 * This page's copy of the settings document. Construction starts the first load and the
 * subscriptions to the section events; from then on the copy follows every event and every
 * write made through `updateSetting`, and subscribers hear of each new document. The first
 * load notifies no one: a subscriber registered after it is called at once instead.
 *
 * With `advanced.debugMode` off the page's context menu is blocked.
 */
export class UiSettingsManager {
  private cachedSettings: SettingsData | null = null;
  private initialized = false;
  private readonly listeners = new Set<SettingsListener>();
  // The end of the last exclusive step: each one starts after the one before has ended.
  private queue: Promise<unknown> = Promise.resolve();
  private readonly writer: SettingsWriter = {
    current: () => this.getSettings(),
    fresh: () => this.loadAndNotify(),
    updateField: (section, key, value) => this.writeField(section, key, value),
    save: (settings) => this.saveWhole(settings),
  };
  private readonly bridge: Bridge;
  private readonly page: Document;
  private readonly contextMenuHandler = (event: Event): boolean => {
    event.preventDefault();
    event.stopPropagation();
    return false;
  };

  constructor(bridge: Bridge, page: Document = document) {
    this.bridge = bridge;
    this.page = page;
    this.initialize().catch((error: unknown) => {
      console.error(`${TAG} Failed to initialize`, redactForLog(error));
    });
    void this.subscribeToSectionEvents();
    page.defaultView?.addEventListener("beforeunload", () => {
      this.page.removeEventListener("contextmenu", this.contextMenuHandler);
    });
  }

  /** Loads the whole document from the back end; rejects with the command's error text. */
  async initialize(): Promise<SettingsData> {
    let settings: SettingsData;
    try {
      settings = await this.bridge.invoke<SettingsData>("settings_get");
    } catch (error) {
      console.error(`${TAG} Failed to load backend settings`, redactForLog(error));
      throw error;
    }
    this.cachedSettings = settings;
    this.initialized = true;
    void this.applyDebugMode(settings.advanced?.debugMode ?? false);
    return settings;
  }

  /** The cached document, or a fresh load when there is none yet. */
  async getSettings(): Promise<SettingsData> {
    return this.cachedSettings ?? this.initialize();
  }

  /** The cached document; throws while nothing has been loaded. */
  getSettingsSync(): SettingsData {
    if (this.cachedSettings === null) throw new Error(SETTINGS_NOT_INITIALIZED);
    return this.cachedSettings;
  }

  /**
   * Writes one field through the back end and resolves with the whole stored document.
   * `section` is the writer's section name ("script_run" for `scriptRun`). Runs as an
   * exclusive step, after every earlier write of this page.
   */
  updateSetting(section: SettingsFieldSection, key: string, value: unknown): Promise<SettingsData> {
    return this.exclusive((writer) => writer.updateField(section, key, value));
  }

  /**
   * Runs `step` once every earlier step (and every `updateSetting`) of this page has
   * ended, so a step that reads the document and writes a change of it never builds on a
   * document another step of this page is about to replace. A failing step does not hold
   * up the next. `step` must write through `writer`: a call of `updateSetting` inside it
   * would wait for the step itself.
   */
  exclusive<T>(step: (writer: SettingsWriter) => Promise<T>): Promise<T> {
    const run = this.queue.then(() => step(this.writer));
    this.queue = run.catch(() => undefined);
    return run;
  }

  private async writeField(section: SettingsFieldSection, key: string, value: unknown): Promise<SettingsData> {
    if (!this.initialized) await this.initialize();
    let stored: SettingsData;
    try {
      stored = await this.bridge.invoke<SettingsData>("settings_update_field", { section, key, value });
    } catch (error) {
      console.error(`${TAG} Failed to update setting`, redactForLog(error));
      throw error;
    }
    this.cachedSettings = stored;
    this.notify(stored);
    return stored;
  }

  private async loadAndNotify(): Promise<SettingsData> {
    const settings = await this.initialize();
    this.notify(settings);
    return settings;
  }

  private async saveWhole(settings: SettingsData): Promise<SettingsData> {
    await this.bridge.invoke("settings_save", { settings });
    this.cachedSettings = settings;
    this.initialized = true;
    this.notify(settings);
    return settings;
  }

  /** Registers `listener` (called at once when a document is cached); returns its removal. */
  subscribe(listener: SettingsListener): () => void {
    this.listeners.add(listener);
    if (this.cachedSettings !== null) this.call(listener, this.cachedSettings);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private call(listener: SettingsListener, settings: SettingsData): void {
    try {
      listener(settings);
    } catch (error) {
      console.error(`${TAG} Failed to settings listener callback`, error);
    }
  }

  private notify(settings: SettingsData): void {
    void this.applyDebugMode(settings.advanced?.debugMode ?? false);
    for (const listener of [...this.listeners]) this.call(listener, settings);
  }

  // One at a time, so that a refusal (the agreement window refuses all) stops the rest.
  private async subscribeToSectionEvents(): Promise<void> {
    for (const [event, section] of SETTINGS_SECTION_EVENTS) {
      try {
        await this.bridge.listen(event, ({ payload }) => {
          this.applySectionEvent(event, section, payload);
        });
      } catch (error) {
        console.error(`${TAG} Failed to setup cross-window listener`, redactForLog(error));
        return;
      }
    }
  }

  private applySectionEvent(event: string, section: SettingsSectionKey, payload: unknown): void {
    console.log(`${TAG} Received ${event} event`);
    const current = this.cachedSettings;
    if (current === null || !(section in current)) return;
    const next = { ...current, [section]: payload } as SettingsData;
    this.cachedSettings = next;
    this.notify(next);
  }

  private async applyDebugMode(enabled: boolean): Promise<void> {
    const [first, ...others] = DEVTOOLS_WINDOWS;
    try {
      await this.bridge.invoke("toggle_devtools_access", { windowLabel: first, enabled });
    } catch (error) {
      console.error(`${TAG} Failed to update debug settings`, redactForLog(error));
      return;
    }
    try {
      for (const windowLabel of others) {
        await this.bridge.invoke("toggle_devtools_access", { windowLabel, enabled });
      }
    } catch {
      // The launcher window decides; the others are told on a best-effort basis.
    }
    this.page.removeEventListener("contextmenu", this.contextMenuHandler);
    if (!enabled) this.page.addEventListener("contextmenu", this.contextMenuHandler);
  }
}
