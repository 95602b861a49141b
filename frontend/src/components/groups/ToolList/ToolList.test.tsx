import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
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
});
