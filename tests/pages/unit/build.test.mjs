import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../../pages/build.mjs';

const top = fileURLToPath(new URL('../../../', import.meta.url));
const LANGS = ['en', 'he', 'es', 'fr', 'de', 'ru', 'ar', 'pt', 'it', 'zh'];
const STEPS = ['tr_hotkey', 'tr_speak', 'tr_trans', 'tr_tidy', 'tr_prompt', 'tr_ind', 'tr_cmd', 'tr_cmds'];

function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(p, base) : [path.relative(base, p)];
  });
}

test('page build: paths, hashed names, rewritten imports and the clip table', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'murro-pages-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  // A clip tree with two languages, one of them missing a step.
  const clips = path.join(tmp, 'tour');
  for (const lang of ['en', 'he']) {
    for (const step of STEPS) {
      if (lang === 'he' && step === 'tr_ind') continue;
      fs.mkdirSync(path.join(clips, lang), { recursive: true });
      fs.writeFileSync(path.join(clips, lang, `${step}.mp3`), `${lang}/${step}`);
    }
  }
  const out = path.join(tmp, 'dist');
  fs.mkdirSync(out);
  fs.writeFileSync(path.join(out, 'stale.js'), 'old build');
  build({ src: path.join(top, 'pages'), clips, out });

  const files = listFiles(out);
  assert.ok(!files.includes('stale.js'), 'an earlier build is replaced whole');
  for (const page of ['overlay', 'indicator', 'settings']) assert.ok(files.includes(`${page}/index.html`));
  const assets = files.filter((f) => f.startsWith('assets/')).map((f) => f.slice(7));
  assert.equal(files.length, 3 + assets.length);
  for (const a of assets) assert.match(a, /^[a-z_-]+-[A-Za-z0-9_-]{8}\.(js|mp3)$/);
  const mp3 = assets.filter((a) => a.endsWith('.mp3'));
  assert.equal(mp3.length, 15);

  // Every script a page or script names exists; no relative import is left.
  for (const f of files.filter((f) => f.endsWith('.js') || f.endsWith('.html'))) {
    const text = fs.readFileSync(path.join(out, f), 'utf8');
    assert.ok(!/from\s*['"]\.\.?\//.test(text), `${f} keeps a relative import`);
    for (const m of text.matchAll(/["'](\/assets\/[^"']+)["']/g)) {
      assert.ok(fs.existsSync(path.join(out, m[1])), `${f} names missing ${m[1]}`);
    }
  }
  const html = fs.readFileSync(path.join(out, 'overlay/index.html'), 'utf8');
  assert.ok(html.includes('<style>') && !html.includes('stylesheet'), 'style sheet inlined');
  const entry = /<script type="module" src="(\/assets\/overlay-[\w-]{8}\.js)"><\/script>/.exec(html);
  assert.ok(entry, 'overlay script named by its hash');

  // The clip table lists exactly the clips that exist, each at its hashed asset.
  const clipModule = assets.find((a) => a.startsWith('clips-'));
  const { CLIPS } = await import(path.join(out, 'assets', clipModule));
  assert.deepEqual(Object.keys(CLIPS), ['en', 'he']);
  assert.equal(Object.keys(CLIPS.en).length, 8);
  assert.equal(CLIPS.he.tr_ind, undefined);
  assert.equal(fs.readFileSync(path.join(out, CLIPS.he.tr_cmd), 'utf8'), 'he/tr_cmd');

  // Same input, same names; a changed clip changes its name and the clip table's.
  const before = listFiles(out).sort();
  build({ src: path.join(top, 'pages'), clips, out });
  assert.deepEqual(listFiles(out).sort(), before);
  fs.writeFileSync(path.join(clips, 'en', 'tr_cmd.mp3'), 'changed');
  build({ src: path.join(top, 'pages'), clips, out });
  const after = listFiles(out);
  assert.ok(!after.includes(`assets/${clipModule}`));
  assert.ok(!after.includes(entry[1].slice(1)), 'the overlay script names the new clip table, so its own name changes');
});

test('the committed clips are all in the real build', async () => {
  const dist = process.env.MURRO_PAGES_DIST;
  if (!dist || !fs.existsSync(dist)) return;
  const assets = fs.readdirSync(path.join(dist, 'assets'));
  const { CLIPS } = await import(path.join(dist, 'assets', assets.find((a) => a.startsWith('clips-'))));
  for (const lang of LANGS) {
    for (const step of STEPS) {
      if (fs.existsSync(path.join(top, 'resources/tour', lang, `${step}.mp3`))) {
        assert.ok(CLIPS[lang]?.[step], `${lang}/${step}`);
      }
    }
  }
});
