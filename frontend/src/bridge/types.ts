// Shapes of the page bridge: what the page posts to the back end, what comes back,
// and what the back end calls in the page.

/** Identifier the back end assigns to one event subscription. */
export type ListenerId = number | string;

export interface DialogFilter {
  readonly name: string;
  readonly extensions: readonly string[];
}

/** Options of the native file dialog for opening files. */
export interface OpenDialogOptions {
  readonly multiple: boolean;
  readonly filters: readonly DialogFilter[];
  readonly title: string;
}

/** Everything the page posts through `window.webkit.messageHandlers.velkin`. */
export type BridgeMessage =
  | { readonly kind: "invoke"; readonly cmd: string; readonly args: Readonly<Record<string, unknown>> }
  | { readonly kind: "listen"; readonly event: string }
  | { readonly kind: "unlisten"; readonly event: string; readonly id: ListenerId }
  | { readonly kind: "dialog.open"; readonly options: OpenDialogOptions }
  | { readonly kind: "opener.openUrl"; readonly url: string; readonly application?: string };

/** The reply every posted message resolves with. */
export type BridgeReply =
  | { readonly ok: true; readonly value: unknown }
  | { readonly ok: false; readonly error: string };

/** One delivery to a subscription handler; views read `payload` only. */
export interface BridgeEvent<T = unknown> {
  readonly event: string;
  readonly payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;

/** Removes a subscription; calling it again does nothing. */
export type Unlisten = () => void;

/** What the page defines as `window.__velkin__` for the back end to call. */
export interface PageHost {
  dispatch(name: string, payload: unknown): void;
}

export interface ScriptMessageHandler {
  postMessage(message: BridgeMessage): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { velkin?: ScriptMessageHandler } };
    __velkin__?: PageHost;
  }
}
