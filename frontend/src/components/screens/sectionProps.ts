import type { SettingsData } from "../../types/settings";

/** Writes one field of the settings document; "script_run" is the `scriptRun` section. */
export type UpdateSettings = (section: string, key: string, value: unknown) => void;

/** What every settings section that writes fields gets from the page. */
export interface SettingsSectionProps {
  settings: SettingsData;
  updateSettings: UpdateSettings;
}
