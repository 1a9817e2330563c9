// The overlay page: sign-in, microphone and speech-model gates, and the home view with
// the settings, the hotkey recorder and the guided tour. Everything that comes from the
// user, the settings file or the program is put on the page as text nodes, never as
// markup: this page can call every command of the program.
import { TEXTS } from '../i18n/texts.js';
import { CLIPS } from './clips.js';
import {
  LANGUAGES,
  isKnownLanguage,
  displayName,
  direction,
  filterLanguages,
  commandRows,
  DEFAULT_COMMAND_WORD,
} from '../lib/languages.js';
import { textsFor, splitPlaceholder } from '../lib/textlookup.js';
import { chooseView, VIEW_IDS, ltr, sizeText, gateButtonText, creditsValue, isRunningState, errorBarFor } from '../lib/view.js';
import { KeyRecording, hotkeyDisplay, RECORD_TIMEOUT_MS } from '../lib/recorder.js';
import { screenLimits, targetSize, needsScroll } from '../lib/sizing.js';
import { Tour } from '../lib/tour.js';
import { Dropdown } from '../lib/dropdown.js';
import {
  invoke,
  fire,
  listen,
  onFocusChanged,
  currentMonitor,
  setWindowSize,
  centerWindow,
  storageGet,
  storageSet,
} from '../lib/host.js';

const $ = (id) => document.getElementById(id);

const state = {
  settings: null,
  t: textsFor(TEXTS, 'en'),
  defaultPrompt: '',
  downloadRunning: false,
  lastView: null,
  lastHeight: null,
  centred: false,
  credits: null,
  running: false,
  rec: null,
  recTimer: 0,
  howtoOffered: false,
  promptDirty: false,
  cmdDirty: false,
  // Counts changes the page made to its settings copy, so a view choice that was
  // waiting on the program does not put back a copy older than them.
  edits: 0,
};

// Replies arrive in any order: each kind of request only applies its newest reply.
const seq = { view: 0, credits: 0, row: 0, gate: 0 };

const t = (key) => state.t(key);

// The three drop-down lists, made when the page loads.
const lists = { signin: null, speak: null, trans: null };

// Texts the page puts on screen as it goes (button states, notes, error lines, dialogs)
// are drawn by a function of the current language, kept here, so that a change of
// interface language redraws each of them at once.
const live = new Map();

function say(el, render) {
  live.set(el, render);
  el.textContent = render();
}

// ---- texts ------------------------------------------------------------------------

// Sets an element's own leading text, keeping child elements (a label's hint).
function setOwnText(el, text) {
  if (el.children.length === 0) {
    el.textContent = text;
    return;
  }
  const first = el.firstChild;
  if (first && first.nodeType === Node.TEXT_NODE) first.nodeValue = text;
  else el.insertBefore(document.createTextNode(text), first);
}

function applyTexts(code) {
  const lang = isKnownLanguage(code) ? code : 'en';
  state.t = textsFor(TEXTS, lang);
  const root = document.documentElement;
  root.lang = lang;
  root.dir = direction(lang);
  for (const el of document.querySelectorAll('[data-t]')) setOwnText(el, t(el.dataset.t));
  for (const el of document.querySelectorAll('[data-tip]')) el.title = t(el.dataset.tip);
  if (document.activeElement !== $('langbox')) $('langbox').value = displayName(lang);
  lists.trans?.setLabel('', t('trans_none'));
  $('dl-get').textContent = t('dl_get');
  $('dl-model').textContent = t('dl_model');
  for (const [el, render] of live) el.textContent = render();
  drawHero();
  drawCommands();
  drawToggle();
  drawGuide();
  if (state.settings && state.credits !== null) drawCredits();
  runSizing();
}

// ---- saving -----------------------------------------------------------------------

async function save() {
  if (!state.settings) return false;
  state.edits++;
  try {
    await invoke('set_settings', { settings: state.settings });
    return true;
  } catch {
    return false;
  }
}

// Text typed into the two boxes is saved when the box is left; a focus gain reloads the
// settings before that can happen, so the typed text is saved first.
async function flushEdits() {
  if (!state.promptDirty && !state.cmdDirty) return;
  state.promptDirty = false;
  state.cmdDirty = false;
  await save();
}

// ---- view choice ------------------------------------------------------------------

function showView(view) {
  for (const [name, id] of Object.entries(VIEW_IDS)) $(id).hidden = name !== view;
}

async function viewChoice() {
  const my = ++seq.view;
  await flushEdits();
  const edits = state.edits;
  let settings;
  let signed;
  try {
    settings = await invoke('get_settings');
    signed = await invoke('signed_in');
  } catch {
    return;
  }
  if (my !== seq.view || !settings || typeof settings !== 'object') return;
  signed = signed === true;
  let micOk = false;
  if (signed) {
    try {
      micOk = !!(await invoke('mic_status', { force: false }))?.ok;
    } catch {
      micOk = false;
    }
  }
  let modelInstalled = true;
  if (signed && micOk) {
    try {
      modelInstalled = !!(await invoke('model_status'))?.installed;
    } catch {
      modelInstalled = true;
    }
  }
  if (my !== seq.view) return;
  // Changes made here while the program answered are newer than its reply.
  if (state.edits === edits || !state.settings) state.settings = settings;
  else settings = state.settings;

  const view = chooseView({ signed, micOk, modelInstalled, downloadRunning: state.downloadRunning });
  if (view !== state.lastView) {
    state.lastHeight = null;
    state.centred = false;
    // One line per change of view; the shell can echo page console lines for diagnosis.
    console.info(`overlay: view ${view}`);
  }
  state.lastView = view;
  if (view !== 'home') tour.stop();
  showView(view);
  lists.signin.value = isKnownLanguage(settings.ui_language) ? settings.ui_language : 'en';
  if (view === 'mic') {
    say($('mic-btn'), () => t('mic_btn'));
    $('mic-note').hidden = true;
  }
  if (view === 'model' && !state.downloadRunning) {
    if (tickedLanguages().length === 0) {
      const code = settings.speak_language || 'en';
      const box = $('mg-langs').querySelector(`input[value="${CSS.escape(code)}"]`);
      if (box) box.checked = true;
    }
    updateGateButton();
    $('mg-btn').hidden = false;
    $('mg-bar').hidden = true;
  }
  if (view === 'home') fillHome();
  applyTexts(settings.ui_language || 'en');
  if (view === 'home') {
    refreshCredits();
    refreshDownloadRow();
    offerTourHint();
    invoke('app_version')
      .then((v) => {
        if (typeof v === 'string') $('version').textContent = `v${v}`;
      })
      .catch(() => {});
    offerHowto();
    invoke('dictation_running')
      .then((r) => setRunning(r === true))
      .catch(() => {});
  }
}

// Leaves a box alone while the user is typing in it.
function setValue(el, value, dirty) {
  if (dirty && document.activeElement === el) return;
  if (el.value !== value) el.value = value;
}

function fillHome() {
  const s = state.settings;
  if (!state.rec) showStoredHotkey();
  $('tidy').checked = !!s.auto_tidy;
  setValue($('prompt'), s.tidy_prompt || state.defaultPrompt, state.promptDirty);
  $('row-prompt').hidden = !s.auto_tidy;
  setValue($('cmdword'), s.command_word || DEFAULT_COMMAND_WORD, state.cmdDirty);
  lists.speak.value = s.speak_language || 'en';
  lists.trans.value = s.translate_to || '';
}

// The recorder button at rest: the stored hotkey as the program runs it, whole in the
// tooltip when the button is too narrow for it.
function showStoredHotkey() {
  const btn = $('rec');
  say(btn, () => hotkeyDisplay(state.settings?.hotkey, t('hk_dctrl')));
  btn.title = btn.textContent;
}

// ---- home: hero, toggle, credits, commands -----------------------------------------

function drawHero() {
  const [before, after] = splitPlaceholder(t('hero'));
  const el = $('hero-text');
  el.textContent = '';
  el.append(before);
  if (after !== null) {
    const b = document.createElement('b');
    b.textContent = hotkeyDisplay(state.settings?.hotkey, t('hk_dctrl'));
    el.append(b, after);
  }
}

function drawToggle() {
  const btn = $('toggle');
  btn.textContent = state.running ? t('stop') : t('start');
  btn.classList.toggle('running', state.running);
  $('dot').classList.toggle('live', state.running);
}

function setRunning(running) {
  state.running = running;
  drawToggle();
}

function drawCredits() {
  $('credits').textContent = state.credits === null ? '' : `${state.credits} ${t('credits')}`;
}

function refreshCredits() {
  const my = ++seq.credits;
  invoke('credits')
    .then((r) => creditsValue(r))
    .catch(() => null)
    .then((v) => {
      if (my !== seq.credits) return;
      state.credits = v;
      drawCredits();
    });
}

function drawCommands() {
  const list = $('cmdlist');
  list.textContent = '';
  for (const row of commandRows(state.settings)) {
    const li = document.createElement('li');
    const code = document.createElement('code');
    code.textContent = `${row.word} ${row.phrase}`;
    const desc = document.createElement('span');
    desc.className = 'desc';
    desc.textContent = t(row.key);
    li.append(code, desc);
    list.append(li);
  }
}

// ---- error bar and dialog ----------------------------------------------------------

function showErrorBar(key, support) {
  say($('err-text'), () => t(key) || t('err_generic'));
  $('err-support').hidden = !support;
  $('errbar').hidden = false;
  runSizing();
}

function hideErrorBar() {
  if ($('errbar').hidden) return;
  $('errbar').hidden = true;
  runSizing();
}

let dialogAction = null;
// Where the focus was before a dialog took it.
let dialogReturn = null;

// title, text and primary are text keys.
function openDialog({ symbol, title, text, primary, onPrimary }) {
  $('dlg-symbol').textContent = symbol;
  say($('dlg-title'), () => t(title));
  say($('dlg-text'), () => t(text));
  say($('dlg-primary'), () => t(primary));
  $('dlg-second').hidden = true;
  $('dlg-link').hidden = true;
  dialogAction = onPrimary;
  if (!dialogReturn) dialogReturn = document.activeElement;
  $('dlg-layer').hidden = false;
  // The card takes the keyboard: Enter answers it at once.
  $('dlg-primary').focus();
  // The key and the texts as shown (read by the end-to-end tests).
  const shown = ['dlg-title', 'dlg-text', 'dlg-primary'].map((id) => $(id).textContent);
  console.info(`overlay: dialog ${title}: ${shown.join(' | ')}`);
}

function closeDialog() {
  $('dlg-layer').hidden = true;
  dialogAction = null;
  const back = dialogReturn;
  dialogReturn = null;
  console.info('overlay: dialog closed');
  if (back && back !== document.body && typeof back.focus === 'function') back.focus();
  else $('dlg-primary').blur();
}

// The microphone dialog. It offers no link to another platform's microphone settings:
// there is nothing to open here.
function showMicCard() {
  openDialog({
    symbol: '🎙️',
    title: 'mic_h2',
    text: 'mic_p',
    primary: 'mic_btn',
    onPrimary: async (btn) => {
      say(btn, () => t('mic_checking'));
      let ok = false;
      try {
        ok = !!(await invoke('mic_status', { force: true }))?.ok;
      } catch {
        ok = false;
      }
      say(btn, () => t('mic_btn'));
      closeDialog();
      if (ok) fire('dictation_toggle');
      else showMicCard();
    },
  });
}

async function openMicDialog() {
  try {
    await invoke('mic_status', { force: true });
  } catch {
    // The card is shown either way; its button checks again.
  }
  showMicCard();
}

function offerHowto() {
  if (state.howtoOffered) return;
  state.howtoOffered = true;
  const seen = storageGet('howto_seen');
  if (seen.ok && seen.value !== null) return;
  storageSet('howto_seen', '1');
  openDialog({ symbol: '⌨️', title: 'howto_h2', text: 'howto_p', primary: 'howto_ok', onPrimary: closeDialog });
}

// ---- dictation events --------------------------------------------------------------

function onDictation(p) {
  const st = p && typeof p === 'object' ? p.state : undefined;
  if (typeof st !== 'string') return;
  if (isRunningState(st)) setRunning(true);
  else if (st === 'idle' || st === 'error') setRunning(false);
  if (st === 'listening') hideErrorBar();
  if (st === 'error') {
    const bar = errorBarFor(p.code);
    if (!bar) {
      openMicDialog();
    } else {
      showErrorBar(bar.key, bar.support);
      if (p.code === 'model' && !$('dlrow').hidden) {
        const card = $('dlrow');
        card.scrollIntoView({ behavior: 'smooth', block: 'center' });
        card.classList.remove('pulse');
        void card.offsetWidth;
        card.classList.add('pulse');
        setTimeout(() => card.classList.remove('pulse'), 3500);
      }
    }
  }
  if (st === 'idle' || st === 'tidied') refreshCredits();
}

// ---- model gate and download row ---------------------------------------------------

function tickedLanguages() {
  return [...$('mg-langs').querySelectorAll('input:checked')].map((b) => b.value);
}

function updateGateButton() {
  const langs = tickedLanguages();
  const my = ++seq.gate;
  if (langs.length === 0) {
    say($('mg-btn'), () => t('mg_pickone'));
    return;
  }
  invoke('model_status_multi', { langs })
    .then((s) => {
      if (my === seq.gate && !state.downloadRunning) say($('mg-btn'), () => gateButtonText(t, s));
    })
    .catch(() => {});
}

function setBar(bar, pct) {
  const p = Math.max(0, Math.min(100, Number(pct) || 0));
  bar.querySelector('.fill').style.width = `${p}%`;
}

async function startGateDownload() {
  if (state.downloadRunning || !state.settings) return;
  const ticked = tickedLanguages();
  const langs = ticked.length ? ticked : [state.settings.speak_language || 'en'];
  state.downloadRunning = true;
  seq.gate++;
  setBar($('mg-bar'), 0);
  $('mg-bar').hidden = false;
  say($('mg-btn'), () => `${t('dl_ing')}…`);
  state.settings.speak_language = langs[0];
  await save();
  try {
    await invoke('download_model_multi', { langs });
  } catch {
    state.downloadRunning = false;
    say($('mg-btn'), () => t('dl_fail'));
    $('mg-btn').hidden = false;
    $('mg-bar').hidden = true;
  }
}

// render: the row's text in the current language.
function showRowProgress(render, pct) {
  $('dlrow').hidden = false;
  $('dl-card').hidden = true;
  $('dl-prog').hidden = false;
  if (pct !== undefined) setBar($('dl-prog'), pct);
  say($('dl-text'), render);
}

function refreshDownloadRow() {
  const my = ++seq.row;
  invoke('model_status')
    .then((s) => {
      if (my !== seq.row) return;
      if (s?.installed || state.downloadRunning) {
        $('dlrow').hidden = !state.downloadRunning;
        return;
      }
      $('dl-size').textContent = sizeText(s?.pendingMb ?? 0);
      $('dl-card').hidden = false;
      $('dl-prog').hidden = true;
      $('dlrow').hidden = false;
      runSizing();
    })
    .catch(() => {});
}

async function startRowDownload() {
  if (state.downloadRunning) return;
  state.downloadRunning = true;
  showRowProgress(() => `${t('dl_ing')}…`, 0);
  try {
    await invoke('download_model');
  } catch {
    state.downloadRunning = false;
    showRowProgress(() => t('dl_fail'));
    refreshDownloadRow();
  }
}

function onModelProgress(p) {
  if (!p || typeof p !== 'object') return;
  const pct = Number(p.pct) || 0;
  const failed = typeof p.error === 'string';
  if (state.lastView === 'model') {
    if (failed) {
      state.downloadRunning = false;
      say($('mg-btn'), () => t('dl_fail'));
      $('mg-btn').hidden = false;
      $('mg-bar').hidden = true;
    } else if (p.done) {
      state.downloadRunning = false;
      setTimeout(() => {
        $('dlrow').hidden = true;
      }, 800);
      viewChoice();
    } else {
      setBar($('mg-bar'), pct);
      $('mg-bar').hidden = false;
      say($('mg-btn'), () => `${t('dl_ing')} ${ltr(`${pct}%`)}`);
    }
  } else if (state.lastView === 'home') {
    if (failed) {
      state.downloadRunning = false;
      showRowProgress(() => t('dl_fail'));
      refreshDownloadRow();
    } else if (p.done) {
      state.downloadRunning = false;
      showRowProgress(() => `${t('dl_ing')} ${ltr('100%')}`, 100);
      setTimeout(() => {
        $('dlrow').hidden = true;
        runSizing();
      }, 800);
    } else {
      showRowProgress(() => `${t('dl_ing')} ${ltr(`${pct}%`)}`, pct);
    }
  }
}

// ---- hotkey recorder ---------------------------------------------------------------

function startRecording() {
  state.rec = new KeyRecording();
  const btn = $('rec');
  btn.classList.add('capturing');
  say(btn, () => t('press'));
  btn.title = '';
  state.recTimer = setTimeout(cancelRecording, RECORD_TIMEOUT_MS);
  fire('set_capturing', { on: true });
}

// render: what the button shows afterwards, in the current language.
function endRecording(render) {
  state.rec = null;
  clearTimeout(state.recTimer);
  state.recTimer = 0;
  const btn = $('rec');
  say(btn, render);
  btn.title = btn.textContent;
  btn.classList.remove('capturing');
  fire('set_capturing', { on: false });
}

function cancelRecording() {
  if (!state.rec) return;
  endRecording(() => hotkeyDisplay(state.settings?.hotkey, t('hk_dctrl')));
}

async function submitHotkey(rec, text) {
  rec.submitting = true;
  let ok = false;
  try {
    await invoke('set_hotkey', { hotkey: text });
    ok = true;
  } catch {
    ok = false;
  }
  if (ok && state.settings) {
    state.settings.hotkey = text;
    state.edits++;
    drawHero();
  }
  if (state.rec === rec) endRecording(ok ? () => text : () => t('hk_bad'));
  else if (ok && !state.rec) showStoredHotkey();
}

function onKeyDown(e) {
  const rec = state.rec;
  if (!rec) {
    // Escape in an open list only closes the list.
    if (e.key === 'Escape' && tour.running && !e.target?.closest?.('.dropdown.open')) tour.stop();
    return;
  }
  e.preventDefault();
  e.stopImmediatePropagation();
  if (rec.submitting) return;
  if (e.key === 'Escape' || e.code === 'Escape') {
    cancelRecording();
    return;
  }
  rec.press(e.code || e.key);
  const label = rec.label();
  say($('rec'), () => label ?? t('press'));
}

function onKeyUp(e) {
  const rec = state.rec;
  if (!rec) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (rec.submitting) return;
  const text = rec.release(e.code || e.key);
  if (text) submitHotkey(rec, text);
}

async function resetHotkey() {
  try {
    await invoke('set_hotkey', { hotkey: 'DoubleCtrl' });
  } catch {
    return;
  }
  if (!state.settings) return;
  state.settings.hotkey = 'DoubleCtrl';
  state.edits++;
  if (!state.rec) showStoredHotkey();
  drawHero();
}

// ---- interface language ------------------------------------------------------------

async function changeInterfaceLanguage(code) {
  if (!state.settings || !isKnownLanguage(code)) return;
  state.settings.ui_language = code;
  state.settings.speak_language = code;
  if (!(await save())) return;
  applyTexts(code);
  lists.signin.value = code;
  lists.speak.value = code;
  state.downloadRunning = false;
  refreshDownloadRow();
  drawCommands();
}

let pickerCloseTimer = 0;

function pickerShow(items) {
  const list = $('langlist');
  list.textContent = '';
  if (items.length === 0) {
    const li = document.createElement('li');
    li.className = 'nomatch';
    li.textContent = 'No match';
    list.append(li);
  }
  for (const [code, name] of items) {
    const li = document.createElement('li');
    li.dataset.code = code;
    li.setAttribute('role', 'option');
    li.textContent = name;
    list.append(li);
  }
  list.hidden = false;
}

function pickerChoose(code) {
  $('langlist').hidden = true;
  $('langbox').blur();
  changeInterfaceLanguage(code);
}

function wirePicker() {
  const box = $('langbox');
  const list = $('langlist');
  box.addEventListener('focus', () => {
    clearTimeout(pickerCloseTimer);
    box.value = '';
    pickerShow(LANGUAGES);
  });
  box.addEventListener('input', () => pickerShow(filterLanguages(box.value)));
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      const first = filterLanguages(box.value)[0];
      if (first) pickerChoose(first[0]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      box.blur();
    }
  });
  box.addEventListener('blur', () => {
    clearTimeout(pickerCloseTimer);
    pickerCloseTimer = setTimeout(() => {
      list.hidden = true;
      box.value = displayName(isKnownLanguage(state.settings?.ui_language) ? state.settings.ui_language : 'en');
    }, 150);
  });
  // A press on a language chooses it before the box loses the focus.
  list.addEventListener('mousedown', (e) => {
    e.preventDefault();
    const li = e.target.closest('li[data-code]');
    if (li) pickerChoose(li.dataset.code);
  });
}

// ---- sizing ------------------------------------------------------------------------

let sizing = Promise.resolve();

function runSizing() {
  sizing = sizing.then(sizeOnce, sizeOnce);
  return sizing;
}

// The column's natural height: the column itself stretches to fill a taller window.
function columnHeight() {
  const col = $('col');
  const style = getComputedStyle(col);
  let h = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
  for (const child of col.children) h += child.getBoundingClientRect().height;
  return h;
}

async function sizeOnce() {
  const h = columnHeight();
  if (Math.ceil(h) < 80) return;
  document.documentElement.style.overflowY = needsScroll(h, window.innerHeight) ? 'auto' : 'hidden';
  const limits = screenLimits(await currentMonitor(), window.screen);
  const target = targetSize(h, limits);
  if (!target || target.height === state.lastHeight) return;
  state.lastHeight = target.height;
  await setWindowSize(target.width, target.height);
  if (!state.centred) {
    state.centred = true;
    await centerWindow();
  }
}

function startSizing() {
  setInterval(runSizing, 1000);
  if (typeof ResizeObserver === 'function') {
    let timer = 0;
    // The views, not the column: the column never gets shorter than the window.
    new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(runSizing, 40);
    }).observe($('views'));
  }
}

// ---- tour --------------------------------------------------------------------------

const TOUR_TARGETS = {
  tr_hotkey: 'rec',
  tr_speak: 'speak',
  tr_trans: 'trans',
  tr_tidy: 'tidy',
  tr_prompt: 'prompt',
  tr_ind: 'indicator',
  tr_cmd: 'cmdword',
  tr_cmds: 'cmdlist',
};

const tour = new Tour({
  rowFor(step) {
    const el = $(TOUR_TARGETS[step]);
    if (!el) return null;
    const row = el.closest('.row') || el;
    return row.getClientRects().length > 0 ? row : null;
  },
  highlight(row) {
    row.classList.add('tour-hl');
    row.scrollIntoView({ behavior: 'smooth', block: 'center' });
  },
  clearHighlights() {
    for (const el of document.querySelectorAll('.tour-hl')) el.classList.remove('tour-hl');
  },
  hasClip: (lang, step) => !!(Object.prototype.hasOwnProperty.call(CLIPS, lang) && CLIPS[lang][step]),
  playClip: (lang, step) => invoke('play_tour_clip', { lang, step }),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  onChange: () => drawGuide(),
});

function drawGuide() {
  $('guide').textContent = tour.running ? t('guide_stop') : t('guide');
}

function offerTourHint() {
  const hinted = storageGet('tour_hinted');
  if (!hinted.ok || hinted.value !== null) return;
  const btn = $('guide');
  btn.classList.add('hint');
  storageSet('tour_hinted', '1');
  setTimeout(() => btn.classList.remove('hint'), 10000);
}

// ---- wiring ------------------------------------------------------------------------

function fillLists() {
  lists.signin = new Dropdown($('signin-lang'), { onChange: (code) => changeInterfaceLanguage(code) });
  lists.speak = new Dropdown($('speak'), { onChange: onSpeakChange });
  lists.trans = new Dropdown($('trans'), { onChange: onTransChange });
  lists.signin.setOptions(LANGUAGES);
  lists.signin.value = 'en';
  lists.speak.setOptions(LANGUAGES);
  lists.speak.value = 'en';
  lists.trans.setOptions([['', t('trans_none')], ...LANGUAGES]);
  lists.trans.value = '';
  for (const [code, name] of LANGUAGES) {
    const label = document.createElement('label');
    label.className = 'tick';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = code;
    const span = document.createElement('span');
    span.textContent = name;
    label.append(box, span);
    $('mg-langs').append(label);
  }
}

function wire() {
  const titlebar = $('titlebar');
  for (const id of ['picker', 'btn-min', 'btn-close']) {
    $(id).addEventListener('mousedown', (e) => e.stopPropagation());
  }
  $('btn-min').addEventListener('click', () => fire('minimize_overlay'));
  $('btn-close').addEventListener('click', () => fire('hide_overlay'));
  wirePicker();

  say($('signin-btn'), () => t('signin_btn'));
  say($('mic-btn'), () => t('mic_btn'));
  say($('mg-btn'), () => t('dl_get'));
  $('signin-btn').addEventListener('click', async () => {
    const btn = $('signin-btn');
    $('signin-err').hidden = true;
    say(btn, () => '…');
    try {
      await invoke('sign_in');
    } catch {
      say(btn, () => t('signin_btn'));
      say($('signin-err'), () => t('err_signin'));
      $('signin-err').hidden = false;
      return;
    }
    say(btn, () => t('signin_btn'));
    viewChoice();
  });

  $('mic-btn').addEventListener('click', async () => {
    const btn = $('mic-btn');
    say(btn, () => t('mic_checking'));
    let ok = false;
    try {
      ok = !!(await invoke('mic_status', { force: true }))?.ok;
    } catch {
      ok = false;
    }
    say(btn, () => t('mic_btn'));
    if (ok) {
      viewChoice();
    } else {
      say($('mic-note'), () => t('mic_still'));
      $('mic-note').hidden = false;
      runSizing();
    }
  });

  $('mg-langs').addEventListener('change', () => {
    if (!state.downloadRunning) updateGateButton();
  });
  $('mg-btn').addEventListener('click', startGateDownload);
  $('dl-card').addEventListener('click', startRowDownload);

  $('toggle').addEventListener('click', () => fire('dictation_toggle'));
  $('add-credits').addEventListener('click', () => fire('open_wallet'));
  $('guide').addEventListener('click', () => {
    $('guide').classList.remove('hint');
    storageSet('tour_hinted', '1');
    if (tour.running) tour.stop();
    else tour.start(state.settings?.ui_language || 'en');
  });
  $('err-close').addEventListener('click', hideErrorBar);
  $('err-support').addEventListener('click', () => fire('open_support'));
  $('brandlink').addEventListener('click', () => fire('open_home'));
  $('support-link').addEventListener('click', () => fire('open_support'));
  $('dlg-primary').addEventListener('click', (e) => dialogAction?.(e.currentTarget));

  $('rec').addEventListener('click', () => {
    if (!state.rec) startRecording();
  });
  $('hk-reset').addEventListener('click', resetHotkey);
  // Any press outside the title bar ends a recording; the click that follows on the
  // recorder button then starts a new one.
  document.addEventListener(
    'mousedown',
    (e) => {
      if (state.rec && !titlebar.contains(e.target)) cancelRecording();
    },
    true,
  );
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('keyup', onKeyUp, true);
  window.addEventListener('blur', cancelRecording);

  $('tidy').addEventListener('change', (e) => {
    if (!state.settings) return;
    state.settings.auto_tidy = e.target.checked;
    save();
    $('row-prompt').hidden = !e.target.checked;
    runSizing();
  });
  $('prompt').addEventListener('input', (e) => {
    if (!state.settings) return;
    state.settings.tidy_prompt = e.target.value;
    state.promptDirty = true;
    state.edits++;
  });
  $('prompt').addEventListener('change', () => {
    if (!state.promptDirty) return;
    state.promptDirty = false;
    save();
  });
  $('cmdword').addEventListener('input', (e) => {
    if (!state.settings) return;
    state.settings.command_word = e.target.value.trim() || DEFAULT_COMMAND_WORD;
    state.cmdDirty = true;
    state.edits++;
    drawCommands();
  });
  $('cmdword').addEventListener('change', (e) => {
    if (!state.settings || !state.cmdDirty) return;
    state.settings.command_word = e.target.value.trim() || DEFAULT_COMMAND_WORD;
    state.cmdDirty = false;
    drawCommands();
    save();
  });
}

async function onSpeakChange(code) {
  if (!state.settings) return;
  state.settings.speak_language = code;
  if (!(await save())) return;
  state.downloadRunning = false;
  refreshDownloadRow();
  drawCommands();
}

async function onTransChange(code) {
  if (!state.settings) return;
  state.settings.translate_to = code;
  if (!(await save())) return;
  state.downloadRunning = false;
  refreshDownloadRow();
}

function init() {
  invoke('default_tidy_prompt')
    .then((text) => {
      state.defaultPrompt = typeof text === 'string' ? text : '';
    })
    .catch(() => {
      state.defaultPrompt = '';
    })
    .then(() => {
      const box = $('prompt');
      if (!box.value && !state.settings?.tidy_prompt) box.value = state.defaultPrompt;
    });
  fillLists();
  wire();
  applyTexts('en');
  startSizing();
  listen('model-progress', onModelProgress);
  listen('dictation', onDictation);
  onFocusChanged((focused) => {
    if (focused) viewChoice();
    else cancelRecording();
  });
  viewChoice();
}

init();
