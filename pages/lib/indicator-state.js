// The indicator's look after one event: { style } for "indicator-style", { state } for
// "dictation".
export function indicatorStep(look, event) {
  if ('style' in event) return { compact: event.style !== 'bar', state: '', label: '' };
  switch (event.state) {
    case 'starting':
      return { compact: false, state: 'starting', label: 'Starting up…' };
    case 'translating':
    case 'tidying':
      return { ...look, state: event.state, label: '' };
    default:
      return { ...look, state: '', label: '' };
  }
}
