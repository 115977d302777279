// The desktop bridge under WebView2. The page talks to the native side as it does
// under WebKitGTK: window.webkit.messageHandlers.tk.postMessage(m) returns a
// promise of the reply envelope, {ok} or {error, kind}, which the page's bridge
// alone opens. Here each message travels as {id, cmd, args} over
// chrome.webview.postMessage and the native side answers {id, ok} or
// {id, error, kind} with PostWebMessageAsJson. Only the app's own origin in the
// top frame gets the handler.
(() => {
  if (window.top !== window) return;
  if (location.origin !== 'https://ui.trelk.example') return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.__tk_webview_bridge) return;
  Object.defineProperty(window, '__tk_webview_bridge', {value: true});

  const pending = new Map();
  let next = 1;
  webview.addEventListener('message', (event) => {
    const reply = event.data;
    if (!reply || typeof reply !== 'object' || !pending.has(reply.id)) return;
    const {resolve} = pending.get(reply.id);
    pending.delete(reply.id);
    const envelope = {};
    for (const key of ['ok', 'error', 'kind']) {
      if (key in reply) envelope[key] = reply[key];
    }
    resolve(envelope);
  });

  const tk = Object.freeze({
    postMessage: (message) => new Promise((resolve, reject) => {
      const id = next++;
      const m = message && typeof message === 'object' ? message : {};
      pending.set(id, {resolve, reject});
      try {
        webview.postMessage({id, cmd: m.cmd, args: m.args === undefined ? null : m.args});
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    }),
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({messageHandlers: Object.freeze({tk})}),
    writable: false,
    configurable: false,
  });
})();
