const TAG = "[StatusLogger]";
const QUEUED_DEFAULT_MS = 3000;

export type StatusLevel = "info" | "success" | "warning" | "error" | "loading";

export interface StatusMessage {
  id: string;
  message: string;
  level: StatusLevel;
  timestamp: number;
  duration?: number;
  persistent?: boolean;
}

export interface StatusOptions {
  /** Milliseconds; a non-persistent message with a duration clears itself after it. */
  duration?: number;
  persistent?: boolean;
  /** Show at once instead of queueing behind the current message. */
  replaceCurrent?: boolean;
}

export type StatusListener = (message: StatusMessage | null) => void;

/** A call without options: shown at once, kept until the next message. */
const DEFAULT_OPTIONS: StatusOptions = { persistent: true, replaceCurrent: true };

function messageId(now: number): string {
  return `${now}-${Math.random().toString(36).slice(2, 11)}`;
}

/**
 * The launcher's one-line status. A message either replaces the current one at once or,
 * when asked not to, waits in a queue that shows each entry for its duration (3 s without one).
 */
export class StatusLogger {
  private readonly listeners = new Set<StatusListener>();
  private current: StatusMessage | null = null;
  private readonly queue: StatusMessage[] = [];
  private draining = false;
  private clearTimer: ReturnType<typeof setTimeout> | null = null;

  log(message: string, level: StatusLevel = "info", options?: StatusOptions): void {
    const { duration, persistent, replaceCurrent } = options ?? DEFAULT_OPTIONS;
    const timestamp = Date.now();
    const record: StatusMessage = { id: messageId(timestamp), message, level, timestamp };
    if (duration !== undefined) record.duration = duration;
    if (persistent !== undefined) record.persistent = persistent;
    if (replaceCurrent === true || this.current === null) {
      this.setCurrent(record);
    } else {
      this.queue.push(record);
      void this.drain();
    }
  }

  info(message: string, options?: StatusOptions): void {
    this.log(message, "info", options);
  }

  success(message: string, options?: StatusOptions): void {
    this.log(message, "success", options);
  }

  warning(message: string, options?: StatusOptions): void {
    this.log(message, "warning", options);
  }

  error(message: string, options?: StatusOptions): void {
    this.log(message, "error", options);
  }

  loading(message: string, options?: StatusOptions): void {
    this.log(message, "loading", options);
  }

  clear(): void {
    this.setCurrent(null);
  }

  getCurrentMessage(): StatusMessage | null {
    return this.current;
  }

  /** Adds `listener`, calling it at once with the current message when there is one. */
  subscribe(listener: StatusListener): () => void {
    this.listeners.add(listener);
    if (this.current !== null) this.call(listener, this.current);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private call(listener: StatusListener, message: StatusMessage | null): void {
    try {
      listener(message);
    } catch (error) {
      console.error(`${TAG} Error in listener:`, error);
    }
  }

  private setCurrent(message: StatusMessage | null): void {
    if (this.clearTimer !== null) {
      clearTimeout(this.clearTimer);
      this.clearTimer = null;
    }
    this.current = message;
    for (const listener of [...this.listeners]) this.call(listener, message);
    if (message !== null && message.duration && !message.persistent) {
      this.clearTimer = setTimeout(() => {
        this.setCurrent(null);
      }, message.duration);
    }
  }

  private async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    for (let next = this.queue.shift(); next !== undefined; next = this.queue.shift()) {
      this.setCurrent(next);
      const wait = next.duration || QUEUED_DEFAULT_MS;
      await new Promise<void>((resolve) => setTimeout(resolve, wait));
    }
    this.draining = false;
  }
}
