// "iMNP Groups": the gateway groups' codes and the "Add/Edit iMNP Group" dialog.
import { IPV4, field, textInput, dialogChange } from '../kit.js';
import { openListWindow, formGrid, numberInput, hint, editDialog } from './listwindow.js';

const COLUMNS = [['iMNP Group Id', 90], ['Group Name', 120], ['iMNP Code', 90], ['Label', 100], ['Direct Route', 110], ['Flag', 40], ['Is LAIN?', 60]];

function editGroup(row, adding) {
  const grid = formGrid();
  const name = field(grid, 'Group Name: ', textInput(row.group_name), 'group-name');
  const code = field(grid, 'iMNP Code:', textInput(row.code), 'group-code');
  const label = field(grid, 'Label:', textInput(row.label), 'group-label');
  const route = field(grid, 'Direct Route IP:', textInput(row.direct_route, IPV4), 'group-route');
  const flag = field(grid, 'Group Flag:', numberInput(row.group_flag, undefined), 'group-flag');
  hint(grid, 'Gateway: 0 External Entity: 1');
  const isLain = field(grid, 'Is LAIN?', numberInput(row.is_lain), 'group-islain');
  isLain.max = '1';
  hint(grid, 'Specifies whether the iMNP code is a LAIN or not;           LAIN: 1; Else: 0');
  return editDialog('Add/Edit iMNP Group', grid, async () => {
    if (!route.checkValidity()) { route.focus(); return false; }
    const body = {
      group_name: name.value, code: code.value, label: label.value, direct_route: route.value,
      group_flag: flag.value, is_lain: isLain.value,
    };
    const result = adding
      ? await dialogChange('imnp-groups/add', body)
      : await dialogChange('imnp-groups/change', { ...body, group_id: row.group_id, old_code: row.code });
    return result !== null;
  });
}

export async function open() {
  await openListWindow({
    caption: 'iMNP Groups',
    placement: 'GatewayGroupDlgWindowPlacement',
    columns: COLUMNS,
    path: 'imnp-groups/list',
    toRow: (g) => [g.group_id, g.group_name, g.code, g.label, g.direct_route, g.group_flag, g.is_lain],
    add: () => editGroup({ group_name: '', code: '', label: '', direct_route: '', group_flag: 0, is_lain: 0 }, true),
    edit: (row) => editGroup(row, false),
    remove: async (rows) => (await dialogChange('imnp-groups/delete', {
      rows: rows.map((r) => ({ group_id: r.group_id, code: r.code })),
    })) !== null,
  });
}
