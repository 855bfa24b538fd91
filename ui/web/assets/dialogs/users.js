// "Users": the users of SIP Digest and RADIUS authentication and the two SIP switches.
import { checkBox } from '../kit.js';
import { openList } from './user_list.js';

const kind = {
  caption: 'Users',
  placement: 'UserDlgWindowPlacement',
  path: 'users',
  columns: [['User', 140], ['Password', 120], ['User Id', 70]],
  cells: (r) => [r.user, r.password, String(r.id)],
  nameKey: 'user',
  secretKey: 'password',
  addCaption: 'Add User',
  editCaption: 'Edit User',
  nameLabel: 'User:',
  secretLabel: 'Password:',
  options(box, data) {
    const own = checkBox('SIP INVITEs must be authenticated with one of the following users (RADIUS access requests must always be authenticated, independently of this setting)',
      data.RequireSipAuthentication, 'opt-RequireSipAuthentication');
    const ostra = checkBox('Use Ostra customer settings for SIP/Radius authentication',
      data.RequireOstraSipAuthentication, 'opt-RequireOstraSipAuthentication');
    box.append(own.label, ostra.label);
    return {
      values: () => ({ RequireSipAuthentication: own.input.checked, RequireOstraSipAuthentication: ostra.input.checked }),
    };
  },
};

export const open = () => openList(kind);
