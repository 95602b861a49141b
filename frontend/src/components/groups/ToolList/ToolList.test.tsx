import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../../i18n";
import type { ToolEntry } from "../../../utils/launcherTools";
import { ToolList, confidenceBadge } from "./ToolList";

const entry = (fields: Partial<ToolEntry>): ToolEntry => ({
  name: "tool",
  description: "",
  mcpSource: "Server",
  serverId: "s",
  isFromMCP: true,
  actionType: "get",
  ...fields,
});

describe("ToolList", () => {
  it.each([
    [0.8, "badge-success"],
    [0.79, "badge-info"],
    [0.6, "badge-info"],
    [0.59, "badge-warning"],
    [0.4, "badge-warning"],
    [0.39, "badge-error"],
  ])("colours confidence %s as %s", (confidence, badge) => {
    expect(confidenceBadge(confidence)).toBe(badge);
  });

  it.each([
    { case: "an icon-font class", icon: "devicon-python-plain", find: () => document.querySelector("i.devicon-python-plain") },
    { case: "an emoji", icon: "🧮", find: () => screen.queryByText("🧮") },
    { case: "no icon and an unknown type", icon: undefined, find: () => document.querySelector('[data-tool-type="unknown"] .lucide-wrench') },
  ])("draws $case", ({ icon, find }) => {
    render(<ToolList filteredTools={[entry({ icon, toolType: "unknown" })]} selectedIndex={0} handleToolExecute={() => {}} setSelectedIndex={() => {}} />);
    expect(find()).not.toBeNull();
  });

  it("falls back to the type icon when an image does not load", () => {
    render(
      <ToolList
        filteredTools={[entry({ icon: "data:image/png;base64,broken", toolType: "file" })]}
        selectedIndex={0}
        handleToolExecute={() => {}}
        setSelectedIndex={() => {}}
      />,
    );
    const image = screen.getByRole("img", { name: "tool" });
    const fallback = document.querySelector('[data-tool-type="file"]');
    expect(fallback?.className).toContain("hidden");
    fireEvent.error(image);
    expect([image.className.includes("hidden"), fallback?.className.includes("hidden")]).toEqual([true, false]);
  });

  it("runs the clicked row and numbers ten rows", () => {
    const run = vi.fn();
    const select = vi.fn();
    const tools = Array.from({ length: 10 }, (_, i) => entry({ name: `t${i}`, description: i === 0 ? "" : `d${i}` }));
    render(<ToolList filteredTools={tools} selectedIndex={0} handleToolExecute={run} setSelectedIndex={select} />);
    const rows = screen.getAllByRole("option");
    fireEvent.click(rows[5]!);
    expect([select.mock.calls, run.mock.calls[0]?.[0]?.name]).toEqual([[], "t5"]);
    expect(rows[9]?.textContent?.endsWith("Ctrl+10")).toBe(true);
    expect(screen.getByText("No description available").className).toContain("italic");
  });

  // What the page's window hears of the pointer, in order. A `mousemove` at the spot where
  // the pointer already was is what WebKit sends when a row appears, or the window grows or
  // is shown, under a resting pointer.
  type Step =
    | { move: "page" | number; x: number; y: number }
    | { shrunkAway: true }
    | { leftWindow: true }
    | { leftList: true }
    | { hidden: "blur" | "visibilitychange" }
    | { refilled: true };
  const PAGE = { left: 600, top: 300 };

  it.each<{ case: string; steps: Step[]; selected: number[] }>([
    { case: "a row appearing under a resting pointer", steps: [{ move: 1, x: 960, y: 540 }], selected: [] },
    {
      case: "the list opening under a pointer that rests on the page",
      steps: [{ move: "page", x: 960, y: 540 }, { move: 1, x: 960, y: 540 }],
      selected: [],
    },
    {
      case: "a pointer moving onto a row, then on to the next",
      steps: [{ move: "page", x: 900, y: 400 }, { move: 1, x: 900, y: 540 }, { move: 2, x: 900, y: 610 }],
      selected: [1, 2],
    },
    {
      case: "a pointer moving within the row it moved onto",
      steps: [{ move: "page", x: 900, y: 400 }, { move: 1, x: 900, y: 540 }, { move: 1, x: 940, y: 545 }],
      selected: [1],
    },
    {
      case: "a pointer resting on a row while the list is refilled",
      steps: [{ move: "page", x: 900, y: 400 }, { move: 1, x: 900, y: 540 }, { refilled: true }, { move: 1, x: 900, y: 540 }],
      selected: [1],
    },
    {
      case: "a pointer moving within a row of a refilled list",
      steps: [{ move: "page", x: 900, y: 400 }, { move: 1, x: 900, y: 540 }, { refilled: true }, { move: 1, x: 910, y: 542 }],
      selected: [1, 1],
    },
    {
      case: "a pointer that comes back to a row after leaving the list",
      steps: [{ move: "page", x: 900, y: 400 }, { move: 1, x: 900, y: 540 }, { leftList: true }, { move: 1, x: 905, y: 545 }],
      selected: [1, 1],
    },
    ...(["blur", "visibilitychange"] as const).map((hidden) => ({
      case: `the window shown at a new spot after ${hidden}`,
      steps: [{ move: "page", x: 900, y: 400 }, { hidden }, { move: 1, x: 960, y: 540 }] as Step[],
      selected: [],
    })),
    {
      case: "the window grown under a pointer that had left it",
      steps: [{ move: "page", x: 900, y: 400 }, { leftWindow: true }, { move: 1, x: 960, y: 540 }],
      selected: [],
    },
    {
      case: "the window grown back under a pointer it had shrunk away from",
      steps: [{ move: "page", x: 900, y: 400 }, { shrunkAway: true }, { move: 1, x: 960, y: 540 }],
      selected: [],
    },
  ])("the pointer over the rows: $case", ({ steps, selected }) => {
    const select = vi.fn();
    const list = (names: string[]) => (
      <ToolList filteredTools={names.map((name) => entry({ name }))} selectedIndex={0} handleToolExecute={() => {}} setSelectedIndex={select} />
    );
    const { rerender } = render(list(["a", "b", "c"]));
    let rows = screen.getAllByRole("option");
    // As a browser does: over and out as the element under the pointer changes, then the move.
    let under: Element | null = null;
    const pointAt = (target: Element, at: { screenX: number; screenY: number; clientX: number; clientY: number }): void => {
      if (target !== under) {
        if (under !== null) fireEvent.mouseOut(under, { ...at, relatedTarget: target });
        fireEvent.mouseOver(target, { ...at, relatedTarget: under });
        under = target;
      }
      fireEvent.mouseMove(target, at);
    };
    for (const step of steps) {
      if ("move" in step) {
        const target = step.move === "page" ? document.body : rows[step.move]!;
        pointAt(target, { screenX: step.x, screenY: step.y, clientX: step.x - PAGE.left, clientY: step.y - PAGE.top });
      } else if ("shrunkAway" in step) {
        pointAt(document.body, { screenX: 900, screenY: 400, clientX: 300, clientY: window.innerHeight + 20 });
      } else if ("leftWindow" in step) {
        if (under !== null) fireEvent.mouseOut(under, { relatedTarget: null });
        under = null;
      } else if ("leftList" in step) {
        pointAt(document.body, { screenX: 900, screenY: 700, clientX: 300, clientY: 400 });
      } else if ("refilled" in step) {
        // New rows under the pointer; the one under it is entered without a move.
        rerender(list(["d", "e", "f"]));
        rows = screen.getAllByRole("option");
        under = rows[1]!;
        fireEvent.mouseOver(under, { screenX: 900, screenY: 540, clientX: 300, clientY: 240, relatedTarget: null });
      } else if (step.hidden === "blur") {
        fireEvent.blur(window);
      } else {
        fireEvent(document, new Event("visibilitychange"));
      }
    }
    expect(select.mock.calls).toEqual(selected.map((index) => [index]));
  });

  // Rows 72 px high in a box that shows six and a half of them, laid out as a browser would;
  // jsdom lays nothing out.
  const ROW = 72;
  const BOX = { top: 100, height: 6.5 * ROW };
  const END = 8 * ROW - BOX.height;
  type ListStep = { select: number; by?: "pointer" } | { refill: number };

  afterEach(() => {
    vi.restoreAllMocks();
  });

  it.each<{ case: string; steps: ListStep[]; scrolls: number[] }>([
    { case: "Down onto the half-shown row 7 shows it whole at the box's end", steps: [{ select: 6 }], scrolls: [ROW / 2] },
    { case: "on to row 8, then the wrap to row 1", steps: [{ select: 6 }, { select: 7 }, { select: 0 }], scrolls: [ROW / 2, END, 0] },
    { case: "Up from row 1 wraps to row 8 at the box's end", steps: [{ select: 7 }], scrolls: [END] },
    { case: "a row in view scrolls nothing", steps: [{ select: 6 }, { select: 3 }, { select: 2 }], scrolls: [ROW / 2, ROW / 2, ROW / 2] },
    { case: "Up onto a row above the box shows it at the box's top", steps: [{ select: 7 }, { select: 1 }], scrolls: [END, ROW] },
    { case: "the half-shown row 7 chosen by the pointer stays where it is", steps: [{ select: 6, by: "pointer" }], scrolls: [0] },
    { case: "a list filled anew starts at its top", steps: [{ select: 7 }, { refill: 0 }], scrolls: [END, 0] },
    // Auto mode's first "get" row, highlighted as the list comes.
    { case: "a new list whose highlight is row 8 shows it", steps: [{ refill: 7 }], scrolls: [END] },
  ])("scrolls the highlight into view: $case", ({ steps, scrolls }) => {
    const tools = (tag: string) => Array.from({ length: 8 }, (_, i) => entry({ name: `${tag}${i}` }));
    let list = tools("a");
    const view = (selectedIndex: number) => (
      <div data-testid="box" style={{ overflowY: "auto" }}>
        <ToolList filteredTools={list} selectedIndex={selectedIndex} handleToolExecute={() => {}} setSelectedIndex={() => {}} />
      </div>
    );
    // The box exists before the list's first layout effect reads it.
    let scrollTop = 0;
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.testid === "box" ? BOX.height : 0;
    });
    vi.spyOn(HTMLElement.prototype, "scrollTop", "get").mockImplementation(() => scrollTop);
    vi.spyOn(HTMLElement.prototype, "scrollTop", "set").mockImplementation((value: number) => {
      scrollTop = Math.max(0, Math.min(value, END));
    });
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const at = (top: number, height: number) => DOMRect.fromRect({ x: 0, y: top, width: 600, height });
      if (this instanceof HTMLElement && this.dataset.testid === "box") return at(BOX.top, BOX.height);
      const index = [...(this.parentElement?.children ?? [])].indexOf(this);
      return this.getAttribute("role") === "option" ? at(BOX.top + index * ROW - scrollTop, ROW) : at(0, 0);
    });
    const { rerender } = render(view(0));
    const pointerMovesOnto = (row: Element) => {
      fireEvent.mouseMove(row, { screenX: 10, screenY: 10 });
      fireEvent.mouseMove(row, { screenX: 12, screenY: 14 });
    };
    const seen: number[] = [];
    for (const step of steps) {
      if ("refill" in step) {
        list = tools(`r${seen.length}`);
        rerender(view(step.refill));
      } else {
        if (step.by === "pointer") pointerMovesOnto(screen.getAllByRole("option")[step.select]!);
        rerender(view(step.select));
      }
      seen.push(scrollTop);
    }
    expect(seen).toEqual(scrolls);
  });
});
