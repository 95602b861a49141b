import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { FakeResizeObserver } from "./resizeObserver";

globalThis.ResizeObserver = FakeResizeObserver;

afterEach(() => {
  cleanup();
  FakeResizeObserver.live.clear();
  delete window.webkit;
  document.documentElement.setAttribute("data-theme", "light");
});
