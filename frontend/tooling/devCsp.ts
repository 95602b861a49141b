import type { Plugin } from "vite";

/**
 * The page's content-security policy is written for the built files. The development
 * server injects its style sheets as <style> elements and talks to the page over a
 * WebSocket, so under `vite` (never in a build) the policy is widened for exactly that.
 */
export function devCsp(): Plugin {
  return {
    name: "velkin-dev-csp",
    apply: "serve",
    transformIndexHtml(html) {
      return html
        .replace("style-src 'self'", "style-src 'self' 'unsafe-inline'")
        .replace("connect-src 'self'", "connect-src 'self' ws://localhost:1420 ws://127.0.0.1:1420");
    },
  };
}
