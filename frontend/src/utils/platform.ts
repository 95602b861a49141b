// What the keyboard badges say on this platform.

/** "⌘" where the web view's platform string contains "MAC", else "Ctrl". */
export function modifierKeyLabel(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): string {
  return platform.toUpperCase().includes("MAC") ? "⌘" : "Ctrl";
}
