// The page build: writes the three pages, their scripts and the tour clips into one
// directory, every file at its URL path without the leading "/". Scripts and clips get
// an 8-character content hash in their names, so a changed file is never served from
// an old cache entry; the overlay script's clip table lists the clips that exist.
//
//   node pages/build.mjs --src pages --clips resources/tour --out <dir>
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const PAGES = ['overlay', 'indicator', 'settings'];
const LANGS = ['en', 'he', 'es', 'fr', 'de', 'ru', 'ar', 'pt', 'it', 'zh'];
const STEPS = ['tr_hotkey', 'tr_speak', 'tr_trans', 'tr_tidy', 'tr_prompt', 'tr_ind', 'tr_cmd', 'tr_cmds'];

function args() {
  const out = {};
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    if (!a[i].startsWith('--') || a[i + 1] === undefined) throw new Error(`bad argument ${a[i]}`);
    out[a[i].slice(2)] = a[i + 1];
  }
  for (const k of ['src', 'clips', 'out']) if (!out[k]) throw new Error(`missing --${k}`);
  return out;
}

export function contentHash(bytes) {
  return createHash('sha256').update(bytes).digest('base64url').slice(0, 8);
}

// Static import and re-export specifiers of a module: `import x from '...'`,
// `import '...'`, `export ... from '...'`. Page modules use no dynamic imports.
const IMPORT_RE = /^(\s*import\s*(?:[\w*{}\s,$]+\s*from\s*)?|\s*export\s*[\w*{}\s,$]+\s*from\s*)(['"])([^'"]+)\2/gm;

function build(opts) {
  const src = path.resolve(opts.src);
  const out = path.resolve(opts.out);
  const clipsModule = path.join(src, 'overlay', 'clips.js');

  const tmp = `${out}.tmp-${process.pid}`;
  fs.rmSync(tmp, { recursive: true, force: true });
  fs.mkdirSync(path.join(tmp, 'assets'), { recursive: true });
  const write = (rel, bytes) => {
    const p = path.join(tmp, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, bytes);
  };

  // Tour clips: whatever resources/<lang>/<step>.mp3 holds for the ten languages.
  const clips = {};
  for (const lang of LANGS) {
    for (const step of STEPS) {
      const file = path.join(opts.clips, lang, `${step}.mp3`);
      if (!fs.existsSync(file)) continue;
      const bytes = fs.readFileSync(file);
      const name = `${step}-${contentHash(bytes)}.mp3`;
      write(path.join('assets', name), bytes);
      (clips[lang] ??= {})[step] = `/assets/${name}`;
    }
  }
  const clipSource =
    '// Which tour clips exist, by interface language and step, with the asset each one is\n' +
    '// stored under. Written by the page build.\n' +
    `export const CLIPS = ${JSON.stringify(clips, null, 2)};\n`;

  const sourceOf = (file) => {
    if (file === clipsModule) return clipSource;
    return fs.readFileSync(file, 'utf8');
  };

  // Modules are named after their content and the names of what they import, so
  // leaves are hashed first.
  const done = new Map(); // absolute path -> { url, deps }
  const visiting = new Set();
  const emit = (file) => {
    if (done.has(file)) return done.get(file);
    if (visiting.has(file)) throw new Error(`import cycle through ${file}`);
    visiting.add(file);
    const deps = new Set();
    const text = sourceOf(file).replace(IMPORT_RE, (all, head, q, spec) => {
      if (!spec.startsWith('.')) throw new Error(`${file}: only relative imports are supported (${spec})`);
      const dep = emit(path.resolve(path.dirname(file), spec));
      deps.add(dep.url);
      for (const d of dep.deps) deps.add(d);
      return `${head}${q}${dep.url}${q}`;
    });
    const bytes = Buffer.from(text, 'utf8');
    const name = `${path.basename(file, '.js')}-${contentHash(bytes)}.js`;
    write(path.join('assets', name), bytes);
    const entry = { url: `/assets/${name}`, deps: [...deps] };
    visiting.delete(file);
    done.set(file, entry);
    return entry;
  };

  for (const page of PAGES) {
    const dir = path.join(src, page);
    let html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
    // Style sheets go inline: each page is one HTML file plus its scripts.
    html = html.replace(/<link rel="stylesheet" href="\.\/([\w.-]+\.css)" \/>/g, (all, css) => {
      const text = fs.readFileSync(path.join(dir, css), 'utf8');
      return `<style>\n${text}</style>`;
    });
    let found = false;
    html = html.replace(/<script type="module" src="\.\/([\w.-]+\.js)"><\/script>/, (all, js) => {
      found = true;
      // No modulepreload links: WebKitGTK fetches such modules twice.
      const entry = emit(path.join(dir, js));
      return `<script type="module" src="${entry.url}"></script>`;
    });
    if (!found) throw new Error(`${page}/index.html has no page script`);
    write(path.join(page, 'index.html'), html);
  }

  fs.rmSync(out, { recursive: true, force: true });
  fs.renameSync(tmp, out);
  return { clips: Object.values(clips).reduce((n, c) => n + Object.keys(c).length, 0), modules: done.size };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  try {
    const r = build(args());
    console.log(`pages: ${r.modules} scripts, ${r.clips} tour clips`);
  } catch (e) {
    console.error(`pages build failed: ${e.message}`);
    process.exit(1);
  }
}

export { build };
