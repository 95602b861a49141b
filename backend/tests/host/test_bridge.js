// The test host's page bridge: defines window.webkit.messageHandlers.velkin on top of a
// WebSocket to the host, so the front end runs its one code path in a plain browser.
// Loaded as the page's first script. The window label is the page's `window` query
// parameter, else its location hash, else "main"; the token is the page's `token`.
(() => {
  "use strict";

  const page = new URL(window.location.href);
  const hash = page.hash.length > 1 ? decodeURIComponent(page.hash.slice(1)) : "";
  const label = page.searchParams.get("window") ?? (hash !== "" ? hash : "main");
  const token = page.searchParams.get("token") ?? "";
  const socket = new WebSocket(
    `ws://${window.location.host}/bridge?token=${encodeURIComponent(token)}&window=${encodeURIComponent(label)}`,
  );

  const pending = new Map(); // request id -> resolve
  const unsent = []; // frames posted before the socket opened
  let nextId = 1;
  let closed = null; // the text every later message resolves with

  socket.addEventListener("open", () => {
    for (const frame of unsent.splice(0)) socket.send(frame);
  });

  socket.addEventListener("message", (event) => {
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      console.error("[test bridge] Unreadable frame from the host");
      return;
    }
    if (frame.kind === "reply") {
      const resolve = pending.get(frame.id);
      if (resolve === undefined) return;
      pending.delete(frame.id);
      resolve(frame.reply);
    } else if (frame.kind === "event") {
      // Looked up at each event: the front end installs it after this script ran.
      const host = window.__velkin__;
      if (host !== undefined && typeof host.dispatch === "function") host.dispatch(frame.event, frame.payload);
    }
  });

  socket.addEventListener("close", () => {
    closed = "The test host's bridge is closed";
    unsent.length = 0;
    for (const resolve of pending.values()) resolve({ ok: false, error: closed });
    pending.clear();
  });

  window.webkit ??= {};
  window.webkit.messageHandlers ??= {};
  window.webkit.messageHandlers.velkin = {
    postMessage(message) {
      return new Promise((resolve) => {
        if (closed !== null) {
          resolve({ ok: false, error: closed });
          return;
        }
        const id = nextId++;
        const frame = JSON.stringify({ id, message });
        pending.set(id, resolve);
        if (socket.readyState === WebSocket.OPEN) socket.send(frame);
        else unsent.push(frame);
      });
    },
  };
})();
