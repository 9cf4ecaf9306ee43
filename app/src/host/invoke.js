// Placed in the page before its own scripts: the call through which the page invokes the native
// window commands, and the window drag regions.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.quorvine;
  const pending = new Map();
  // Each document numbers its calls from a random start, so an answer still on its way to an earlier
  // document (before a reload) never settles a call of this one.
  let next = Math.floor(Math.random() * 2 ** 40) * 1000 + 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      let text;
      try {
        text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
        return;
      }
      channel.postMessage(text);
    });
  }

  // Called by the native side with the JSON value of the reply or of the rejection.
  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  const api = Object.freeze({ invoke, core: Object.freeze({ invoke }) });
  Object.defineProperty(window, '__QUORVINE__', { value: api, enumerable: false });
  Object.defineProperty(window, '__quorvine_settle', { value: settle, enumerable: false });

  // A primary press on an element that is itself marked (not a child of it) moves the window;
  // a double press toggles maximised and restored.
  const DRAG = 'data-quorvine-drag-region';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute(DRAG)) return;
    e.preventDefault();
    channel.postMessage(JSON.stringify({ drag: e.detail === 2 ? 'toggle' : 'move' }));
  }, true);
})();
