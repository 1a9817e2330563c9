// The guided tour: highlights the home view's rows one after another while each step's
// narration plays. Everything that touches the page or the clock comes in as a function,
// so the order of steps and the waits can be checked without a browser.

export const TOUR_STEPS = [
  'tr_hotkey',
  'tr_speak',
  'tr_trans',
  'tr_tidy',
  'tr_prompt',
  'tr_ind',
  'tr_cmd',
  'tr_cmds',
];

// Words of each step's narration. Only English and Hebrew have narration lengths of
// their own; every other language waits as long as the English text takes.
export const NARRATION_WORDS = {
  en: { tr_hotkey: 21, tr_speak: 16, tr_trans: 12, tr_tidy: 19, tr_prompt: 21, tr_ind: 19, tr_cmd: 15, tr_cmds: 14 },
  he: { tr_hotkey: 14, tr_speak: 15, tr_trans: 12, tr_tidy: 17, tr_prompt: 14, tr_ind: 14, tr_cmd: 12, tr_cmds: 11 },
};

export const STEP_PAUSE_MS = 220;

export function wordCount(text) {
  return String(text ?? '')
    .split(/\s+/u)
    .filter((w) => w.length > 0).length;
}

// How long a step waits when its clip cannot be played.
export function fallbackWaitMs(lang, step) {
  const words = (lang === 'he' ? NARRATION_WORDS.he : NARRATION_WORDS.en)[step] ?? 0;
  return 1200 + 320 * words;
}

export class Tour {
  // deps: rowFor(step) -> displayed row or null, highlight(row), clearHighlights(),
  // hasClip(lang, step), playClip(lang, step) -> Promise, sleep(ms) -> Promise,
  // onChange(running).
  constructor(deps) {
    this.deps = deps;
    this.running = false;
    this.generation = 0;
  }

  toggle(lang) {
    if (this.running) this.stop();
    else this.start(lang);
  }

  async start(lang) {
    const d = this.deps;
    const gen = ++this.generation;
    this.running = true;
    d.onChange?.(true);
    for (const step of TOUR_STEPS) {
      if (gen !== this.generation) return;
      const row = d.rowFor(step);
      if (!row) continue;
      d.clearHighlights();
      d.highlight(row, step);
      await this.narrate(lang, step);
      if (gen !== this.generation) return;
      await d.sleep(STEP_PAUSE_MS);
    }
    if (gen === this.generation) this.finish();
  }

  async narrate(lang, step) {
    const d = this.deps;
    if (d.hasClip(lang, step)) {
      try {
        await d.playClip(lang, step);
        return;
      } catch {
        // A clip that cannot play never ends the tour: the step waits instead.
      }
    }
    await d.sleep(fallbackWaitMs(lang, step));
  }

  // Stops at once in the page; a clip already playing plays to its end.
  stop() {
    if (!this.running) return;
    this.generation++;
    this.finish();
  }

  finish() {
    this.running = false;
    this.deps.clearHighlights();
    this.deps.onChange?.(false);
  }
}
