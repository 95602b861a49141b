import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useStatusLogger } from "../../hooks/useStatusLogger";
import { statusLogger } from "./index";
import { type StatusMessage, StatusLogger } from "./StatusLogger";

let logger: StatusLogger;
let shown: (string | null)[];

beforeEach(() => {
  vi.useFakeTimers();
  logger = new StatusLogger();
  shown = [];
  logger.subscribe((message) => shown.push(message?.message ?? null));
});

afterEach(() => {
  vi.useRealTimers();
});

const current = (): string | null => logger.getCurrentMessage()?.message ?? null;

describe("StatusLogger", () => {
  it("builds the record: level, time, id, and the options as given", () => {
    vi.setSystemTime(1_700_000_000_000);
    logger.warning("Careful", { duration: 500 });
    const record = logger.getCurrentMessage() as StatusMessage;
    expect(record).toMatchObject({ message: "Careful", level: "warning", timestamp: 1_700_000_000_000, duration: 500 });
    expect(record).not.toHaveProperty("persistent");
    expect(record.id).toMatch(/^1700000000000-[0-9a-z]{1,9}$/);
    logger.log("Plain");
    expect(logger.getCurrentMessage()).toMatchObject({ level: "info", persistent: true });
  });

  it("without options replaces the current message at once and keeps it", async () => {
    logger.info("Tool executed.");
    logger.success("Analysis regenerated.");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shown).toEqual(["Tool executed.", "Analysis regenerated."]);
    expect(current()).toBe("Analysis regenerated.");
  });

  it("shows a message with a duration at once when none is shown, and clears it after that time", async () => {
    logger.info("Saved", { duration: 2000 });
    expect(current()).toBe("Saved");
    await vi.advanceTimersByTimeAsync(1999);
    expect(current()).toBe("Saved");
    await vi.advanceTimersByTimeAsync(1);
    expect(shown).toEqual(["Saved", null]);
  });

  it("keeps a persistent message with a duration", async () => {
    logger.info("Pinned", { duration: 100, persistent: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(current()).toBe("Pinned");
  });

  it("queues behind the current message and shows each queued one for its duration, 3 s without", async () => {
    logger.info("Ready.");
    logger.info("first", { duration: 2000 });
    logger.info("second", {});
    logger.info("third", {});
    expect(current()).toBe("first");
    await vi.advanceTimersByTimeAsync(2000);
    expect(current()).toBe("second");
    await vi.advanceTimersByTimeAsync(2999);
    expect(current()).toBe("second");
    await vi.advanceTimersByTimeAsync(1);
    expect(current()).toBe("third");
    // Not persistent but without a duration: never cleared automatically.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(current()).toBe("third");
    // "first" has a duration and is not persistent: it clears itself as its turn ends.
    expect(shown).toEqual(["Ready.", "first", null, "second", "third"]);
  });

  it("lets a replacing message through at once while the queue waits, the queue going on after", async () => {
    logger.info("Ready.");
    logger.info("queued-1", { duration: 1000 });
    logger.info("queued-2", { duration: 1000 });
    logger.error("Tool execution failed.");
    expect(current()).toBe("Tool execution failed.");
    await vi.advanceTimersByTimeAsync(1000);
    expect(current()).toBe("queued-2");
  });

  it("a replacing message cancels the pending automatic clear", async () => {
    logger.info("short", { duration: 1000 });
    logger.loading("Regenerating...", { duration: 0, replaceCurrent: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(current()).toBe("Regenerating...");
  });

  it("tells a new subscriber the current message at once, and nothing when none is shown", () => {
    const early = vi.fn();
    logger.subscribe(early);
    expect(early).not.toHaveBeenCalled();
    logger.info("Now");
    const late = vi.fn();
    const unsubscribe = logger.subscribe(late);
    expect(late).toHaveBeenCalledWith(expect.objectContaining({ message: "Now" }));
    unsubscribe();
    logger.clear();
    expect(late).toHaveBeenCalledTimes(1);
    expect(early).toHaveBeenLastCalledWith(null);
  });

  it("logs a failing subscriber and still calls the others", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    logger.subscribe(() => {
      throw new Error("broken view");
    });
    const after = vi.fn();
    logger.subscribe(after);
    logger.info("Hello");
    expect(after).toHaveBeenCalledOnce();
    expect(error).toHaveBeenCalledWith("[StatusLogger] Error in listener:", expect.any(Error));
  });
});

describe("useStatusLogger", () => {
  it("hears the page's status line from the first render on and forwards the log calls", () => {
    statusLogger.info("MCP Servers are ready.");
    const { result, unmount } = renderHook(() => useStatusLogger());
    expect(result.current.currentStatus?.message).toBe("MCP Servers are ready.");
    act(() => result.current.logStatus.loading("Clearing..."));
    expect(result.current.currentStatus).toMatchObject({ message: "Clearing...", level: "loading" });
    act(() => result.current.clear());
    expect(result.current.currentStatus).toBeNull();
    unmount();
  });
});
