import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.webkit;
  document.documentElement.setAttribute("data-theme", "light");
});
