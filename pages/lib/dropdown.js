// A drop-down list drawn by the page itself. The web view would otherwise open a <select>
// as a native popup in the system theme (a light menu under the dark page, with
// right-to-left names laid out by the toolkit instead of the page). It works from the
// keyboard as a native list does: arrows, Home and End move, Enter or Space chooses,
// Escape and Tab close, and typing the start of a name jumps to it.

const TYPE_AHEAD_MS = 700;

// Lower-case words of a label, without the brackets around "(Hebrew)".
function words(label) {
  return label
    .toLowerCase()
    .split(/\s+/u)
    .map((w) => w.replace(/^[([{]+|[)\]}]+$/gu, ''))
    .filter(Boolean);
}

// The option that typed text picks: the first, from `from` on and wrapping around, whose
// label, value or any word of its label starts with the text. A text of one repeated
// letter steps through the options starting with that letter. -1 when none matches.
export function typeAheadIndex(options, typed, from = 0) {
  const q = String(typed ?? '').toLowerCase();
  if (!q || options.length === 0) return -1;
  const repeated = [...q].every((c) => c === q[0]);
  const needle = repeated ? q[0] : q;
  const start = repeated && q.length > 1 ? from + 1 : from;
  const n = options.length;
  const hit = (o) => {
    const label = String(o.label).toLowerCase();
    return label.startsWith(needle) || String(o.value).toLowerCase().startsWith(needle) || words(o.label).some((w) => w.startsWith(needle));
  };
  for (let i = 0; i < n; i++) {
    const k = (((start + i) % n) + n) % n;
    if (hit(options[k])) return k;
  }
  return -1;
}

// The option index a navigation key moves to, or null for a key that does not move.
export function stepIndex(key, index, count) {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return Math.min(count - 1, index + 1);
    case 'ArrowUp':
      return Math.max(0, index - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    case 'PageDown':
      return Math.min(count - 1, index + 5);
    case 'PageUp':
      return Math.max(0, index - 5);
    default:
      return null;
  }
}

let serial = 0;

export class Dropdown {
  // root: the element to fill (its id stays the list's id); onChange(value) runs when the
  // user chooses an option other than the current one.
  constructor(root, { onChange } = {}) {
    this.root = root;
    this.onChange = onChange ?? (() => {});
    this.options = [];
    this.current = '';
    this.active = -1;
    this.typed = '';
    this.typedAt = 0;
    const id = `dd${++serial}`;
    root.classList.add('dropdown');
    this.button = document.createElement('button');
    this.button.type = 'button';
    this.button.className = 'dd-btn';
    this.button.setAttribute('aria-haspopup', 'listbox');
    this.button.setAttribute('aria-expanded', 'false');
    this.button.setAttribute('aria-controls', `${id}-list`);
    this.labelEl = document.createElement('span');
    this.labelEl.className = 'dd-label';
    const caret = document.createElement('span');
    caret.className = 'caret';
    caret.setAttribute('aria-hidden', 'true');
    this.button.append(this.labelEl, caret);
    this.list = document.createElement('ul');
    this.list.id = `${id}-list`;
    this.list.className = 'dd-list';
    this.list.setAttribute('role', 'listbox');
    this.list.hidden = true;
    root.append(this.button, this.list);
    this.prefix = id;

    // Keys are handled below; a click that a key would synthesise is ignored.
    this.button.addEventListener('click', (e) => {
      if (e.detail === 0) return;
      if (this.isOpen) this.close();
      else this.open();
    });
    this.button.addEventListener('keydown', (e) => this.onKey(e));
    this.button.addEventListener('blur', () => this.close());
    // A press on an option keeps the focus on the button; the click then chooses.
    this.list.addEventListener('mousedown', (e) => e.preventDefault());
    this.list.addEventListener('click', (e) => {
      const li = e.target.closest('li[data-index]');
      if (li) this.choose(Number(li.dataset.index));
    });
    this.list.addEventListener('mousemove', (e) => {
      const li = e.target.closest('li[data-index]');
      if (li) this.setActive(Number(li.dataset.index), false);
    });
  }

  get isOpen() {
    return !this.list.hidden;
  }

  get value() {
    return this.current;
  }

  set value(v) {
    this.current = String(v ?? '');
    this.root.dataset.value = this.current;
    this.drawLabel();
    for (const li of this.list.children) li.setAttribute('aria-selected', String(this.options[li.dataset.index]?.value === this.current));
  }

  // options: [[value, label], ...]
  setOptions(options) {
    this.options = options.map(([value, label]) => ({ value: String(value), label: String(label) }));
    this.list.textContent = '';
    this.options.forEach((o, i) => {
      const li = document.createElement('li');
      li.id = `${this.prefix}-${i}`;
      li.dataset.index = String(i);
      li.dataset.value = o.value;
      li.setAttribute('role', 'option');
      li.textContent = o.label;
      this.list.append(li);
    });
    this.value = this.current;
  }

  setLabel(value, label) {
    const i = this.options.findIndex((o) => o.value === value);
    if (i < 0) return;
    this.options[i].label = String(label);
    this.list.children[i].textContent = label;
    this.drawLabel();
  }

  drawLabel() {
    const o = this.options.find((x) => x.value === this.current);
    this.labelEl.textContent = o ? o.label : '';
  }

  indexOfCurrent() {
    return this.options.findIndex((o) => o.value === this.current);
  }

  open() {
    if (this.isOpen || this.options.length === 0) return;
    this.list.hidden = false;
    this.root.classList.add('open');
    this.button.setAttribute('aria-expanded', 'true');
    this.place();
    this.setActive(Math.max(0, this.indexOfCurrent()), true);
  }

  // Opens downwards when the list fits below, else towards the side with more room, and
  // never past the window's edge: the window is only as tall as the page's column.
  place() {
    const list = this.list;
    list.classList.remove('up');
    list.style.maxHeight = '';
    const rect = this.button.getBoundingClientRect();
    const want = list.scrollHeight;
    const below = window.innerHeight - rect.bottom - 6;
    const above = rect.top - 6;
    const up = want > below && above > below;
    list.classList.toggle('up', up);
    list.style.maxHeight = `${Math.max(60, Math.min(260, up ? above : below))}px`;
  }

  close() {
    if (!this.isOpen) return;
    this.list.hidden = true;
    this.root.classList.remove('open');
    this.button.setAttribute('aria-expanded', 'false');
    this.button.removeAttribute('aria-activedescendant');
    this.typed = '';
  }

  setActive(index, scroll) {
    this.active = index;
    for (const li of this.list.children) li.classList.toggle('active', Number(li.dataset.index) === index);
    const li = this.list.children[index];
    if (!li) return;
    this.button.setAttribute('aria-activedescendant', li.id);
    if (scroll) li.scrollIntoView({ block: 'nearest' });
  }

  choose(index) {
    const o = this.options[index];
    this.close();
    if (!o || o.value === this.current) return;
    this.value = o.value;
    this.onChange(o.value);
  }

  onKey(e) {
    if (e.altKey || e.ctrlKey || e.metaKey) {
      if (e.altKey && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
        e.preventDefault();
        if (this.isOpen) this.choose(this.active);
        else this.open();
      }
      return;
    }
    const typing = e.key.length === 1 && e.key !== ' ';
    const now = e.timeStamp || performance.now();
    if (typing || (e.key === ' ' && this.typed && now - this.typedAt < TYPE_AHEAD_MS)) {
      e.preventDefault();
      this.typed = now - this.typedAt < TYPE_AHEAD_MS ? this.typed + e.key : e.key;
      this.typedAt = now;
      if (!this.isOpen) this.open();
      const i = typeAheadIndex(this.options, this.typed, Math.max(0, this.active));
      if (i >= 0) this.setActive(i, true);
      return;
    }
    if (!this.isOpen) {
      if (['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(e.key)) {
        e.preventDefault();
        this.open();
      }
      return;
    }
    const next = stepIndex(e.key, this.active, this.options.length);
    if (next !== null) {
      e.preventDefault();
      this.setActive(next, true);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      this.choose(this.active);
    } else if (e.key === 'Escape') {
      // Closing the list is all that Escape does here.
      e.preventDefault();
      e.stopPropagation();
      this.close();
    } else if (e.key === 'Tab') {
      this.close();
    }
  }
}
