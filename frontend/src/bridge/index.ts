// The only module that reaches the back end. Everything else imports from here.
import { installPageHost, listen } from "./events";
import { post } from "./transport";
import type { OpenDialogOptions } from "./types";

export { dispatch, listen } from "./events";
export { BRIDGE_MISSING, MALFORMED_REPLY, decodeReply, errorText, hasBridge } from "./transport";
export type * from "./types";

installPageHost();

/**
 * Calls the back-end command `cmd` with `args` (camelCase keys; `{}` for none). Resolves
 * with the command's JSON result (null for none), unchecked as `T`; rejects with the back
 * end's error text, a string.
 */
export function invoke<T = unknown>(cmd: string, args: Readonly<Record<string, unknown>> = {}): Promise<T> {
  return post({ kind: "invoke", cmd, args }) as Promise<T>;
}

/** Opens the native file dialog; resolves with the chosen paths, empty when none was chosen. */
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  const chosen = await post({ kind: "dialog.open", options });
  if (typeof chosen === "string") return [chosen];
  if (Array.isArray(chosen)) return chosen.filter((path): path is string => typeof path === "string");
  return [];
}

/** Opens a web address with `application`, or with the system's default handler when none. */
export async function openUrl(url: string, application?: string): Promise<void> {
  await post(application === undefined ? { kind: "opener.openUrl", url } : { kind: "opener.openUrl", url, application });
}

/** The bridge as one value, for services that take it as a constructor argument. */
export interface Bridge {
  invoke: typeof invoke;
  listen: typeof listen;
  openDialog: typeof openDialog;
  openUrl: typeof openUrl;
}

export const bridge: Bridge = { invoke, listen, openDialog, openUrl };
