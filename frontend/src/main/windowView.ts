import { invoke } from "../bridge";
import { redactForLog } from "../utils/redact";

/** The four views, keyed by the label of the window that shows them. */
export type ViewKey = "main" | "settings" | "help" | "eula";

/** The view of a window label; any label but the four known ones gets the launcher. */
export function viewForLabel(label: unknown): ViewKey {
  return label === "settings" || label === "help" || label === "eula" ? label : "main";
}

let request: Promise<ViewKey> | null = null;

/**
 * Asks the back end, once per page, which window this page is in. A failure (also outside
 * the launcher's web view) is logged and gives the launcher.
 */
export function currentWindowView(): Promise<ViewKey> {
  request ??= invoke<unknown>("get_current_window_label").then(viewForLabel, (error: unknown) => {
    console.error("Failed to get window label:", redactForLog(error));
    return "main" as const;
  });
  return request;
}
