// The list windows "Users" and "IP Addresses / Radius Secrets" with their edit dialog
// "User": rows with masked passwords or secrets, Add/Edit/Delete, and the window's settings
// (saved with OK). A mask left untouched in the edit dialog keeps the stored value.
import { el, modal, field, textInput, dialogRead, dialogChange, ListView, openWindow, button } from '../kit.js';
import { MASK, secretInput, grid, submit } from './forms.js';

async function editDialog(kind, row) {
  const editing = !!row;
  const body = el('div');
  const form = grid();
  const name = field(form, kind.nameLabel, textInput(row ? row[kind.nameKey] : ''), 'edit-name');
  const stored = row && row[kind.secretKey] ? MASK : '';
  const secret = field(form, kind.secretLabel, secretInput(stored), 'edit-password');
  const repeat = field(form, 'Repeat:', secretInput(stored), 'edit-repeat');
  body.append(form);
  if (kind.note) body.append(el('p', 'note', kind.note));
  const ok = async () => {
    const answer = await submit(`${kind.path}/save`, {
      id: row ? row.id : 0, [kind.nameKey]: name.value, [kind.secretKey]: secret.value, repeat: repeat.value,
    }, 'edit-');
    return !!answer;
  };
  return modal(editing ? kind.editCaption : kind.addCaption, body, [['OK', true, ok], ['Cancel', false]]);
}

export async function openList(kind) {
  const list = new ListView(kind.columns, { label: kind.caption, onOpen: (row) => edit(row) });
  const win = await openWindow(kind.caption, { placement: kind.placement, list });
  const extra = el('div', 'settings');
  win.body.append(list.element, extra);
  let options = {};

  async function reload() {
    const data = await dialogRead(kind.path);
    if (!data) return false;
    const rows = data.rows.map((r) => {
      const cells = kind.cells(r);
      cells.id = r.id;
      cells.source = r;
      return cells;
    });
    list.setRows(rows);
    return data;
  }
  async function edit(cells) {
    if (await editDialog(kind, cells ? cells.source : null)) await reload();
  }

  const first = await reload();
  if (!first) { win.close(null); return; }
  options = kind.options(extra, first);

  win.buttons.append(
    button('Add...', () => edit(null)),
    button('Edit...', () => { const [row] = list.selectedRows(); if (row) edit(row); }),
    button('Delete', async () => {
      const ids = list.selectedRows().map((row) => row.id);
      if (!ids.length) return;
      if (await dialogChange(`${kind.path}/delete`, { ids })) await reload();
    }),
    button('OK', async () => {
      if (await submit(`${kind.path}/options`, options.values(), 'opt-')) win.close(true);
    }),
    button('Cancel', () => win.close(false)),
  );
  return win.closed;
}

