// murro page bridge: the one global through which pages reach the program.
//
// The shell injects this file at document start into murro://localhost/ pages only,
// preceded by `window.__murroWindowLabel = "<label>";`. It needs from the native side:
//   window.webkit.messageHandlers.murro.postMessage(message) -> Promise
//     message: {kind: "invoke", cmd, args} for program commands,
//              {kind: "shell", op, args}   for the shell's own operations;
//     the promise resolves with the reply value as JSON text, or rejects with the
//     error text.
//   window.__murroBridgeEvent(name, payloadJsonText), defined here and called by the
//     shell for every event, in emission order, with the payload as JSON text.
//
// API (window.murroBridge, frozen):
//   invoke(cmd, args)        Promise: the reply value (null when none), or rejects with
//                            the error text (a string)
//   listen(event, handler)   Promise<unlisten>; handler({event, id, payload})
//   currentWindow            {label, setSize(new LogicalSize(w, h)), center(),
//                             startDragging(), toggleMaximize(), onFocusChanged(cb)}
//                            onFocusChanged(cb): Promise<unlisten>, cb({event, id, payload: bool})
//   currentMonitor()         Promise<{name, position: {x, y}, size: {width, height},
//                             scaleFactor} | null>, physical pixels
//   LogicalSize              class (width, height)
// Drag region: a primary-button press on an element carrying the attribute
// data-murro-drag-region starts a window move; a double click toggles maximize.
(function () {
  'use strict';
  if (window.murroBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.murro;
  if (!channel || typeof channel.postMessage !== 'function') return;

  const label = typeof window.__murroWindowLabel === 'string' ? window.__murroWindowLabel : 'overlay';
  try { delete window.__murroWindowLabel; } catch (_) { /* not configurable: keep it */ }

  const FOCUS_EVENT = 'murro://focus-changed';

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function post(message) {
    let pending;
    try {
      pending = channel.postMessage(message);
    } catch (err) {
      return Promise.reject(errorText(err));
    }
    return Promise.resolve(pending).then(
      (text) => {
        // A reply dropped by the native side resolves with nothing: that is a failure.
        if (typeof text !== 'string') throw 'no answer from murro';
        return JSON.parse(text);
      },
      (err) => { throw errorText(err); });
  }

  function plainArgs(args) {
    if (args === undefined || args === null) return {};
    // Structured data only: functions and class instances do not cross the bridge.
    return JSON.parse(JSON.stringify(args));
  }

  function invoke(cmd, args) {
    let data;
    try { data = plainArgs(args); } catch (err) { return Promise.reject(errorText(err)); }
    return post({ kind: 'invoke', cmd: String(cmd), args: data });
  }

  function shellOp(op, args) {
    return post({ kind: 'shell', op: op, args: args || {} });
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  function addListener(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const set = listeners.get(name);
      if (set) {
        set.delete(id);
        if (set.size === 0) listeners.delete(name);
      }
    };
    return Promise.resolve(unlisten);
  }

  function deliver(name, payloadText) {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (_) { payload = null; }
    const set = listeners.get(String(name));
    if (!set) return;
    for (const [id, handler] of Array.from(set)) {
      try {
        handler(Object.freeze({ event: String(name), id: id, payload: payload }));
      } catch (err) {
        console.error('murro: event handler failed', err);
      }
    }
  }

  Object.defineProperty(window, '__murroBridgeEvent', {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical';
      this.width = width;
      this.height = height;
    }
  }

  const currentWindow = Object.freeze({
    label: label,
    setSize(size) {
      if (!size) return Promise.reject('setSize needs a size');
      return shellOp('window.set_size', { width: Number(size.width), height: Number(size.height) });
    },
    center() { return shellOp('window.center'); },
    startDragging() { return shellOp('window.start_dragging'); },
    toggleMaximize() { return shellOp('window.toggle_maximize'); },
    onFocusChanged(cb) { return addListener(FOCUS_EVENT, cb); },
  });

  const bridge = Object.freeze({
    invoke: invoke,
    listen(event, handler) {
      if (String(event).startsWith('murro://')) return Promise.reject('reserved event name');
      return addListener(event, handler);
    },
    currentWindow: currentWindow,
    currentMonitor() { return shellOp('window.current_monitor'); },
    LogicalSize: LogicalSize,
  });

  Object.defineProperty(window, 'murroBridge', {
    value: bridge, writable: false, configurable: false, enumerable: true,
  });

  // Title bars: press to move the window, double click to maximize or restore.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!target || typeof target.hasAttribute !== 'function') return;
    if (!target.hasAttribute('data-murro-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) {
      currentWindow.toggleMaximize().catch(() => {});
    } else {
      currentWindow.startDragging().catch(() => {});
    }
  }, true);
})();
