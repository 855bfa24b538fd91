// "Carriers": carriers with their prefixes, "Add/Edit Carrier", delete, "Carrier Prefix
// Priorities..." and the priority editor.
import {
  el, messageBox, field, textInput, checkBox, dialogRead, dialogChange, ListView, openWindow, button,
} from '../kit.js';
import { openListWindow, formGrid, numberInput, editDialog } from './listwindow.js';

const COLUMNS = [['Name', 120], ['LAIN', 70], ['Prefix', 120], ['ID', 40], ['Sub ID', 50], ['IMNP ID', 70], ['Precede With LAIN', 110]];
const PRIORITY_COLUMNS = [['Prefix', 80], ['Carrier Name', 160], ['Priority', 60]];
const MISMATCH = 'Number of carrier prefixes and iMNP Ids do not match;\nSpecify iMNP Id for each carrier prefix.';
const commas = (text) => (text.match(/,/g) || []).length;

async function editCarrier(carrier, id) {
  const ids = await dialogRead('carriers/imnp-ids');
  if (!ids) return false;
  const grid = formGrid();
  const name = field(grid, 'Name:', textInput(carrier.name), 'carrier-name');
  const lain = field(grid, 'LAIN:', textInput(carrier.lain), 'carrier-lain');
  const prefixes = field(grid, 'Prefix:', textInput(carrier.prefixes), 'carrier-prefix');
  const subId = field(grid, 'Carrier Sub Id:', numberInput(carrier.sub_id), 'carrier-subid');
  // The iMNP ids: choosing one in the list box appends it, one per prefix.
  const chosen = textInput(carrier.imnp_ids || '');
  chosen.id = 'carrier-imnp';
  const box = el('select');
  box.size = 4;
  box.id = 'carrier-imnp-list';
  for (const value of ids.ids) box.append(new Option(String(value), String(value)));
  box.addEventListener('change', () => {
    if (!box.value) return;
    chosen.value = chosen.value ? `${chosen.value},${box.value}` : box.value;
    box.value = '';
  });
  const clear = button('Clear', () => { chosen.value = ''; });
  const imnpCell = el('div', 'imnp-choice');
  imnpCell.style.display = 'flex';
  imnpCell.style.gap = '6px';
  imnpCell.style.alignItems = 'flex-start';
  imnpCell.append(chosen, box, clear);
  const label = el('label', '', 'iMNP Id');
  label.htmlFor = 'carrier-imnp';
  grid.append(label, imnpCell);
  const precede = checkBox('Precede called party number with LAIN in Radius response', carrier.precede, 'carrier-precede');
  grid.append(precede.label);
  const caption = id ? `Edit Carrier ID:${id}` : 'Add Carrier';
  return editDialog(caption, grid, async () => {
    if (ids.ids.length && commas(prefixes.value) !== commas(chosen.value)) {
      await messageBox(MISMATCH, { error: true });
      return false;
    }
    const result = await dialogChange('carriers/store', {
      id: id || 0, name: name.value, lain: lain.value, sub_id: subId.value, prefixes: prefixes.value,
      imnp_ids: chosen.value, precede: precede.input.checked,
    });
    return result !== null;
  });
}

// The priority editor of one prefix: the priority cell is edited in place (double click,
// Enter); closing the window offers to apply the changes.
async function priorityEditor(prefix) {
  const data = await dialogRead('carriers/priority-editor', { prefix });
  if (!data) return;
  let changed = false;
  let list;
  const editCell = (row, index) => {
    const order = list.displayOrder();
    const td = list.body.children[index].children[order.indexOf(2)];
    const input = textInput(String(row[2]));
    input.type = 'number';
    input.className = 'cell-edit';
    td.textContent = '';
    td.append(input);
    input.focus();
    input.select();
    const commit = () => {
      if (!input.isConnected) return;
      if (input.value !== '' && String(row[2]) !== input.value) { row[2] = input.value; changed = true; }
      list.draw();
    };
    input.addEventListener('keydown', (event) => {
      event.stopPropagation();
      if (event.key === 'Enter') commit();
      if (event.key === 'Escape') list.draw();
    });
    input.addEventListener('blur', commit);
  };
  list = new ListView(PRIORITY_COLUMNS, { multi: false, label: 'Prefix priorities', onOpen: editCell });
  list.setRows(data.rows.map((r) => [r.prefix, r.carrier, r.priority]));
  const win = await openWindow('Edit the priority column using double click and enter and close the window...',
    { placement: 'PrefixPriorityDlgWindowPlacement', list });
  win.body.append(list.element);
  win.buttons.append(button('Close', () => win.close(null)));
  await win.closed;
  if (!changed) return;
  if (!await messageBox('Do you really want to apply the changes?', { question: true })) return;
  await dialogChange('carriers/priorities', {
    prefix, rows: list.rows.map((row) => ({ carrier: row[1], priority: row[2] })),
  });
}

async function prefixPriorities(carrier) {
  const data = await dialogRead('carriers/prefix-priorities', { carrier: carrier.id });
  if (!data) return;
  const list = new ListView(PRIORITY_COLUMNS, { multi: false, label: 'Carrier prefix priorities' });
  const fill = (rows) => list.setRows(rows.map((r) => [r.prefix, carrier.name, r.priority]));
  fill(data.rows);
  const win = await openWindow('Carrier Prefix Priorities', { placement: 'CarrierPrefixDlgWindowPlacement', list });
  win.body.append(list.element);
  win.buttons.append(
    button('Edit...', async () => {
      const [row] = list.selectedRows();
      if (!row) return;
      await priorityEditor(row[0]);
      const again = await dialogRead('carriers/prefix-priorities', { carrier: carrier.id });
      if (again) fill(again.rows);
    }),
    button('Close', () => win.close(null)),
  );
}

export async function open() {
  await openListWindow({
    caption: 'Carriers',
    placement: 'CarrierViewWindowPlacement',
    columns: COLUMNS,
    path: 'carriers/list',
    toRow: (c) => [c.name, c.lain, c.prefixes, c.id, c.sub_id, c.imnp_ids, c.precede ? 'Yes' : 'No'],
    // A selected row prefills the new carrier.
    add: (selected) => editCarrier(selected
      ? { name: 'Please insert', lain: selected.lain, prefixes: selected.prefixes, sub_id: selected.sub_id + 1, precede: selected.precede, imnp_ids: '' }
      : { name: '', lain: '', prefixes: '', sub_id: 0, precede: false, imnp_ids: '' }),
    edit: (carrier) => editCarrier(carrier, carrier.id),
    remove: async (carriers) => (await dialogChange('carriers/delete', { ids: carriers.map((c) => c.id) })) !== null,
    extra: [['Carrier Prefix Priorities...', async (selected, refresh) => {
      if (!selected.length) return;
      await prefixPriorities(selected[0]);
      await refresh();
    }]],
  });
}
