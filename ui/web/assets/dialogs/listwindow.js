// The pattern the table-editing dialogs share: a window with a list filled by a read call,
// buttons for Add, Edit and Delete (double click edits), and small edit dialogs.
import {
  el, modal, messageBox, field, textInput, dialogRead, dialogChange, ListView, openWindow, button,
} from '../kit.js';

// Opens the window. spec: { caption, placement, columns, label, path (read call),
// toRow(item) -> cells, add(selected, answer), edit(item, answer), remove(items), extra: [[text, action]] }.
// add/edit/remove return true when something changed (the list is then read again).
export async function openListWindow(spec) {
  let list;
  const edit = async () => {
    const [row] = list.selectedRows();
    if (row && await spec.edit(row.item, answer)) await refresh();
  };
  // Double click and Enter edit the row.
  list = new ListView(spec.columns, { label: spec.label || spec.caption, onOpen: edit });
  const win = await openWindow(spec.caption, { placement: spec.placement, list });
  let answer = null;
  async function refresh() {
    const data = await dialogRead(spec.path);
    if (!data) return;  // the list keeps what it showed
    answer = data;
    list.setRows(data.rows.map((item) => {
      const row = spec.toRow(item);
      row.item = item;
      return row;
    }));
  }
  const selectedItems = () => list.selectedRows().map((row) => row.item);
  win.body.append(list.element);
  win.buttons.append(
    button('Add...', async () => { if (await spec.add(selectedItems()[0] || null, answer)) await refresh(); }),
    button('Edit...', edit),
    button('Delete', async () => {
      const items = selectedItems();
      if (items.length && await spec.remove(items)) await refresh();
    }),
    ...(spec.extra || []).map(([text, action]) => button(text, () => action(selectedItems(), refresh))),
    button('Close', () => win.close(null)),
  );
  await refresh();
  return { win, list, refresh };
}

// A form grid for an edit dialog.
export function formGrid() {
  return el('div', 'form-grid');
}

// A number field (spin control).
export function numberInput(value, min = 0) {
  const input = textInput(value ?? '');
  input.type = 'number';
  input.min = String(min);
  input.step = '1';
  return input;
}

// A hint line under the fields.
export function hint(grid, text) {
  const line = el('div', 'wide hint', text);
  line.style.whiteSpace = 'pre-wrap';
  line.style.fontSize = '12px';
  grid.append(line);
}

// Shows an edit dialog whose OK runs save(); the dialog stays open while save() answers
// false (a refused check or a failed change, already shown to the operator).
export function editDialog(caption, grid, save) {
  return modal(caption, grid, [['OK', true, save], ['Cancel', false]]);
}

export { field, textInput, messageBox, dialogChange, dialogRead };
