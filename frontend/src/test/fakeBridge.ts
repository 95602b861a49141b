// A stand-in for the launcher's script-message handler, installed on `window` the way the
// web view installs the real one, so tests run the real `src/bridge/` over it.
import type { BridgeMessage, BridgeReply, OpenDialogOptions } from "../bridge";

type Answer = unknown | Promise<unknown>;
export type CommandHandler = (args: Readonly<Record<string, unknown>>) => Answer;

export class FakeBridge {
  /** Every message posted, in order. */
  readonly messages: BridgeMessage[] = [];
  /** Events that are refused with the given text when the page subscribes to them. */
  readonly refusedEvents = new Map<string, string>();
  dialogAnswer: (options: OpenDialogOptions) => Answer = () => null;
  openerAnswer: (url: string) => Answer = () => null;

  private readonly commands = new Map<string, CommandHandler>();
  private readonly live = new Map<number, string>();
  private nextId = 1;

  /** Answers `cmd` with `handler`; a handler that throws or rejects answers `{ok: false}`. */
  on(cmd: string, handler: CommandHandler): this {
    this.commands.set(cmd, handler);
    return this;
  }

  /** Answers `cmd` with a fixed value. */
  reply(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** Fails `cmd` with a fixed text. */
  fail(cmd: string, error: string): this {
    return this.on(cmd, () => Promise.reject(error));
  }

  install(): this {
    window.webkit = { messageHandlers: { velkin: { postMessage: (message) => this.receive(message) } } };
    return this;
  }

  uninstall(): void {
    delete window.webkit;
  }

  /** Names of the events with at least one live subscription. */
  subscribedEvents(): string[] {
    return [...new Set(this.live.values())];
  }

  /** Invocations of `cmd` (their arguments), in order. */
  calls(cmd: string): Readonly<Record<string, unknown>>[] {
    return this.messages.flatMap((m) => (m.kind === "invoke" && m.cmd === cmd ? [m.args] : []));
  }

  /** Emits an event the way the back end does: only to a page that listens to it. */
  emit(name: string, payload: unknown): void {
    if (this.subscribedEvents().includes(name)) window.__velkin__?.dispatch(name, payload);
  }

  private async receive(message: BridgeMessage): Promise<BridgeReply> {
    this.messages.push(message);
    try {
      return { ok: true, value: await this.answer(message) };
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : String(error) };
    }
  }

  private answer(message: BridgeMessage): Answer {
    switch (message.kind) {
      case "invoke": {
        const handler = this.commands.get(message.cmd);
        return handler ? handler(message.args) : Promise.reject(`Unknown command: ${message.cmd}`);
      }
      case "listen": {
        const refusal = this.refusedEvents.get(message.event);
        if (refusal !== undefined) return Promise.reject(refusal);
        const id = this.nextId++;
        this.live.set(id, message.event);
        return id;
      }
      case "unlisten":
        this.live.delete(Number(message.id));
        return null;
      case "dialog.open":
        return this.dialogAnswer(message.options);
      case "opener.openUrl":
        return this.openerAnswer(message.url);
    }
  }
}

/** Lets pending replies and the promise chains behind them run. */
export async function settle(rounds = 25): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
