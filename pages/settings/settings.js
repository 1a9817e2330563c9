// The older settings page: one list of rows and an account button. No window of the
// program loads it; it is kept working for anyone who opens it.
import { invoke, hasBridge } from '../lib/host.js';
import { controlValues, applyControls } from '../lib/settings-form.js';

const $ = (id) => document.getElementById(id);
const CONTROLS = ['hotkey', 'engine', 'language', 'auto_accept', 'show_tone', 'launch_at_login'];
let loaded = null;

function read() {
  const out = {};
  for (const id of CONTROLS) {
    const el = $(id);
    out[id] = el.type === 'checkbox' ? el.checked : el.value;
  }
  return out;
}

function write(values) {
  for (const id of CONTROLS) {
    const el = $(id);
    if (el.type === 'checkbox') el.checked = values[id];
    else el.value = values[id];
  }
}

async function refreshAccount() {
  let signed = false;
  try {
    signed = (await invoke('signed_in')) === true;
  } catch {
    signed = false;
  }
  const btn = $('acct');
  btn.textContent = signed ? 'Sign out' : 'Sign in';
  btn.className = signed ? 'btn ghost' : 'btn green';
  $('acct-desc').textContent = signed ? 'Signed in — tidy & tone enabled' : 'Sign in to enable tidy & tone';
}

async function onAccount() {
  let signed = false;
  try {
    signed = (await invoke('signed_in')) === true;
  } catch {
    signed = false;
  }
  $('acct').textContent = signed ? '…' : 'Opening browser…';
  let failed = false;
  try {
    await invoke(signed ? 'sign_out' : 'sign_in');
  } catch {
    failed = true;
  }
  await refreshAccount();
  if (failed) $('acct-desc').textContent = 'Sign-in failed — try again';
}

async function init() {
  if (!hasBridge()) return;
  try {
    loaded = await invoke('get_settings');
  } catch {
    loaded = null;
  }
  if (loaded && typeof loaded === 'object') write(controlValues(loaded, CONTROLS));
  for (const id of CONTROLS) {
    $(id).addEventListener('change', () => {
      if (!loaded || typeof loaded !== 'object') return;
      invoke('set_settings', { settings: applyControls(loaded, read()) }).catch(() => {});
    });
  }
  $('acct').addEventListener('click', onAccount);
  refreshAccount();
}

init();
