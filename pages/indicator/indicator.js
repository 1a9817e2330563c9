// The listening indicator: a small pill whose bars tell what the dictation is doing.
// It calls nothing; it only follows two events.
import { listen } from '../lib/host.js';
import { indicatorStep } from '../lib/indicator-state.js';

let look = { compact: false, state: '', label: '' };

function draw() {
  document.body.className = (look.compact ? 'compact ' : '') + look.state;
  document.getElementById('label').textContent = look.label;
}

listen('indicator-style', (style) => {
  look = indicatorStep(look, { style });
  draw();
});
listen('dictation', (p) => {
  look = indicatorStep(look, { state: p && typeof p === 'object' ? p.state : undefined });
  draw();
});
