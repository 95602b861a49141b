import { bridge, hasBridge } from "../../bridge";
import { UiSettingsManager } from "./UiSettingsManager";

export { SETTINGS_NOT_INITIALIZED, SETTINGS_SECTION_EVENTS, UiSettingsManager } from "./UiSettingsManager";
export type { SettingsListener, SettingsWriter } from "./UiSettingsManager";

/** This page's settings cache; null outside the launcher's web view. */
export const uiSettingsManager: UiSettingsManager | null = hasBridge() ? new UiSettingsManager(bridge) : null;
