import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import "../../../i18n";
import { statusLogger } from "../../../services/status";
import { StatusBar, type StatusBarProps } from "./StatusBar";

const base: StatusBarProps = {
  inputValue: "",
  currentQuery: "",
  isShowingResults: false,
  mcpInitialized: true,
  isLoadingTools: false,
  mcpConnectionStatus: "connected",
  availableTools: [],
  getMCPStatus: () => {},
};

const hints = () => [...screen.getByTestId("shortcut-hints").children].map((hint) => hint.textContent);

describe("StatusBar", () => {
  it.each([
    { case: "a typed request", props: { inputValue: "find" }, shown: ["Re-GenCtrl+↵", "FocusCtrl+L", "SettingsCtrl+,", "HelpCtrl+/"] },
    { case: "results shown", props: { currentQuery: "find", isShowingResults: true }, shown: ["BackCtrl+ESC", "FocusCtrl+L", "SettingsCtrl+,", "HelpCtrl+/"] },
    { case: "blanks only", props: { inputValue: "   " }, shown: ["FocusCtrl+L", "SettingsCtrl+,", "HelpCtrl+/"] },
  ])("hints with $case", ({ props, shown }) => {
    render(<StatusBar {...base} {...props} />);
    expect(hints()).toEqual(shown);
  });

  it.each([
    { status: "connected", dot: "bg-success" },
    { status: "error", dot: "bg-error" },
    { status: "disconnected", dot: "bg-neutral" },
  ] as const)("draws the $status dot", ({ status, dot }) => {
    render(<StatusBar {...base} mcpConnectionStatus={status} />);
    expect(screen.getByTestId("tool-count").querySelector(`[data-status="${status}"]`)?.className).toContain(dot);
  });

  it("refreshes on a click only once tools have loaded and MCP is up", () => {
    const refresh = vi.fn();
    const { rerender } = render(<StatusBar {...base} isLoadingTools getMCPStatus={refresh} />);
    expect(screen.getByTestId("tool-count").textContent).toBe("Loading...");
    fireEvent.click(screen.getByTestId("tool-count"));
    rerender(<StatusBar {...base} mcpInitialized={false} getMCPStatus={refresh} />);
    expect(screen.getByTestId("tool-count").textContent).toBe("0 tools");
    fireEvent.click(screen.getByTestId("tool-count"));
    expect(refresh).not.toHaveBeenCalled();
    rerender(<StatusBar {...base} getMCPStatus={refresh} />);
    fireEvent.click(screen.getByTestId("tool-count"));
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    { case: "a long model name", message: "Switched to Some Remarkably Long Model Name For A Narrow Window 128k Preview model." },
    { case: "a long model name in Chinese", message: "已切换到一个名字非常非常长而且在状态栏里放不下的中文模型名称模型。" },
    { case: "no message", message: null },
  ])("gives the status text its whole text as a tooltip: $case", ({ message }) => {
    render(<StatusBar {...base} />);
    if (message !== null) act(() => statusLogger.info(message));
    expect(screen.getByTestId("status-text").title).toBe(message ?? "Velkin - Launch with Intelligence");
    act(() => statusLogger.clear());
  });

  it("shows the tagline without a message and a loading message in the primary colour with a spinner", () => {
    render(<StatusBar {...base} />);
    expect(screen.getByTestId("status-text").textContent).toBe("Velkin - Launch with Intelligence");
    act(() => statusLogger.loading("Executing tool..."));
    expect(screen.getByTestId("status-text").className).toContain("text-primary");
    expect(screen.getByTestId("status-text").nextElementSibling?.className).toContain("loading-spinner");
    act(() => statusLogger.clear());
  });
});
