import type { BridgeMessage, BridgeReply, ScriptMessageHandler } from "./types";

/** Rejection text when the page runs outside the launcher (no script-message handler). */
export const BRIDGE_MISSING = "The launcher's page bridge is not available";
/** Rejection text for a reply that is not `{ok, value}` / `{ok, error}`. */
export const MALFORMED_REPLY = "Malformed reply from the back end";

function messageHandler(): ScriptMessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  const handler = window.webkit?.messageHandlers?.velkin;
  return typeof handler?.postMessage === "function" ? handler : undefined;
}

/** Whether the page runs inside the launcher's web view (or a host that imitates it). */
export function hasBridge(): boolean {
  return messageHandler() !== undefined;
}

/** The text of any rejection or thrown value: strings unchanged, errors by their message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) return String(error.message);
  return String(error);
}

/** Reads a reply as it arrives from the web view: an object, or the same as JSON text. */
export function decodeReply(raw: unknown): BridgeReply {
  let reply = raw;
  if (typeof raw === "string") {
    try {
      reply = JSON.parse(raw) as unknown;
    } catch {
      return { ok: false, error: MALFORMED_REPLY };
    }
  }
  if (typeof reply !== "object" || reply === null || !("ok" in reply)) {
    return { ok: false, error: MALFORMED_REPLY };
  }
  if (reply.ok === true) {
    return { ok: true, value: "value" in reply && reply.value !== undefined ? reply.value : null };
  }
  if (reply.ok === false && "error" in reply) {
    return { ok: false, error: typeof reply.error === "string" ? reply.error : JSON.stringify(reply.error) };
  }
  return { ok: false, error: MALFORMED_REPLY };
}

/**
 * Posts one message and settles with the reply: resolves with `value`, or rejects with the
 * back end's error text itself (a string). Never throws synchronously.
 */
export function post(message: BridgeMessage): Promise<unknown> {
  const handler = messageHandler();
  if (handler === undefined) return Promise.reject(BRIDGE_MISSING);
  let pending: Promise<unknown>;
  try {
    pending = Promise.resolve(handler.postMessage(message));
  } catch (error) {
    return Promise.reject(errorText(error));
  }
  return pending.then(
    (raw) => {
      const reply = decodeReply(raw);
      return reply.ok ? reply.value : Promise.reject(reply.error);
    },
    (error: unknown) => Promise.reject(errorText(error)),
  );
}
