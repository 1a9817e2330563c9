// Browser test harness: Debian's Chromium driven by playwright-core, the built pages
// served by request routing (no network, no files on disk), the page bridge script
// injected at document start, and a stand-in native side in this Node process that
// answers the bridge's messages and records every command.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.MURRO_SOURCE_DIR || path.resolve(here, '../../..');
export const DIST = process.env.MURRO_PAGES_DIST || path.join(SOURCE_DIR, 'build-pages/pages-dist');
export const SHOTS = process.env.MURRO_PAGES_SHOTS || path.join(path.dirname(DIST), 'pages-screenshots');
export const ORIGIN = 'http://murro.localhost';

const { chromium } = await import(path.join(SOURCE_DIR, 'third_party/node_modules/playwright-core/index.mjs'));

// The real bridge once the shell has it; the stand-in of the same shape before that.
const REAL_BRIDGE = path.join(SOURCE_DIR, 'src/shell/bridge.js');
export const BRIDGE_FILE = fs.existsSync(REAL_BRIDGE) ? REAL_BRIDGE : path.join(here, '../fixtures/standin-bridge.js');
const BRIDGE_SOURCE = fs.readFileSync(BRIDGE_FILE, 'utf8');
// The function through which the native side delivers events, named in the bridge's header.
const EVENT_FN = /window\.(__\w+)\s*\(\s*name/.exec(BRIDGE_SOURCE.split('\n').slice(0, 30).join('\n'))?.[1] || '__murroBridgeEvent';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mp3': 'audio/mpeg', '.css': 'text/css' };

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
}

export const DEFAULT_SETTINGS = Object.freeze({
  hotkey: 'DoubleCtrl',
  speak_language: 'en',
  ui_language: 'en',
  auto_tidy: false,
  indicator_style: 'cursor',
  command_word: 'velmora',
  tidy_batch_chars: 180,
  translate_to: '',
  tidy_prompt: '',
  show_tone: true,
  launch_at_login: true,
  hotkey_migrated: true,
  hotkey_migrated_f9_back: true,
  hotkey_migrated_dctrl: true,
});

export const CLOCK_START = Date.UTC(2026, 0, 1);

export const DEFAULT_PROMPT = 'Rewrite the text as clean writing.';

// The stand-in native side. `state` drives the default replies; `on(cmd, fn)` replaces
// one command's handler (fn(args) may return a promise or throw an error text).
export class Native {
  constructor() {
    this.state = {
      settings: { ...DEFAULT_SETTINGS },
      signed: true,
      micOk: true,
      installed: true,
      pendingMb: 0,
      credits: { credits: 12.46 },
      running: false,
      monitor: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 },
    };
    this.calls = [];
    this.windowOps = [];
    this.handlers = new Map();
    this.waiters = [];
    this.page = null;
  }

  on(cmd, fn) {
    this.handlers.set(cmd, fn);
  }

  default(cmd, args) {
    const s = this.state;
    switch (cmd) {
      case 'get_settings':
        return structuredClone(s.settings);
      case 'set_settings':
        s.settings = structuredClone(args.settings);
        return null;
      case 'signed_in':
        return s.signed;
      case 'mic_status':
        return { ok: s.micOk, denied: false };
      case 'model_status':
      case 'model_status_multi':
        return { installed: s.installed, pendingMb: s.pendingMb };
      case 'default_tidy_prompt':
        return DEFAULT_PROMPT;
      case 'credits':
        return s.credits;
      case 'app_version':
        return '1.0.5';
      case 'dictation_running':
        return s.running;
      case 'set_hotkey':
        s.settings.hotkey = args.hotkey;
        return null;
      default:
        return null;
    }
  }

  // One message from the bridge: {kind: "invoke", cmd, args} or {kind: "shell", op,
  // args}. Replies travel as JSON text, as the shell sends them.
  async handle(msg) {
    const reply = (value) => ({ ok: true, text: JSON.stringify(value === undefined ? null : value) });
    if (msg.kind === 'invoke') {
      this.record({ cmd: msg.cmd, args: msg.args ?? {} });
      const fn = this.handlers.get(msg.cmd);
      try {
        return reply(fn ? await fn(msg.args ?? {}) : this.default(msg.cmd, msg.args ?? {}));
      } catch (e) {
        return { ok: false, error: String(e?.message ?? e) };
      }
    }
    if (msg.kind === 'shell') {
      this.windowOps.push({ op: msg.op, args: msg.args });
      if (msg.op === 'window.current_monitor') return reply(this.state.monitor);
      if (msg.op === 'window.set_size' && this.page) {
        await this.page.setViewportSize({ width: Math.round(msg.args.width), height: Math.round(msg.args.height) });
      }
      this.wake();
      return reply(null);
    }
    return { ok: false, error: `unknown message ${JSON.stringify(msg)}` };
  }

  record(call) {
    this.calls.push(call);
    this.wake();
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  named(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // Resolves once `cond()` holds; re-checked on every message from the page.
  async until(cond, what = 'condition', timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = cond();
      if (v) return v;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 50);
      });
    }
  }

  // The window gains or loses the focus.
  focus(focused) {
    return this.emit('murro://focus-changed', focused);
  }

  waitCall(cmd, pred = () => true, after = 0) {
    return this.until(() => this.calls.slice(after).find((c) => c.cmd === cmd && pred(c.args)), `a ${cmd} call`);
  }

  async emit(event, payload) {
    await this.page.evaluate(([fn, n, p]) => window[fn](n, p), [EVENT_FN, event, JSON.stringify(payload)]);
  }
}

// A fresh context and page showing `page` ("overlay", "indicator", "settings"), with the
// native side attached. Options: bridge (false for a page without one), clock (install
// playwright's clock before loading), storage (localStorage entries), blockStorage (a
// localStorage that throws), viewport.
export async function openPage(browser, name, opts = {}) {
  const native = opts.native ?? new Native();
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 780, height: 560 } });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const file = path.join(DIST, decodeURIComponent(url.pathname).replace(/^\/+/, ''));
    if (!file.startsWith(DIST) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      await route.fulfill({ status: 404, body: 'not found' });
      return;
    }
    await route.fulfill({
      status: 200,
      contentType: TYPES[path.extname(file)] ?? 'application/octet-stream',
      body: fs.readFileSync(file),
    });
  });
  const page = await context.newPage();
  native.page = page;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (opts.bridge !== false) {
    await context.exposeBinding('__murroNative', (_src, msg) => native.handle(msg));
    await context.addInitScript(() => {
      window.webkit = {
        messageHandlers: {
          murro: {
            postMessage: async (m) => {
              const r = await window.__murroNative(m);
              if (!r.ok) throw r.error;
              return r.text;
            },
          },
        },
      };
    });
    await context.addInitScript({ content: BRIDGE_SOURCE });
  }
  if (opts.blockStorage) {
    await context.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('storage is disabled', 'SecurityError');
        },
      });
    });
  } else if (opts.storage) {
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.clock) {
    // The clock stands still from the start; the test moves it with runFor. It starts at
    // a fixed date and is paused a day later, before the page exists: however slow the
    // machine, the pause never lies behind the running clock (which playwright refuses),
    // and no page timer fires on the way there.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 24 * 3600 * 1000);
  }
  await page.goto(`${ORIGIN}/${name}/index.html`);
  return { page, native, context, errors };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Waits, in this process, until fn(arg) evaluated in the page is truthy. Unlike
// page.waitForFunction it does not rely on the page's own timers, which the page clock
// may hold still.
export async function poll(page, fn, arg, what = 'a page condition', timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Two round trips to the page: whatever a reply just sent to the page set off (promise
// callbacks, timers it registered) has happened by the time this returns.
export async function settle(page) {
  await page.evaluate(() => null);
  await page.evaluate(() => null);
}

// The value of one of the page's drop-down lists (pages/lib/dropdown.js).
export function listValue(page, selector) {
  return page.$eval(selector, (el) => el.dataset.value);
}

// Chooses a value in one of the page's drop-down lists the way a user does: a click
// opens the list, a click on the entry chooses it.
export async function pick(page, selector, value) {
  await page.click(`${selector} .dd-btn`);
  await page.click(`${selector} .dd-list li[data-value="${value}"]`);
}
