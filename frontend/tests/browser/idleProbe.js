// Loaded before the page's own scripts: keeps account of what can keep a page busy while
// nothing happens (timers, intervals, animation frames), so that a test can ask what the page
// did over a stretch of time and what still runs at its end. A page at rest answers
// { started: 0, pending: [], frames: 0, animations: [], spinners: [] }.
(() => {
  const native = {
    setTimeout: window.setTimeout.bind(window),
    clearTimeout: window.clearTimeout.bind(window),
    setInterval: window.setInterval.bind(window),
    clearInterval: window.clearInterval.bind(window),
    requestAnimationFrame: window.requestAnimationFrame.bind(window),
  };
  // Timers that have neither fired nor been cleared, with what started them; intervals until cleared.
  const pending = new Map();
  const counts = { started: 0, frames: 0 };

  const origin = (kind, ms) => `${kind} ${Number(ms) || 0} ms: ${new Error().stack?.split("\n")[3]?.trim() ?? "?"}`;

  window.setTimeout = (handler, ms, ...args) => {
    counts.started++;
    const run =
      typeof handler === "function"
        ? (...given) => {
            pending.delete(id);
            handler(...given);
          }
        : handler;
    const id = native.setTimeout(run, ms, ...args);
    pending.set(id, origin("timeout", ms));
    return id;
  };
  window.setInterval = (handler, ms, ...args) => {
    counts.started++;
    const id = native.setInterval(handler, ms, ...args);
    pending.set(id, origin("interval", ms));
    return id;
  };
  // Either clears either kind: they share one pool of ids.
  window.clearTimeout = (id) => {
    pending.delete(id);
    native.clearTimeout(id);
  };
  window.clearInterval = (id) => {
    pending.delete(id);
    native.clearInterval(id);
  };
  window.requestAnimationFrame = (callback) => {
    counts.frames++;
    return native.requestAnimationFrame(callback);
  };

  const describe = (animation) => {
    const target = animation.effect?.target;
    const name = animation.animationName ?? animation.transitionProperty ?? animation.id;
    return `${animation.constructor.name} ${name} on ${target?.tagName ?? "?"}.${target?.className ?? ""}`;
  };

  window.__velkinIdle = {
    /** What the page started over the next `ms` milliseconds, and what still runs at their end. */
    async watch(ms) {
      const before = { ...counts };
      await new Promise((resolve) => native.setTimeout(resolve, ms));
      return {
        started: counts.started - before.started,
        pending: [...pending.values()],
        frames: counts.frames - before.frames,
        animations: document
          .getAnimations()
          .filter((animation) => animation.playState === "running")
          .map(describe),
        // daisyUI's spinners turn through an SVG animation that getAnimations() does not list.
        spinners: [...document.querySelectorAll(".loading, [class*='animate-']")]
          .filter((element) => element.getClientRects().length > 0)
          .map((element) => `${element.tagName}.${element.className}`),
      };
    },
  };
})();
