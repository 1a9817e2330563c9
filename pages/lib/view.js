// Which of the four overlay views the current state calls for. The gates come in a
// fixed order: sign-in, then the microphone, then the speech model.
export function chooseView({ signed, micOk, modelInstalled, downloadRunning }) {
  if (!signed) return 'signin';
  if (!micOk) return 'mic';
  if (!modelInstalled || downloadRunning) return 'model';
  return 'home';
}

export const VIEW_IDS = { signin: 'signin', mic: 'micgate', model: 'modelgate', home: 'home' };

// Numbers with a unit inside right-to-left text keep their left-to-right order
// ("1.5 GB", not "GB 1.5") when wrapped in a left-to-right isolate.
export function ltr(text) {
  return `\u2066${text}\u2069`;
}

// "12.3 GB" style size of a pending download given in megabytes.
export function gigabytes(pendingMb) {
  return (Number(pendingMb) / 1024).toFixed(1);
}

export function sizeText(pendingMb) {
  return ltr(`${gigabytes(pendingMb)} GB`);
}

// The model gate's button text for a `model_status_multi` reply.
export function gateButtonText(t, status) {
  const mb = Number(status?.pendingMb) || 0;
  return mb > 0 ? `${t('dl_get')} · ${sizeText(mb)}` : t('mg_ready');
}

// The balance of a `credits` reply as shown in the account row, or null for nothing.
export function creditsValue(reply) {
  let v = reply;
  if (reply !== null && typeof reply === 'object') {
    v = reply.credits ?? reply.creditsRemaining;
  }
  if (typeof v === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(v)) v = Number(v);
  if (typeof v !== 'number' || !Number.isFinite(v)) return null;
  return (Math.round(v * 10) / 10).toFixed(1);
}

// "dictation" event states that mean a dictation is running.
const RUNNING = new Set(['starting', 'listening', 'tidying', 'translating', 'tidied']);
export function isRunningState(state) {
  return RUNNING.has(state);
}

// The error bar's text and whether it offers the support link, for an "error" event.
// A "mic" error opens the microphone dialog instead and gives null.
export function errorBarFor(code) {
  if (code === 'mic') return null;
  if (code === 'model') return { key: 'err_model', support: false };
  if (code === 'session') return { key: 'err_stopped', support: true };
  return { key: 'err_generic', support: true };
}
