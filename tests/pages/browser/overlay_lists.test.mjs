// The page's own drop-down lists, texts that follow a change of interface language at
// once, and how the trigger row shows a stored hotkey.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, Native, poll, pick, listValue } from './harness.mjs';
import { TEXTS } from '../../../pages/i18n/texts.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const SEEN = { howto_seen: '1', tour_hinted: '1' };

async function openView(view, setup = () => {}) {
  const native = new Native();
  setup(native);
  const r = await openPage(browser, 'overlay', { native, storage: SEEN });
  const id = { signin: 'signin', mic: 'micgate', model: 'modelgate', home: 'home' }[view];
  await poll(r.page, (i) => !document.getElementById(i).hidden, id, `the ${view} view`);
  if (view === 'home') await native.waitCall('dictation_running');
  return r;
}

const saved = (native) => native.named('set_settings').map((c) => c.args.settings);
const isOpen = (page, sel) => page.$eval(`${sel} .dd-list`, (l) => !l.hidden);

test('the three lists are drawn in the page in its own colours, never as native popups', async () => {
  const { page, native, context, errors } = await openView('home');
  assert.equal(await page.$$eval('select', (l) => l.length), 0);
  for (const sel of ['#speak', '#trans']) {
    await page.click(`${sel} .dd-btn`);
    assert.ok(await isOpen(page, sel));
    const look = await page.$eval(`${sel} .dd-list`, (l) => {
      const s = getComputedStyle(l);
      const r = l.getBoundingClientRect();
      return { bg: s.backgroundColor, color: getComputedStyle(l.querySelector('li')).color, bottom: r.bottom, h: innerHeight };
    });
    assert.equal(look.bg, 'rgb(11, 14, 22)');
    assert.notEqual(look.color, 'rgb(0, 0, 0)');
    assert.ok(look.bottom <= look.h, `${sel}: the list stays inside the window (${look.bottom} > ${look.h})`);
    // A press outside closes it and chooses nothing.
    await page.click('.paidnote');
    assert.equal(await isOpen(page, sel), false);
  }
  assert.deepEqual(await page.$$eval('#trans .dd-list li', (l) => l.map((e) => e.textContent).slice(0, 3)), [
    'None',
    'English',
    'עברית (Hebrew)',
  ]);
  assert.equal(saved(native).length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('keyboard: arrows and Enter choose, Escape closes, typing jumps to a name', async () => {
  const { page, native, context } = await openView('home');
  const btn = '#speak .dd-btn';
  // Each case: keys pressed on the focused list, then the value saved (null: none).
  const cases = [
    [['ArrowDown', 'ArrowDown', 'ArrowDown', 'Enter'], 'es'],
    [['Enter', 'End', 'Enter'], 'zh'],
    [['ArrowDown', 'Home', 'ArrowDown', 'Escape'], null],
    [['f', 'r', 'Enter'], 'fr'],
    [['r', 'u', 's', 'Enter'], 'ru'],
    [['s', 'p', 'a', 'n', 'Enter'], 'es'],
    [['Space', 'ArrowUp', 'Space'], 'he'],
  ];
  for (const [keys, want] of cases) {
    const before = saved(native).length;
    await page.focus(btn);
    for (const k of keys) await page.keyboard.press(k === 'Space' ? ' ' : k);
    assert.equal(await isOpen(page, '#speak'), false, keys.join(' '));
    if (want === null) {
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(saved(native).length, before, `${keys.join(' ')} saves nothing`);
    } else {
      await native.until(() => saved(native).length === before + 1, `a save after ${keys.join(' ')}`);
      assert.equal(saved(native).at(-1).speak_language, want, keys.join(' '));
      assert.equal(await listValue(page, '#speak'), want);
    }
    // Type-ahead forgets what was typed after a pause.
    await new Promise((r) => setTimeout(r, 800));
  }
  // The open list shows which entry the keys are on.
  await page.focus(btn);
  await page.keyboard.press('ArrowDown');
  const active = await page.$eval(btn, (b) => document.getElementById(b.getAttribute('aria-activedescendant'))?.dataset.value);
  assert.equal(active, 'he');
  await page.keyboard.press('Escape');
  await context.close();
});

test('right to left: the list opens from the start edge and names keep their order', async () => {
  const { page, context } = await openView('home', (n) => (n.state.settings.ui_language = 'he'));
  await page.click('#speak .dd-btn');
  const geo = await page.$eval('#speak', (root) => {
    const b = root.querySelector('.dd-btn').getBoundingClientRect();
    const l = root.querySelector('.dd-list').getBoundingClientRect();
    const li = root.querySelector('li[data-value="he"]');
    const text = li.firstChild;
    const span = (from, to) => {
      const r = document.createRange();
      r.setStart(text, from);
      r.setEnd(text, to);
      return r.getBoundingClientRect();
    };
    const name = text.data;
    return {
      btnRight: b.right,
      listRight: l.right,
      hebrew: span(0, name.indexOf(' ')).left,
      latin: span(name.indexOf('('), name.length).left,
    };
  });
  assert.ok(Math.abs(geo.btnRight - geo.listRight) < 2, `the list's right edge is the button's (${geo.listRight} vs ${geo.btnRight})`);
  // In a right-to-left page the Hebrew name reads first, from the right.
  assert.ok(geo.hebrew > geo.latin, 'עברית stands right of (Hebrew)');
  await page.keyboard.press('Escape');
  await context.close();
});

test('the sign-in list changes the interface language', async () => {
  const { page, native, context } = await openView('signin', (n) => (n.state.signed = false));
  await pick(page, '#signin-lang', 'de');
  await native.waitCall('set_settings', (a) => a.settings.ui_language === 'de' && a.settings.speak_language === 'de');
  await poll(page, (h) => document.querySelector('#signin h2').textContent === h, TEXTS.de.signin_h2);
  await context.close();
});

// Switches the interface language through the title-bar picker.
async function switchTo(page, name) {
  await page.focus('#langbox');
  await page.fill('#langbox', name);
  await page.keyboard.press('Enter');
}

test('every text on screen follows a change of interface language at once', async () => {
  // Each case: the view, how to bring the text up, the element, and its text key.
  const cases = [
    {
      view: 'model',
      setup: (n) => {
        n.state.installed = false;
        n.on('model_status_multi', () => {
          throw new Error('no catalogue');
        });
      },
      sel: '#mg-btn',
      key: 'dl_get',
    },
    {
      view: 'signin',
      setup: (n) => {
        n.state.signed = false;
        n.on('sign_in', () => {
          throw new Error('port taken');
        });
      },
      act: (page) => page.click('#signin-btn'),
      sel: '#signin-err',
      key: 'err_signin',
    },
    { view: 'mic', setup: (n) => (n.state.micOk = false), act: (page) => page.click('#mic-btn'), sel: '#mic-note', key: 'mic_still' },
    {
      view: 'home',
      act: async (page, native) => native.emit('dictation', { state: 'error', code: 'session' }),
      sel: '#err-text',
      key: 'err_stopped',
    },
    {
      view: 'home',
      act: async (page, native) => {
        native.on('set_hotkey', () => {
          throw new Error('Use 1 to 3 keys');
        });
        await page.click('#rec');
        await page.keyboard.down('KeyQ');
        await page.keyboard.up('KeyQ');
      },
      sel: '#rec',
      key: 'hk_bad',
    },
    { view: 'home', act: (page, native) => native.emit('dictation', { state: 'error', code: 'mic' }), sel: '#dlg-title', key: 'mic_h2' },
  ];
  for (const c of cases) {
    const { page, native, context } = await openView(c.view, c.setup);
    await c.act?.(page, native);
    await poll(page, ([s, want]) => document.querySelector(s)?.textContent === want, [c.sel, TEXTS.en[c.key]], `${c.sel} in English`);
    await switchTo(page, 'עברית');
    await native.waitCall('set_settings', (a) => a.settings.ui_language === 'he');
    await poll(page, ([s, want]) => document.querySelector(s)?.textContent === want, [c.sel, TEXTS.he[c.key]], `${c.sel} in Hebrew`);
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    await context.close();
  }
});

test('the trigger row: a hotkey the program cannot install, and a long one', async () => {
  {
    const { page, context } = await openView('home', (n) => (n.state.settings.hotkey = 'Ctrl+Q+W+E'));
    assert.equal(await page.textContent('#rec'), 'Ctrl twice');
    assert.equal(await page.textContent('#hero-text b'), 'Ctrl twice');
    await context.close();
  }
  const long = 'Control + Escape + Return';
  const { page, context } = await openView('home', (n) => (n.state.settings.hotkey = long));
  assert.equal(await page.textContent('#rec'), long);
  assert.equal(await page.getAttribute('#rec', 'title'), long);
  const geo = await page.$eval('#row-hotkey', (row) => {
    const lbl = row.querySelector('.lbl');
    const r = document.createRange();
    r.selectNodeContents(lbl.firstChild);
    const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
    const rb = row.getBoundingClientRect();
    const cb = row.querySelector('.ctl').getBoundingClientRect();
    return { lines: tops.size, rowRight: rb.right, ctlRight: cb.right, label: lbl.firstChild.data };
  });
  assert.equal(geo.label, 'Trigger hotkey');
  assert.equal(geo.lines, 1, 'the label stays on one line');
  assert.ok(geo.ctlRight <= geo.rowRight + 1, 'the recorder stays inside its row');
  await context.close();
});

test('a card takes the keyboard: Enter answers it and the focus goes back', async () => {
  const native = new Native();
  const { page, context } = await openPage(browser, 'overlay', { native, storage: { tour_hinted: '1' } });
  await poll(page, () => !document.getElementById('dlg-layer').hidden, undefined, 'the how-it-works card');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'dlg-primary');
  await page.keyboard.press('Enter');
  await poll(page, () => document.getElementById('dlg-layer').hidden, undefined, 'the card closed');
  // The microphone card, opened while a box has the focus, gives it back when answered.
  native.state.micOk = true;
  await page.focus('#cmdword');
  await native.emit('dictation', { state: 'error', code: 'mic' });
  await poll(page, () => document.activeElement?.id === 'dlg-primary', undefined, 'the microphone card');
  await page.keyboard.press('Enter');
  await native.waitCall('dictation_toggle');
  await poll(page, () => document.activeElement?.id === 'cmdword', undefined, 'the focus back in the box');
  await context.close();
});
