// The narration voices: espeak-ng 1.52 (WebAssembly, from third_party/espeak-ng) reads
// every narration text in the text's own language, with no word read in another, and
// tools/tour/make_clips.sh refuses to write a clip whose reading would switch.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { NARRATION, TOUR_STEPS } from '../../pages/i18n/narration.js';

const top = fileURLToPath(new URL('../../', import.meta.url));
const espeak = join(top, 'tools', 'tour', 'espeak.mjs');

// Runs tools/tour/espeak.mjs on jobs; resolves with one result per job.
function readings(jobs) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [espeak], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`espeak.mjs exited with ${code}`));
      else resolve(out.trim().split('\n').map((l) => JSON.parse(l)));
    });
    child.stdin.end(jobs.map((j) => JSON.stringify(j)).join('\n') + '\n');
  });
}

const voiceOf = (lang) => (lang === 'zh' ? 'cmn' : lang);

test('every narration text is read in its own language', async () => {
  const ids = [];
  const jobs = [];
  for (const [lang, texts] of Object.entries(NARRATION)) {
    for (const step of TOUR_STEPS) {
      ids.push(`${lang}/${step}`);
      jobs.push({ voice: voiceOf(lang), text: texts[step] });
    }
  }
  const results = await readings(jobs);
  assert.equal(results.length, 80);
  const switched = results.flatMap((r, i) => (r.switches.length ? [`${ids[i]}: ${r.trace}`] : []));
  assert.deepEqual(switched, []);
  // Mandarin is read with tones, not as letters and English tone numbers.
  const zh = results[ids.indexOf('zh/tr_hotkey')].trace;
  assert.match(zh, /^ts\.'o-51_\| s\.'i\.51_\| n'i21_\|/, zh);
});

test('the voice reports a switch of language, and make_clips.sh refuses such a clip', async () => {
  const [mixed, pure] = await readings([
    { voice: 'cmn', text: '例如：velmora 发送。' },
    { voice: 'cmn', text: '例如：维尔莫拉 发送。' },
  ]);
  assert.deepEqual(mixed.switches, ['en']);
  assert.deepEqual(pure.switches, []);

  const dir = mkdtempSync(join(tmpdir(), 'murro-make-clips-'));
  try {
    const texts = Object.fromEntries(TOUR_STEPS.map((s) => [s, '这是你的主页。']));
    texts.tr_cmd = '例如：velmora 发送。';
    writeFileSync(join(dir, 'narration.mjs'),
      `export const TOUR_STEPS = ${JSON.stringify(TOUR_STEPS)};\nexport const NARRATION = ${JSON.stringify({ zh: texts })};\n`);
    const r = await new Promise((resolve) =>
      execFile(join(top, 'tools', 'tour', 'make_clips.sh'),
        ['--narration', join(dir, 'narration.mjs'), '--out', join(dir, 'out'), '--manifest', join(dir, 'manifest')],
        (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stderr })));
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, /refused/);
    assert.match(r.stderr, /zh\/tr_cmd: reads part in en/);
    assert.doesNotMatch(r.stderr, /zh\/tr_hotkey/);
    assert.ok(!existsSync(join(dir, 'out')) || readdirSync(join(dir, 'out')).length === 0, 'no clip was written');
    assert.ok(!existsSync(join(dir, 'manifest')));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
