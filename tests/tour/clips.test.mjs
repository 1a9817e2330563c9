// The committed narration clips: one per interface language and tour step, each distinct,
// each a playable MP3, and each made from the narration text that is in the tree now
// (tools/tour/make_clips.sh writes the manifest that ties the two together).
import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LANGUAGES } from '../../pages/i18n/texts.js';
import { NARRATION, TOUR_STEPS } from '../../pages/i18n/narration.js';

const top = fileURLToPath(new URL('../../', import.meta.url));
const clipPath = (lang, step) => join(top, 'resources', 'tour', lang, `${step}.mp3`);
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const clips = LANGUAGES.flatMap((lang) => TOUR_STEPS.map((step) => ({ lang, step })));

test('80 clips exist, are distinct and stay small', () => {
  assert.equal(clips.length, 80);
  const sums = new Map();
  let total = 0;
  for (const { lang, step } of clips) {
    const path = clipPath(lang, step);
    assert.ok(existsSync(path), `missing ${lang}/${step}.mp3`);
    const bytes = readFileSync(path);
    total += bytes.length;
    const sum = sha256(bytes);
    assert.ok(!sums.has(sum), `${lang}/${step}.mp3 is the same file as ${sums.get(sum)}`);
    sums.set(sum, `${lang}/${step}.mp3`);
  }
  assert.ok(total < 10 * 1024 * 1024, `clips take ${total} bytes`);
});

test('each clip was made from the current narration text', () => {
  const lines = readFileSync(join(top, 'tools', 'tour', 'clips.manifest'), 'utf8')
    .split('\n')
    .filter((l) => l && !l.startsWith('#'));
  const manifest = new Map(lines.map((l) => {
    const [id, text, clip] = l.split(' ');
    return [id, { text, clip }];
  }));
  assert.equal(manifest.size, 80);
  for (const { lang, step } of clips) {
    const id = `${lang}/${step}`;
    const entry = manifest.get(id);
    assert.ok(entry, `${id} is not in the manifest`);
    assert.equal(entry.text, sha256(NARRATION[lang][step]),
      `${id}: the narration text changed since the clip was made; run tools/tour/make_clips.sh ${lang}`);
    assert.equal(entry.clip, sha256(readFileSync(clipPath(lang, step))),
      `${id}: the clip is not the one tools/tour/make_clips.sh wrote`);
  }
});

function decode(path, out) {
  return new Promise((resolve) => {
    execFile('gst-launch-1.0', ['-q', 'filesrc', `location=${path}`, '!', 'decodebin', '!',
      'audioconvert', '!', 'audioresample', '!', 'audio/x-raw,format=S16LE,channels=1,rate=16000',
      '!', 'filesink', `location=${out}`], { timeout: 60000 }, (error, stdout, stderr) =>
      resolve({ error, stderr }));
  });
}

test('every clip decodes to speech of a plausible length', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'murro-clips-'));
  try {
    const queue = clips.slice();
    const failures = [];
    const worker = async () => {
      for (let c = queue.shift(); c; c = queue.shift()) {
        const path = clipPath(c.lang, c.step);
        const head = readFileSync(path).subarray(0, 512);
        // A bare MPEG audio stream: no ID3 tag in front and no Xing/Info header frame,
        // which would carry encoder run details and make regenerated files differ.
        if (head[0] !== 0xff || (head[1] & 0xe0) !== 0xe0) failures.push(`${c.lang}/${c.step}: no MPEG frame at start`);
        if (head.includes('Xing') || head.includes('Info')) failures.push(`${c.lang}/${c.step}: has a Xing/Info tag`);
        const out = join(dir, `${c.lang}-${c.step}.raw`);
        const { error, stderr } = await decode(path, out);
        if (error) {
          failures.push(`${c.lang}/${c.step}: gst-launch-1.0 failed: ${error.message} ${stderr}`);
          continue;
        }
        const seconds = statSync(out).size / 2 / 16000;
        if (!(seconds > 1.5 && seconds < 30)) failures.push(`${c.lang}/${c.step}: ${seconds.toFixed(2)} s`);
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    assert.deepEqual(failures, []);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
