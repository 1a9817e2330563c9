// The page's only way to the program: the bridge the shell injects as
// window.murroBridge. Every helper here works, and throws nothing, when the bridge is
// missing: calls reject, listening and window operations do nothing.

function bridge() {
  return typeof window !== 'undefined' ? window.murroBridge : undefined;
}

export function hasBridge() {
  return !!bridge();
}

export function invoke(cmd, args) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error('no bridge'));
  try {
    return Promise.resolve(args === undefined ? b.invoke(cmd) : b.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Calls a command whose reply and failure the page ignores.
export function fire(cmd, args) {
  invoke(cmd, args).catch(() => {});
}

// Handlers receive the payload whether the bridge hands over the bare payload or an
// event object carrying it.
function payloadOf(e) {
  if (e !== null && typeof e === 'object' && 'payload' in e) return e.payload;
  return e;
}

export function listen(event, handler) {
  const b = bridge();
  if (!b || typeof b.listen !== 'function') return;
  try {
    Promise.resolve(b.listen(event, (e) => handler(payloadOf(e)))).catch(() => {});
  } catch {
    // Events are an extra; the page works without them.
  }
}

export function onFocusChanged(handler) {
  const w = bridge()?.currentWindow;
  if (!w || typeof w.onFocusChanged !== 'function') return;
  try {
    Promise.resolve(
      w.onFocusChanged((e) => {
        const v = payloadOf(e);
        handler(typeof v === 'object' && v !== null ? !!v.focused : !!v);
      }),
    ).catch(() => {});
  } catch {
    // No focus events: the view choice still runs at load.
  }
}

export async function currentMonitor() {
  const b = bridge();
  if (!b || typeof b.currentMonitor !== 'function') return null;
  try {
    return (await b.currentMonitor()) ?? null;
  } catch {
    return null;
  }
}

export async function setWindowSize(width, height) {
  const b = bridge();
  const w = b?.currentWindow;
  if (!w || typeof w.setSize !== 'function' || typeof b.LogicalSize !== 'function') return;
  try {
    await w.setSize(new b.LogicalSize(width, height));
  } catch {
    // The shell refuses or the window is gone: nothing to do.
  }
}

export async function centerWindow() {
  const w = bridge()?.currentWindow;
  if (!w || typeof w.center !== 'function') return;
  try {
    await w.center();
  } catch {
    // Same as above.
  }
}

export function storageGet(key) {
  try {
    return { ok: true, value: window.localStorage.getItem(key) };
  } catch {
    return { ok: false, value: null };
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A storage that cannot be written only means the offer may come again.
  }
}
