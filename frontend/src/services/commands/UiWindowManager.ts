import type { Bridge } from "../../bridge";
import { redactForLog } from "../../utils/redact";
import {
  HELP_SIZE,
  LAUNCHER_WIDTH,
  SETTINGS_WIDTH,
  type ContainerBox,
  launcherHeight,
  settingsWindowHeight,
} from "../../utils/windowSize";

const TAG = "[Window Manager]";
export const FALLBACK_SHORTCUT = "cmd+space";
const SETTINGS_RESIZE_DELAY_MS = 100;

/**
 * The window and hot-key commands. No operation lets a failure reach its caller: each is
 * logged and the operation resolves as if it had worked (with a fallback where it answers).
 */
export class UiWindowManager {
  private readonly bridge: Bridge;
  private readonly page: Document;

  constructor(bridge: Bridge, page: Document = document) {
    this.bridge = bridge;
    this.page = page;
  }

  private async run(cmd: string, args: Readonly<Record<string, unknown>>, logText: string): Promise<void> {
    try {
      await this.bridge.invoke(cmd, args);
    } catch (error) {
      console.error(`${TAG} ${logText}`, redactForLog(error));
    }
  }

  showLauncher(): Promise<void> {
    return this.run("show_window", {}, "Failed to show launcher");
  }

  hideLauncher(): Promise<void> {
    return this.run("hide_window", {}, "Failed to hide launcher");
  }

  /** Sizes the launcher to `element`'s content (its scroll height; 0 keeps the height). */
  resizeToFitContent(element: HTMLElement): Promise<void> {
    return this.run(
      "set_window_size",
      { width: LAUNCHER_WIDTH, height: launcherHeight(element.scrollHeight) },
      "Failed to set window size",
    );
  }

  openSettingsWindow(): Promise<void> {
    return this.run("open_settings_window", {}, "Failed to open settings window");
  }

  closeSettingsWindow(): Promise<void> {
    return this.run("close_settings_window", {}, "Failed to close settings window");
  }

  openHelpWindow(): Promise<void> {
    return this.run("open_help_window", {}, "Failed to open help window");
  }

  closeHelpWindow(): Promise<void> {
    return this.run("close_help_window", {}, "Failed to close help window");
  }

  /** Fits the settings window to the first element marked `data-settings-container`. */
  resizeSettingsToFitContent(): Promise<void> {
    const height = settingsWindowHeight(this.measureSettingsContainer(), this.page.defaultView?.screen.height ?? 0);
    return this.run(
      "resize_settings_window",
      { width: SETTINGS_WIDTH, height },
      "Failed to resize settings window",
    );
  }

  /** `resizeSettingsToFitContent` 100 ms from now, once the content has laid out. */
  resizeSettingsDynamic(): void {
    setTimeout(() => {
      void this.resizeSettingsToFitContent();
    }, SETTINGS_RESIZE_DELAY_MS);
  }

  resizeHelpToFitContent(): Promise<void> {
    return this.run("resize_help_window", { ...HELP_SIZE }, "Failed to resize help window");
  }

  /** The back end's default hot key, or "cmd+space" when it cannot be had. */
  async getDefaultShortcut(): Promise<string> {
    try {
      return await this.bridge.invoke<string>("get_default_shortcut");
    } catch (error) {
      console.error(`${TAG} Failed to get default shortcut`, redactForLog(error));
      return FALLBACK_SHORTCUT;
    }
  }

  registerGlobalShortcut(shortcut: string): Promise<void> {
    return this.run("register_global_shortcut", { shortcut }, "Failed to register global shortcut");
  }

  async initializeHotkey(): Promise<void> {
    await this.registerGlobalShortcut(await this.getDefaultShortcut());
  }

  private measureSettingsContainer(): ContainerBox | null {
    const element = this.page.querySelector<HTMLElement>("[data-settings-container]");
    const view = this.page.defaultView;
    if (element === null || view === null) return null;
    const style = view.getComputedStyle(element);
    return {
      scrollHeight: element.scrollHeight,
      offsetHeight: element.offsetHeight,
      marginTop: style.marginTop,
      marginBottom: style.marginBottom,
      paddingTop: style.paddingTop,
      paddingBottom: style.paddingBottom,
      borderTopWidth: style.borderTopWidth,
      borderBottomWidth: style.borderBottomWidth,
    };
  }
}
