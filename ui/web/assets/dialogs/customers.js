// "Customer Groups": the customers and their edit dialog.
import { field, textInput, messageBox, dialogChange } from '../kit.js';
import { openListWindow, formGrid, numberInput, editDialog } from './listwindow.js';

const COLUMNS = [['ID', 40], ['Customer Name', 140], ['Customer Prefix', 100], ['Maximum Overlap Channels', 150], ['Priority Order', 110]];

function editCustomer(customer, digits) {
  const grid = formGrid();
  const name = field(grid, 'Customer Name:', textInput(customer.name), 'customer-name');
  const prefix = field(grid, 'Prefix: ', textInput(customer.prefix), 'customer-prefix');
  const overlap = field(grid, 'Maximum overlap channels:', numberInput(customer.max_overlap), 'customer-overlap');
  const order = field(grid, 'Overlap priority order: (Customer Id separated by commas); eg. 1,2,3 - 1 has highest priority; 3 has least',
    textInput(customer.priority_order), 'customer-order');
  return editDialog('Customer Group', grid, async () => {
    if (prefix.value.trim().length !== digits) {
      await messageBox(`Customer prefix should be exactly ${digits} characters`, { error: true });
      prefix.focus();
      return false;
    }
    const result = await dialogChange('customers/store', {
      id: customer.id || 0, name: name.value, prefix: prefix.value, max_overlap: overlap.value,
      priority_order: order.value,
    });
    return result !== null;
  });
}

export async function open() {
  await openListWindow({
    caption: 'Customer Groups',
    placement: 'CustomerGroupDlgWindowPlacement',
    columns: COLUMNS,
    path: 'customers/list',
    toRow: (c) => [c.id, c.name, c.prefix, c.max_overlap, c.priority_order],
    add: (_, answer) => answer && editCustomer({ name: '', prefix: '', max_overlap: 0, priority_order: '' }, answer.prefix_digits),
    edit: (customer, answer) => answer && editCustomer(customer, answer.prefix_digits),
    remove: async (rows) => (await dialogChange('customers/delete', { ids: rows.map((c) => c.id) })) !== null,
  });
}
