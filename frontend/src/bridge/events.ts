import { errorText, post } from "./transport";
import type { EventHandler, ListenerId, Unlisten } from "./types";

// One entry per subscription, so the same function subscribed twice is two subscriptions.
interface Subscription {
  readonly handler: EventHandler;
}

const subscriptions = new Map<string, Set<Subscription>>();

function add(event: string, entry: Subscription): void {
  let entries = subscriptions.get(event);
  if (entries === undefined) {
    entries = new Set();
    subscriptions.set(event, entries);
  }
  entries.add(entry);
}

function remove(event: string, entry: Subscription): void {
  const entries = subscriptions.get(event);
  if (entries === undefined) return;
  entries.delete(entry);
  if (entries.size === 0) subscriptions.delete(event);
}

/**
 * Delivers one event to every handler of this page subscribed to `name`. The back end
 * calls it as `window.__velkin__.dispatch(name, payload)`. A failing handler is logged and
 * the others still run.
 */
export function dispatch(name: string, payload: unknown): void {
  const entries = subscriptions.get(name);
  if (entries === undefined) return;
  for (const entry of [...entries]) {
    try {
      entry.handler({ event: name, payload });
    } catch (error) {
      console.error(`[Bridge] Handler of "${name}" failed:`, error);
    }
  }
}

function isListenerId(value: unknown): value is ListenerId {
  return typeof value === "number" || typeof value === "string";
}

/**
 * Subscribes `handler` to the back end's event `event`. Resolves, once the back end has
 * registered the subscription, with a function that removes the handler at once and then
 * asks the back end to drop the subscription. Rejects with the back end's text when the
 * subscription is refused. The handler is live from the call on, so an event the back end
 * emits between registering and replying is not lost.
 */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const entry: Subscription = { handler: handler as EventHandler };
  add(event, entry);
  return post({ kind: "listen", event }).then(
    (id) => {
      if (!isListenerId(id)) {
        remove(event, entry);
        return Promise.reject(`Malformed subscription id for "${event}"`);
      }
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        remove(event, entry);
        post({ kind: "unlisten", event, id }).catch((error: unknown) => {
          console.error(`[Bridge] Failed to drop the subscription to "${event}":`, errorText(error));
        });
      };
    },
    (error: unknown) => {
      remove(event, entry);
      return Promise.reject(error);
    },
  );
}

/** Installs `window.__velkin__.dispatch`, keeping anything else a host put there. */
export function installPageHost(): void {
  if (typeof window === "undefined") return;
  window.__velkin__ = { ...window.__velkin__, dispatch };
}
