// "IP Addresses / Radius Secrets": RADIUS secrets per client address, the default secret
// and the address whitelist. The edit dialog allows a blank secret.
import { checkBox, field } from '../kit.js';
import { openList } from './user_list.js';
import { secretInput, grid } from './forms.js';

const kind = {
  caption: 'IP Addresses / Radius Secrets',
  placement: 'SecretDlgWindowPlacement',
  path: 'secrets',
  columns: [['IP Address', 120], ['Secret', 100], ['Secret Id', 70]],
  cells: (r) => [r.address, r.secret, String(r.id)],
  nameKey: 'address',
  secretKey: 'secret',
  addCaption: 'Add IP Address / Radius Secret',
  editCaption: 'Edit IP Address / Radius Secret',
  nameLabel: 'IP Address:',
  secretLabel: 'Radius Secret:',
  note: 'If you are not using Radius, you can leave the secret blank.',
  options(box, data) {
    const form = grid();
    const secret = field(form, 'Default Radius Secret:', secretInput(data.DefaultSecret), 'opt-DefaultSecret');
    const whitelist = checkBox('Restrict access only to the above defined IP addresses',
      data.IpAddressWhitelist, 'opt-IpAddressWhitelist');
    box.append(form, whitelist.label);
    return { values: () => ({ DefaultSecret: secret.value, IpAddressWhitelist: whitelist.input.checked }) };
  },
};

export const open = () => openList(kind);
