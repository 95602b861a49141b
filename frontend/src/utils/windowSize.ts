// Window sizes the window service asks for, as pure functions of what it measured.

export const LAUNCHER_WIDTH = 680;
export const SETTINGS_WIDTH = 800;
export const SETTINGS_MIN_HEIGHT = 600;
export const SETTINGS_MARGIN = 50;
export const SETTINGS_SCREEN_SHARE = 0.9;
export const HELP_SIZE = { width: 600, height: 500 } as const;

/** What the settings window's height is computed from: the marked container's box. */
export interface ContainerBox {
  scrollHeight: number;
  offsetHeight: number;
  /** Computed style texts ("12px"); anything that does not read as a number counts 0. */
  marginTop: string;
  marginBottom: string;
  paddingTop: string;
  paddingBottom: string;
  borderTopWidth: string;
  borderBottomWidth: string;
}

function pixels(text: string): number {
  const value = Number.parseFloat(text);
  return Number.isFinite(value) ? value : 0;
}

/**
 * Height of the settings window: the container's content with its margins, padding and
 * borders plus a margin, at least 600 and at most 90 % of the screen, in whole pixels.
 * Without a container it is 600. A screen height of 0 (not known) sets no ceiling.
 */
export function settingsWindowHeight(box: ContainerBox | null, screenHeight: number): number {
  if (box === null) return SETTINGS_MIN_HEIGHT;
  const frame = [
    box.marginTop,
    box.marginBottom,
    box.paddingTop,
    box.paddingBottom,
    box.borderTopWidth,
    box.borderBottomWidth,
  ].reduce((sum, text) => sum + pixels(text), 0);
  let height = Math.max(box.scrollHeight, box.offsetHeight) + frame + SETTINGS_MARGIN;
  if (height < SETTINGS_MIN_HEIGHT) height = SETTINGS_MIN_HEIGHT;
  const ceiling = Math.floor(screenHeight * SETTINGS_SCREEN_SHARE);
  if (screenHeight > 0 && height > ceiling) height = ceiling;
  return Math.floor(height);
}

/** Height sent with the launcher's width: the content's scroll height, or null (keep) for 0. */
export function launcherHeight(scrollHeight: number): number | null {
  return scrollHeight === 0 ? null : scrollHeight;
}
