// "iMNPs" (menu "iMNP List"): the iMNP servers and the "Add/Edit iMNP" dialog.
import { IPV4, field, textInput, dialogChange } from '../kit.js';
import { openListWindow, formGrid, numberInput, editDialog } from './listwindow.js';

const COLUMNS = [['IMNP ID', 70], ['IP Address', 140], ['Port', 70]];

function editImnp(imnp) {
  const grid = formGrid();
  const address = field(grid, 'IP:', textInput(imnp.address, IPV4), 'imnp-address');
  const port = field(grid, 'Port:', numberInput(imnp.port), 'imnp-port');
  port.max = '65535';
  return editDialog('Add/Edit iMNP', grid, async () => {
    if (!address.checkValidity()) { address.focus(); return false; }
    const result = await dialogChange('imnps/store', { id: imnp.id || 0, address: address.value, port: port.value });
    return result !== null;
  });
}

export async function open() {
  await openListWindow({
    caption: 'iMNPs',
    placement: 'ImnpDlgWindowPlacement',
    columns: COLUMNS,
    path: 'imnps/list',
    toRow: (i) => [i.id, i.address, i.port],
    add: () => editImnp({ address: '', port: 0 }),
    edit: (imnp) => editImnp(imnp),
    remove: async (rows) => (await dialogChange('imnps/delete', { ids: rows.map((i) => i.id) })) !== null,
  });
}
