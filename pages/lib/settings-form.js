// The older settings page's six controls against the settings object it loaded.
const SWITCHES = new Set(['auto_accept', 'show_tone', 'launch_at_login']);

// Control values for a loaded settings object: a switch is on when its value is
// present and not false, zero or empty; a key the object lacks leaves its box empty.
export function controlValues(settings, ids) {
  const out = {};
  for (const id of ids) {
    const v = settings[id];
    if (SWITCHES.has(id)) out[id] = v !== undefined && v !== null && v !== false && v !== 0 && v !== '';
    else out[id] = v === undefined || v === null ? '' : String(v);
  }
  return out;
}

// The loaded object with the controls' values put in (switches as flags, the rest as
// text); every other key goes back unchanged.
export function applyControls(settings, values) {
  const out = { ...settings };
  for (const [id, v] of Object.entries(values)) out[id] = SWITCHES.has(id) ? !!v : String(v);
  return out;
}
