// Collects every "e" event so the test can read them back in order.
window.got = [];
window.moduleLoaded = true;
if (window.murroBridge) {
  window.murroBridge.listen('e', (ev) => { window.got.push(ev.payload); });
}
window.styles = [];
if (window.murroBridge) {
  window.murroBridge.listen('indicator-style', (ev) => { window.styles.push(ev.payload); });
}
