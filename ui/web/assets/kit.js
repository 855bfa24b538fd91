// Shared pieces of the web administration's pages: server calls, modal dialogs, message
// boxes, form fields and the list control of the administration dialogs.

export const $ = (id) => document.getElementById(id);
export const el = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
};


let csrf = '';

// ---- Server calls ---------------------------------------------------------------------

export async function session() {
  const response = await fetch('/api/session');
  if (response.status === 401) { location.replace('/login'); return false; }
  csrf = (await response.json()).csrf;
  return true;
}

export async function command(path, body = {}) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
    body: JSON.stringify(body),
  });
  if (response.status === 401) { location.replace('/login'); return null; }
  const result = await response.json().catch(() => ({}));
  if (!response.ok && result.error) await messageBox(result.error, { error: true });
  return response.ok ? result : null;
}

// ---- Message boxes, dialogs and notices -------------------------------------------------

export function modal(caption, body, buttons) {
  return new Promise((resolve) => {
    const layer = $('modal-layer');
    const dialog = el('div', 'dialog');
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-label', caption);
    const head = el('header', 'window-caption');
    head.append(el('span', '', caption));
    const inner = el('div', 'body');
    inner.append(body);
    const row = el('div', 'buttons');
    const close = (value) => {
      dialog.remove();
      if (!layer.children.length) layer.hidden = true;
      resolve(value);
    };
    for (const [label, value, check] of buttons) {
      const button = el('button', '', label);
      button.type = 'button';
      button.addEventListener('click', async () => {
        if (check && !(await check())) return;
        close(value);
      });
      row.append(button);
    }
    dialog.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') { event.stopPropagation(); close(buttons[buttons.length - 1][1]); }
      if (event.key === 'Enter' && event.target.tagName !== 'BUTTON') {
        event.preventDefault();
        row.querySelector('button').click();
      }
    });
    dialog.append(head, inner, row);
    layer.append(dialog);
    layer.hidden = false;
    (inner.querySelector('input:not([disabled]),select') || row.querySelector('button')).focus();
  });
}

export function messageBox(text, { error = false, question = false } = {}) {
  const body = el('div', 'message' + (error ? ' error' : ''), text);
  return modal('Callvane', body, question ? [['Yes', true], ['No', false]] : [['OK', true]]);
}

export function notice(text, error) {
  const item = el('div', 'notice' + (error ? ' error' : ''), text);
  item.setAttribute('role', 'alert');
  const close = el('button', '', '\u2715');
  close.addEventListener('click', () => item.remove());
  item.append(close);
  $('notices').append(item);
  setTimeout(() => item.remove(), error ? 15000 : 8000);
}


export const IPV4 = '^((25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])$';

export function field(grid, labelText, input, id) {
  input.id = id;
  const label = el('label', '', labelText);
  label.htmlFor = id;
  grid.append(label, input);
  return input;
}

export function textInput(value, pattern) {
  const input = el('input');
  input.type = 'text';
  input.value = value ?? '';
  if (pattern) input.pattern = pattern;
  return input;
}

export function selectInput(values, current) {
  const select = el('select');
  for (const value of values) {
    const option = el('option', '', String(value));
    option.value = String(value);
    select.append(option);
  }
  if (current !== undefined && current !== null) select.value = String(current);
  return select;
}


// ---- Administration dialogs' calls --------------------------------------------------------

// GET /api/dialog/<path>?params: the answer, or null after the error was shown.
export async function dialogRead(path, params = {}) {
  const query = new URLSearchParams(params).toString();
  const response = await fetch(`/api/dialog/${path}${query ? `?${query}` : ''}`);
  if (response.status === 401) { location.replace('/login'); return null; }
  const result = await response.json().catch(() => ({}));
  if (!response.ok) {
    await messageBox(result.error || `The server answered ${response.status}`, { error: true });
    return null;
  }
  return result;
}

// POST /api/dialog/<path>: the answer, or null after the error was shown.
export const dialogChange = (path, body = {}) => command(`/api/dialog/${path}`, body);

export function checkBox(labelText, checked, id) {
  const input = el('input');
  input.type = 'checkbox';
  input.checked = !!checked;
  if (id) input.id = id;
  const label = el('label', 'wide inline');
  label.append(input, document.createTextNode(labelText));
  return { label, input };
}

// ---- List control ---------------------------------------------------------------------------

// A list of rows with the columns' stored widths, order and header texts, multi-selection
// (click, Ctrl+click, Shift+click) and a double-click action. columns: [[key, width], ...];
// rows: arrays of cell texts in column order, each row with an optional `id`.
export class ListView {
  constructor(columns, { onOpen = null, onContext = null, multi = true, label = '' } = {}) {
    this.columns = columns;
    this.layout = columns.map(([key, width], index) => ({ width, order: index, label: key }));
    this.rows = [];
    this.selected = new Set();
    this.anchor = null;
    this.multi = multi;
    this.table = el('table', 'dialog-list');
    if (label) this.table.setAttribute('aria-label', label);
    this.table.tabIndex = 0;
    this.colgroup = el('colgroup');
    this.head = el('tr');
    const thead = el('thead');
    thead.append(this.head);
    this.body = el('tbody');
    this.table.append(this.colgroup, thead, this.body);
    this.element = el('div', 'dialog-list-frame');
    this.element.append(this.table);
    this.body.addEventListener('click', (event) => {
      const index = this.rowIndex(event);
      if (index === null) return;
      this.select(index, { toggle: this.multi && (event.ctrlKey || event.metaKey), range: this.multi && event.shiftKey });
    });
    this.body.addEventListener('dblclick', (event) => {
      const index = this.rowIndex(event);
      if (index !== null && onOpen) { this.select(index); onOpen(this.rows[index], index); }
    });
    this.body.addEventListener('contextmenu', (event) => {
      if (!onContext) return;
      event.preventDefault();
      const index = this.rowIndex(event);
      if (index !== null && !this.selected.has(index)) this.select(index);
      onContext(event.clientX, event.clientY);
    });
    this.table.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        const last = this.anchor ?? -1;
        const next = Math.max(0, Math.min(this.rows.length - 1, last + (event.key === 'ArrowDown' ? 1 : -1)));
        if (this.rows.length) this.select(next);
      }
      if (event.key === 'Enter' && onOpen && this.anchor !== null) onOpen(this.rows[this.anchor], this.anchor);
    });
    this.drawHeader();
  }

  // Takes the stored layout ([{width, order, label}] in column order) and redraws.
  setLayout(layout) {
    if (Array.isArray(layout) && layout.length === this.columns.length) this.layout = layout;
    this.drawHeader();
    this.draw();
  }

  displayOrder() {
    return this.columns.map((_, i) => i).sort((a, b) => this.layout[a].order - this.layout[b].order);
  }

  drawHeader() {
    this.colgroup.textContent = '';
    this.head.textContent = '';
    for (const index of this.displayOrder()) {
      const col = el('col');
      col.style.width = `${this.layout[index].width}px`;
      this.colgroup.append(col);
      const th = el('th', '', this.layout[index].label);
      th.scope = 'col';
      this.head.append(th);
    }
  }

  setRows(rows) {
    this.rows = rows;
    this.selected = new Set([...this.selected].filter((i) => i < rows.length));
    if (this.anchor !== null && this.anchor >= rows.length) this.anchor = null;
    this.draw();
  }

  draw() {
    this.body.textContent = '';
    const order = this.displayOrder();
    this.rows.forEach((row, index) => {
      const tr = el('tr');
      if (this.selected.has(index)) tr.classList.add('selected');
      tr.setAttribute('aria-selected', String(this.selected.has(index)));
      for (const column of order) tr.append(el('td', '', row[column] === undefined || row[column] === null ? '' : String(row[column])));
      this.body.append(tr);
    });
  }

  rowIndex(event) {
    const tr = event.target.closest('tr');
    if (!tr || tr.parentNode !== this.body) return null;
    return [...this.body.children].indexOf(tr);
  }

  select(index, { toggle = false, range = false } = {}) {
    if (range && this.anchor !== null) {
      this.selected = new Set();
      const [from, to] = [Math.min(this.anchor, index), Math.max(this.anchor, index)];
      for (let i = from; i <= to; i += 1) this.selected.add(i);
    } else if (toggle) {
      if (this.selected.has(index)) this.selected.delete(index); else this.selected.add(index);
      this.anchor = index;
    } else {
      this.selected = new Set([index]);
      this.anchor = index;
    }
    this.markSelection();
  }

  // Marks the selected rows in place: redrawing them would take the second click of a
  // double click away from its row.
  markSelection() {
    [...this.body.children].forEach((tr, index) => {
      const on = this.selected.has(index);
      tr.classList.toggle('selected', on);
      tr.setAttribute('aria-selected', String(on));
    });
  }

  // The selected rows in list order.
  selectedRows() {
    return [...this.selected].sort((a, b) => a - b).map((i) => this.rows[i]);
  }
}

// ---- Dialog windows ---------------------------------------------------------------------------

// A modal window that keeps its placement (and its list's layout) under the settings keys
// named for it: opens where it was closed, stores its rectangle and columns on closing.
// Returns { window, body, buttons, close, closed } where closed is a promise.
export async function openWindow(caption, { placement = '', list = null } = {}) {
  const layer = $('modal-layer');
  const win = el('div', 'dialog dialog-window');
  win.setAttribute('role', 'dialog');
  win.setAttribute('aria-label', caption);
  const head = el('header', 'window-caption');
  head.append(el('span', '', caption));
  const closeButton = el('button', 'caption-close', '\u2715');
  closeButton.title = 'Close';
  head.append(closeButton);
  const body = el('div', 'body');
  const buttons = el('div', 'buttons');
  win.append(head, body, buttons);
  let stored = null;
  if (placement) {
    const params = { placement };
    if (list) params.columns = JSON.stringify(list.columns);
    const response = await fetch(`/api/dialog-layout?${new URLSearchParams(params)}`);
    if (response.ok) stored = await response.json();
  }
  if (stored) {
    const r = stored.rect;
    win.style.position = 'absolute';
    win.style.left = `${Math.max(0, r.left)}px`;
    win.style.top = `${Math.max(0, r.top)}px`;
    win.style.width = `${Math.max(150, r.right - r.left)}px`;
    win.style.maxWidth = 'none';
    if (list && stored.columns.length) list.setLayout(stored.columns);
  }
  let resolveClosed;
  const closed = new Promise((resolve) => { resolveClosed = resolve; });
  const close = async (value) => {
    if (!win.isConnected) return;
    if (placement) {
      const box = win.getBoundingClientRect();
      const rect = { left: Math.round(box.left), top: Math.round(box.top), right: Math.round(box.right), bottom: Math.round(box.bottom), maximised: false };
      const payload = { placement, rect, minimised: false };
      if (list) { payload.columns = list.columns; payload.layout = list.layout; }
      command('/api/dialog-layout', payload).catch(() => {});
    }
    win.remove();
    if (!layer.children.length) layer.hidden = true;
    resolveClosed(value);
  };
  closeButton.addEventListener('click', () => close(null));
  win.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && event.target.closest('.dialog') === win) { event.stopPropagation(); close(null); }
  });
  layer.append(win);
  layer.hidden = false;
  return { window: win, body, buttons, close, closed };
}

// A button for a window's button row.
export function button(text, action) {
  const node = el('button', '', text);
  node.type = 'button';
  node.addEventListener('click', action);
  return node;
}
