// The guided tour: highlights the home view's rows one after another while each step's
// narration plays. Everything that touches the page or the clock comes in as a function,
// so the order of steps and the waits can be checked without a browser.

import { TOUR_STEPS, WAIT_WORDS, countWords, fallbackWaitMs } from '../i18n/narration.js';

// The steps, their word counts and the fall-back wait come from the narration itself,
// so a changed text cannot leave the page waiting by an old count.
export { TOUR_STEPS, fallbackWaitMs };
export const NARRATION_WORDS = WAIT_WORDS;
export const wordCount = countWords;

export const STEP_PAUSE_MS = 220;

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
