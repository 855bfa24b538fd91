// Callvane web administration page: a thin renderer of the server's state. Rows, menus,
// panes and trace lines live on the server; this page draws them, follows the event
// stream and sends the operator's commands.
import { COL, activeFill, asrFill, acdFill, NEW_NAME_FILL } from './cells.js';
import {
  $, el, session, command, modal, messageBox, notice, IPV4, field, textInput, selectInput,
} from './kit.js';
import { dialogMenu } from './dialogs/menu.js';

const state = {
  columns: [], sort: { column: 3, ascending: true }, acd: { firstLow: 0, firstHigh: 6, secondHigh: 12 },
  rows: new Map(), order: [], summary: null, menu: [], selected: new Set(), focused: null, anchor: null,
  traceStopped: false, traceFilter: '', lastNotice: 0,
};
const rowViews = new Map(); // uid -> { tr, tds }
let displayColumns = [];    // column indices in display order

// ---- Notices ------------------------------------------------------------------------------

// The server's message boxes: each shown once, also those from before the page was opened.
function showNotice(item) {
  if (item.id <= state.lastNotice) return;
  state.lastNotice = item.id;
  notice(item.text, item.error);
}


// ---- Menu bar -----------------------------------------------------------------------------

const LOG_TOGGLES = [0, 1, 2];
const CALL_STATISTICS_TOGGLE = 8;

function menuItem(text, { checked = false, enabled = true, action = null, sub = null } = {}) {
  const item = el('div', 'menu-item' + (enabled ? '' : ' disabled') + (sub ? ' has-sub' : ''));
  item.setAttribute('role', 'menuitem');
  item.setAttribute('aria-disabled', String(!enabled));
  if (checked) item.setAttribute('aria-checked', 'true');
  item.append(el('span', 'check', checked ? '\u2713' : ''), el('span', 'text', text));
  if (sub) item.append(sub);
  if (action && enabled) item.addEventListener('click', (event) => { event.stopPropagation(); closeMenus(); action(); });
  return item;
}

function popup(items) {
  const menu = el('div', 'popup-menu');
  menu.setAttribute('role', 'menu');
  menu.append(...items);
  return menu;
}

function toggleItem(id) {
  const toggle = state.menu.find((t) => t.id === id);
  if (!toggle) return null;
  return menuItem(toggle.text, {
    checked: toggle.checked, enabled: toggle.enabled,
    action: () => command('/api/toggle', { toggle: id }),
  });
}

function buildMenuBar() {
  const bar = $('menubar');
  bar.textContent = '';
  const options = state.menu.filter((t) => !LOG_TOGGLES.includes(t.id) && t.id !== CALL_STATISTICS_TOGGLE)
    .map((t) => toggleItem(t.id));
  const logSettings = menuItem('Log Settings', { sub: popup(LOG_TOGGLES.map(toggleItem).filter(Boolean)) });
  const commands = (list) => list.map(([text, action]) => menuItem(text, { action: () => action(null) }));
  const menus = [
    ['File', [...commands(dialogMenu.file), el('div', 'menu-separator'), menuItem('Exit', { action: exitProgram })]],
    ['Options', [...options, el('div', 'menu-separator'), ...commands(dialogMenu.options),
      el('div', 'menu-separator'), logSettings]],
    ['View', [menuItem('Trace...', { action: openTrace }),
      menuItem('ResetTrace', { action: () => command('/api/reset-trace') }),
      toggleItem(CALL_STATISTICS_TOGGLE), ...commands(dialogMenu.view)].filter(Boolean)],
  ];
  for (const [title, items] of menus) {
    const top = el('div', 'top', title);
    top.setAttribute('role', 'menuitem');
    const menu = popup(items);
    menu.hidden = true;
    top.append(menu);
    top.addEventListener('click', (event) => {
      event.stopPropagation();
      const open = !menu.hidden;
      closeMenus();
      if (!open) { menu.hidden = false; top.classList.add('open'); }
    });
    top.addEventListener('mouseenter', () => {
      if (bar.querySelector('.top.open') && menu.hidden) { closeMenus(); menu.hidden = false; top.classList.add('open'); }
    });
    bar.append(top);
  }
}

function closeMenus() {
  for (const menu of document.querySelectorAll('.menubar .popup-menu')) menu.hidden = true;
  for (const top of document.querySelectorAll('.menubar .top.open')) top.classList.remove('open');
  $('context-menu').hidden = true;
}
document.addEventListener('click', closeMenus);

async function exitProgram() {
  if (await messageBox('Do you really want to exit Callvane?', { question: true })) {
    await command('/api/exit');
    notice('Callvane is closing.', false);
  }
}

// ---- Gateway list: header ---------------------------------------------------------------

function computeDisplayColumns() {
  displayColumns = state.columns.map((c, i) => i).sort((a, b) => state.columns[a].order - state.columns[b].order);
}

function saveLayout() {
  command('/api/layout', { columns: state.columns.map((c) => ({ width: c.width, order: c.order })) });
}

function buildHeader() {
  computeDisplayColumns();
  const cols = $('gateway-cols');
  const header = $('gateway-header');
  cols.textContent = '';
  header.textContent = '';
  let total = 0;
  for (const index of displayColumns) {
    const column = state.columns[index];
    const col = el('col');
    const hidden = column.width <= 0;
    if (hidden) col.className = 'hidden-col';
    col.style.width = `${column.width}px`;
    total += hidden ? 0 : column.width;
    cols.append(col);
    const th = el('th', hidden ? 'hidden-col' : '');
    th.dataset.column = index;
    th.title = column.label;
    th.append(el('span', 'label', column.label));
    if (state.sort.column === index) th.append(el('span', 'arrow', state.sort.ascending ? '\u25B2' : '\u25BC'));
    th.setAttribute('aria-sort', state.sort.column === index ? (state.sort.ascending ? 'ascending' : 'descending') : 'none');
    const grip = el('span', 'grip');
    grip.addEventListener('mousedown', (event) => startResize(event, index, col, th));
    grip.addEventListener('click', (event) => event.stopPropagation());
    th.append(grip);
    th.draggable = true;
    th.addEventListener('click', () => command('/api/sort', { column: index }));
    th.addEventListener('dragstart', (event) => { event.dataTransfer.setData('text/plain', String(index)); });
    th.addEventListener('dragover', (event) => { event.preventDefault(); th.classList.add('drop-target'); });
    th.addEventListener('dragleave', () => th.classList.remove('drop-target'));
    th.addEventListener('drop', (event) => {
      event.preventDefault();
      th.classList.remove('drop-target');
      moveColumn(Number(event.dataTransfer.getData('text/plain')), index);
    });
    header.append(th);
  }
  $('gateways').style.width = `${total}px`;
}

function startResize(event, index, col, th) {
  event.preventDefault();
  event.stopPropagation();
  th.draggable = false;
  const startX = event.clientX;
  const startWidth = state.columns[index].width;
  const table = $('gateways');
  const tableWidth = table.offsetWidth;
  const move = (e) => {
    const width = Math.max(5, Math.min(800, startWidth + e.clientX - startX));
    col.style.width = `${width}px`;
    table.style.width = `${tableWidth + width - startWidth}px`;
    state.columns[index].width = width;
  };
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    th.draggable = true;
    saveLayout();
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
}

function moveColumn(from, to) {
  if (from === to || Number.isNaN(from)) return;
  const order = displayColumns.filter((i) => i !== from);
  order.splice(order.indexOf(to) + (state.columns[from].order < state.columns[to].order ? 1 : 0), 0, from);
  order.forEach((column, position) => { state.columns[column].order = position; });
  rebuildAll();
  saveLayout();
}

// ---- Gateway list: rows -------------------------------------------------------------------

function alignClass(index) {
  const align = state.columns[index].align;
  return align === 'right' ? 'r' : align === 'center' ? 'c' : '';
}

function createRowView(uid) {
  const tr = el('tr');
  tr.dataset.uid = uid;
  const tds = new Array(state.columns.length);
  for (const index of displayColumns) {
    const td = el('td', alignClass(index));
    if (state.columns[index].width <= 0) td.classList.add('hidden-col');
    tds[index] = td;
    tr.append(td);
  }
  const view = { tr, tds };
  rowViews.set(uid, view);
  return view;
}

function paintRow(view, row) {
  const cells = row.c;
  for (const index of displayColumns) {
    const td = view.tds[index];
    let text = cells[index];
    let fill = '';
    if (index === COL.name && row.n) { fill = NEW_NAME_FILL; text = ' ' + text; }
    else if (index === COL.active) { fill = activeFill(cells); td.classList.add('bar'); }
    else if (index === COL.asr) fill = asrFill(text);
    else if (index === COL.acd) fill = acdFill(text, state.acd);
    if (td.textContent !== text) td.textContent = text;
    if (td.style.background !== fill) td.style.background = fill;
    td.classList.toggle('filled', fill !== '');
  }
  view.tr.classList.toggle('selected', state.selected.has(row.u));
  view.tr.classList.toggle('focused', state.focused === row.u);
}

function summaryRows() {
  const fragment = [];
  if (state.summary) {
    const tr = el('tr', 'summary');
    for (const index of displayColumns) {
      const td = el('td', alignClass(index) + (index === COL.active ? ' active' : ''));
      if (state.columns[index].width <= 0) td.classList.add('hidden-col');
      if (index === COL.id) td.textContent = 'Summary';
      if (index === COL.free) td.textContent = String(state.summary.free);
      if (index === COL.active) td.textContent = String(state.summary.active);
      if (index === COL.maxCtrls) td.textContent = String(state.summary.max);
      tr.append(td);
    }
    fragment.push(tr);
    const spacer = el('tr', 'spacer');
    for (const index of displayColumns) {
      const td = el('td');
      if (state.columns[index].width <= 0) td.classList.add('hidden-col');
      td.textContent = index === COL.id ? '          ' : '';
      spacer.append(td);
    }
    fragment.push(spacer);
  }
  return fragment;
}

function renderOrder() {
  const body = $('gateway-rows');
  const fragment = document.createDocumentFragment();
  const keep = new Set(state.order);
  for (const [uid] of rowViews) if (!keep.has(uid)) rowViews.delete(uid);
  for (const uid of state.order) {
    const view = rowViews.get(uid) || createRowView(uid);
    paintRow(view, state.rows.get(uid));
    fragment.append(view.tr);
  }
  fragment.append(...summaryRows());
  body.textContent = '';
  body.append(fragment);
  for (const uid of [...state.selected]) if (!keep.has(uid)) state.selected.delete(uid);
}

function renderSummary() {
  const body = $('gateway-rows');
  for (const tr of body.querySelectorAll('tr.summary, tr.spacer')) tr.remove();
  body.append(...summaryRows());
}

function rebuildAll() {
  rowViews.clear();
  buildHeader();
  renderOrder();
}

function applyState(data) {
  state.columns = data.columns;
  state.sort = data.sort;
  state.acd = data.acd;
  state.summary = data.summary;
  state.menu = data.menu;
  state.rows = new Map(data.rows.map((r) => [r.u, r]));
  state.order = data.rows.map((r) => r.u);
  buildMenuBar();
  setPanes(data.panes);
  (data.notices || []).forEach(showNotice);
  rebuildAll();
  traceReset(data.trace);
}

function applyRows(data) {
  for (const row of data.rows || []) state.rows.set(row.u, row);
  if (data.sort) {
    const changed = data.sort.column !== state.sort.column || data.sort.ascending !== state.sort.ascending;
    state.sort = data.sort;
    if (changed) buildHeader();
  }
  if ('summary' in data) state.summary = data.summary;
  if (data.order) {
    state.order = data.order;
    const keep = new Set(data.order);
    for (const uid of [...state.rows.keys()]) if (!keep.has(uid)) state.rows.delete(uid);
    renderOrder();
    return;
  }
  for (const row of data.rows || []) {
    const view = rowViews.get(row.u);
    if (view) paintRow(view, row);
  }
  if ('summary' in data) renderSummary();
}

function setPanes(panes) {
  panes.forEach((text, i) => { const pane = $(`pane-${i}`); if (pane) pane.textContent = text; });
}

// ---- Selection, keyboard and context menu ---------------------------------------------------

function refreshSelection() {
  for (const [uid, view] of rowViews) {
    view.tr.classList.toggle('selected', state.selected.has(uid));
    view.tr.classList.toggle('focused', state.focused === uid);
  }
}

function selectRow(uid, { toggle = false, range = false } = {}) {
  if (range && state.anchor !== null) {
    const a = state.order.indexOf(state.anchor);
    const b = state.order.indexOf(uid);
    state.selected = new Set(state.order.slice(Math.min(a, b), Math.max(a, b) + 1));
  } else if (toggle) {
    if (state.selected.has(uid)) state.selected.delete(uid); else state.selected.add(uid);
    state.anchor = uid;
  } else {
    state.selected = new Set([uid]);
    state.anchor = uid;
  }
  state.focused = uid;
  refreshSelection();
}

function selectedInOrder() {
  return state.order.filter((uid) => state.selected.has(uid));
}

function rowFromEvent(event) {
  const tr = event.target.closest('tr');
  if (!tr || !tr.dataset.uid) return null;
  return Number(tr.dataset.uid);
}

const body = $('gateway-rows');
body.addEventListener('mousedown', (event) => {
  const uid = rowFromEvent(event);
  if (uid === null) {
    if (event.button === 0) { state.selected.clear(); state.focused = null; refreshSelection(); }
    return;
  }
  if (event.button === 2 && state.selected.has(uid)) return;
  selectRow(uid, { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey });
  body.focus();
});
$('list-frame').addEventListener('mousedown', (event) => {
  if (event.target === $('list-frame') && event.button === 0) { state.selected.clear(); state.focused = null; refreshSelection(); }
});
$('list-frame').addEventListener('dblclick', (event) => {
  if (event.target.closest('thead')) return;
  const uid = rowFromEvent(event);
  if (uid !== null) editGateway(uid); else if (!event.target.closest('tr')) addGateway();
});
$('list-frame').addEventListener('contextmenu', (event) => {
  if (event.target.closest('thead')) return;
  event.preventDefault();
  const uid = rowFromEvent(event);
  if (uid === null && !event.target.closest('tr')) { state.selected.clear(); state.focused = null; refreshSelection(); }
  openContextMenu(event.clientX, event.clientY);
});
body.addEventListener('keydown', (event) => {
  if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
    event.preventDefault();
    const view = state.focused !== null ? rowViews.get(state.focused) : null;
    const rect = (view ? view.tr : $('list-frame')).getBoundingClientRect();
    openContextMenu(rect.left + 10, rect.top + 10);
    return;
  }
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    const position = state.order.indexOf(state.focused);
    const next = Math.max(0, Math.min(state.order.length - 1, position + (event.key === 'ArrowDown' ? 1 : -1)));
    if (state.order.length) {
      selectRow(state.order[next], { range: event.shiftKey });
      rowViews.get(state.order[next])?.tr.scrollIntoView({ block: 'nearest' });
    }
  }
  if (event.key === 'Enter' && state.focused !== null) editGateway(state.focused);
  if (event.key === 'Delete' && state.selected.size) deleteGateways();
});

function contextEnabling() {
  const selection = selectedInOrder();
  if (!selection.length) {
    return { exclude: false, include: false, reduce: false, useAll: false, add: true, edit: false, del: false, remote: false };
  }
  const status = state.rows.get(selection[0]).c[COL.status];
  const excluded = status.includes('X');
  const reduced = status.includes('R');
  return {
    exclude: !excluded, include: excluded, reduce: !excluded && !reduced, useAll: !excluded && reduced,
    add: true, edit: true, del: true, remote: true,
  };
}

function openContextMenu(x, y) {
  closeMenus();
  const on = contextEnabling();
  const rows = selectedInOrder();
  const menu = $('context-menu');
  menu.textContent = '';
  menu.append(
    menuItem('Exclude From Routing', { enabled: on.exclude, action: () => command('/api/exclude', { rows }) }),
    menuItem('Include In Routing', { enabled: on.include, action: () => command('/api/include', { rows }) }),
    menuItem('Reduce Channels', { enabled: on.reduce, action: () => reduceChannels(rows) }),
    menuItem('Use All Channels', { enabled: on.useAll, action: () => command('/api/use-all', { rows }) }),
    el('div', 'menu-separator'),
    menuItem('Add...', { enabled: on.add, action: addGateway }),
    menuItem('Edit...', { enabled: on.edit, action: () => editGateway(rows[0]) }),
    menuItem('Delete', { enabled: on.del, action: deleteGateways }),
    el('div', 'menu-separator'),
    menuItem('Start Remote', { enabled: on.remote, action: () => command('/api/remote', { uid: rows[0] }) }),
    menuItem('Show Statistics', {
      sub: popup(dialogMenu.statistics.map(([text, action]) => menuItem(text, {
        action: () => action(rows.length ? { qsn: state.rows.get(rows[0]).c[COL.qsn] } : null),
      }))),
    }),
  );
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = `${Math.min(x, innerWidth - width - 4)}px`;
  menu.style.top = `${Math.min(y, innerHeight - height - 4)}px`;
}

// ---- Operator dialogs -----------------------------------------------------------------------

async function reduceChannels(rows) {
  const input = el('input');
  input.type = 'text';
  input.id = 'reduce-to';
  input.inputMode = 'decimal';
  input.size = 8;
  const label = el('label', '', 'Reduce channels to:');
  label.htmlFor = 'reduce-to';
  const line = el('div', 'inline');
  line.append(label, input, el('span', '', '%'));
  let percent = null;
  const check = async () => {
    const value = Number(input.value.trim().replace(',', '.'));
    if (input.value.trim() === '' || Number.isNaN(value) || value < 0 || value > 100) {
      await messageBox('Please enter a value between 0 and 100', { error: true });
      input.focus();
      return false;
    }
    percent = value;
    return true;
  };
  if (await modal('Channel Reduction', line, [['OK', true, check], ['Cancel', false]])) {
    await command('/api/reduce', { rows, percent });
  }
}

async function deleteGateways() {
  const rows = selectedInOrder();
  if (!rows.length) return;
  if (await messageBox('Do you really want to delete the selected gateway(s)?', { question: true })) {
    await command('/api/delete', { rows });
  }
}

async function gatewayDialog(uid) {
  const response = await fetch(`/api/gateway-dialog${uid ? `?uid=${uid}` : ''}`);
  if (response.status === 401) { location.replace('/login'); return; }
  const data = await response.json();
  if (!response.ok) return;
  const v = data.values || {};
  const grid = el('div', 'form-grid');
  const name = field(grid, 'Name:', textInput(v.name), 'gw-name');
  const ip = field(grid, 'IP address:', textInput(v.ip, IPV4), 'gw-ip');
  ip.required = true;
  const serialBox = el('div', 'serial-field');
  const serial = textInput(v.serial);
  serial.id = 'gw-serial';
  serialBox.append(el('span', '', 'QSN'), serial);
  const serialLabel = el('label', '', 'Serial number:');
  serialLabel.htmlFor = 'gw-serial';
  grid.append(serialLabel, serialBox);
  const max = field(grid, 'Maximum simultaneous controls: Should not be 0', textInput(v.maxSimultaneous ?? '', '^[0-9]+$'), 'gw-max');
  const group = field(grid, 'Group ID:', selectInput(data.groups, v.groupId), 'gw-group');
  const customer = field(grid, 'Customer ID:', selectInput(data.customers, v.customerId), 'gw-customer');
  const useResponse = el('input');
  useResponse.type = 'checkbox';
  useResponse.id = 'gw-use-response';
  useResponse.checked = !!v.useResponseIp;
  const useLabel = el('label', 'wide inline');
  useLabel.append(useResponse, document.createTextNode('Use the following IP address in RADIUS response'));
  grid.append(useLabel);
  const response2 = textInput(v.responseIp, IPV4);
  response2.id = 'gw-response-ip';
  response2.classList.add('wide');
  response2.disabled = !useResponse.checked;
  grid.append(response2);
  useResponse.addEventListener('change', () => { response2.disabled = !useResponse.checked; });
  const check = async () => {
    for (const input of [ip, max, response2]) {
      if (!input.disabled && !input.checkValidity()) { input.reportValidity(); input.focus(); return false; }
    }
    return true;
  };
  const ok = await modal('Add/Edit Gateway', grid, [['OK', true, check], ['Cancel', false]]);
  if (!ok) return;
  await command('/api/gateway', {
    uid: uid || 0,
    values: {
      name: name.value, ip: ip.value.trim(), serial: serial.value.trim(),
      maxSimultaneous: Number(max.value || 0),
      groupId: group.value === '' ? undefined : Number(group.value),
      customerId: Number(customer.value || 0),
      useResponseIp: useResponse.checked, responseIp: response2.value.trim(),
    },
  });
}

const addGateway = () => gatewayDialog(0);
const editGateway = (uid) => gatewayDialog(uid);

// ---- Trace window ---------------------------------------------------------------------------

const TRACE_MAX = 500;
const traceList = $('trace-list');
let lastTraceId = 0;

function openTrace() {
  const window_ = $('trace-window');
  window_.hidden = false;
  traceList.scrollTop = traceList.scrollHeight;
  traceList.focus();
}

function traceAppend(id, text) {
  if (id <= lastTraceId) return;
  lastTraceId = id;
  const following = traceList.scrollTop + traceList.clientHeight >= traceList.scrollHeight - 4;
  while (traceList.childElementCount >= TRACE_MAX) traceList.firstElementChild.remove();
  const line = el('div', '', text);
  line.dataset.id = id;
  traceList.append(line);
  if (following) traceList.scrollTop = traceList.scrollHeight;
}

function traceReset(trace) {
  traceList.textContent = '';
  lastTraceId = 0;
  for (const line of trace.lines) traceAppend(line.id, line.t);
  state.traceStopped = trace.stopped;
  state.traceFilter = trace.filter;
}

$('trace-close').addEventListener('click', () => { $('trace-window').hidden = true; });
traceList.addEventListener('contextmenu', (event) => {
  event.preventDefault();
  event.stopPropagation();
  traceMenu(event.clientX, event.clientY);
});
traceList.addEventListener('keydown', (event) => {
  if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
    event.preventDefault();
    const rect = traceList.getBoundingClientRect();
    traceMenu(rect.left + 10, rect.top + 10);
  }
});
traceList.addEventListener('click', (event) => {
  const line = event.target.closest('div[data-id]');
  for (const selected of traceList.querySelectorAll('.sel')) selected.classList.remove('sel');
  if (line) line.classList.add('sel');
});

function traceMenu(x, y) {
  closeMenus();
  const menu = $('context-menu');
  menu.textContent = '';
  const trace = (body) => command('/api/trace', body);
  menu.append(
    menuItem('Start', { enabled: state.traceStopped, action: () => trace({ command: 'start' }) }),
    menuItem('Stop', { enabled: !state.traceStopped, action: () => trace({ command: 'stop' }) }),
    menuItem('Clear', { action: () => trace({ command: 'clear' }) }),
    menuItem('Filter...', { action: traceFilter }),
  );
  menu.hidden = false;
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
}

async function traceFilter() {
  const input = textInput(state.traceFilter);
  input.id = 'trace-filter';
  input.size = 40;
  const grid = el('div', 'form-grid');
  field(grid, 'Filter:', input, 'trace-filter');
  if (await modal('Trace Filter', grid, [['OK', true], ['Cancel', false]])) {
    await command('/api/trace', { command: 'filter', filter: input.value });
  }
}

// Moving the trace window by its caption.
$('trace-caption').addEventListener('mousedown', (event) => {
  if (event.target.tagName === 'BUTTON') return;
  const window_ = $('trace-window');
  const startX = event.clientX - window_.offsetLeft;
  const startY = event.clientY - window_.offsetTop;
  const move = (e) => {
    window_.style.left = `${Math.max(0, e.clientX - startX)}px`;
    window_.style.top = `${Math.max(0, e.clientY - startY)}px`;
  };
  const up = () => { document.removeEventListener('mousemove', move); document.removeEventListener('mouseup', up); };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
});

// ---- Event stream -----------------------------------------------------------------------------

function connect() {
  const source = new EventSource('/api/events');
  const on = (name, handler) => source.addEventListener(name, (event) => handler(JSON.parse(event.data)));
  on('state', applyState);
  on('rows', applyRows);
  on('menu', (menu) => { state.menu = menu; buildMenuBar(); });
  on('panes', setPanes);
  on('columns', (columns) => {
    const sameShape = columns.every((c, i) => state.columns[i] && c.order === state.columns[i].order && c.width === state.columns[i].width);
    state.columns = columns;
    if (!sameShape) rebuildAll();
  });
  on('notice', showNotice);
  on('trace', (line) => traceAppend(line.id, line.t));
  on('trace-clear', () => { traceList.textContent = ''; });
  on('trace-state', (s) => { state.traceStopped = s.stopped; state.traceFilter = s.filter; });
  source.onerror = async () => {
    if (source.readyState === EventSource.CLOSED) {
      if (await session().catch(() => false)) setTimeout(connect, 1000);
    } else {
      session().catch(() => {});
    }
  };
  source.onopen = () => { document.body.dataset.live = 'true'; };
}

if (await session()) connect();
