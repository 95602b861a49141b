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

  it("selects a row under the pointer, runs the clicked one and numbers ten rows", () => {
    const run = vi.fn();
    const select = vi.fn();
    const tools = Array.from({ length: 10 }, (_, i) => entry({ name: `t${i}`, description: i === 0 ? "" : `d${i}` }));
    render(<ToolList filteredTools={tools} selectedIndex={0} handleToolExecute={run} setSelectedIndex={select} />);
    const rows = screen.getAllByRole("option");
    fireEvent.mouseEnter(rows[3]!);
    fireEvent.click(rows[5]!);
    expect([select.mock.calls, run.mock.calls[0]?.[0]?.name]).toEqual([[[3]], "t5"]);
    expect(rows[9]?.textContent?.endsWith("Ctrl+10")).toBe(true);
    expect(screen.getByText("No description available").className).toContain("italic");
  });
});
