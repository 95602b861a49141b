// Runs only when served with a script type: `pageReady` proves it.
window.received = [];
window.__velkin__ = {
  dispatch(name, payload) {
    window.received.push({ name, payload });
  },
};
// Posts one bridge message and resolves with the reply as it came.
window.post = (message) => window.webkit.messageHandlers.velkin.postMessage(message);
window.pageReady = true;
