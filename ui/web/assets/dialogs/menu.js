// The menu commands of the administration dialogs. Each command loads its dialog's module
// when first chosen; `open(context)` shows the dialog. The context of the gateway list's
// "Show Statistics" commands names the selected gateway ({ qsn }) or null for all.
import { notice } from '../kit.js';

const later = (caption) => () => notice(`${caption}: not available in the web administration yet.`, false);
// Use as: ['Carriers', dialog('./carriers.js')]
export const dialog = (module) => async (context) => (await import(module)).open(context);

export const dialogMenu = {
  file: [
    ['Configure Callvane...', later('Configure Callvane')],
    ['Import Ostra Gateway Settings...', later('Import Ostra Gateway Settings')],
    ['Import Ostra Carrier Settings...', later('Import Ostra Carrier Settings')],
  ],
  options: [
    ['Users...', later('Users')],
    ['IP Adresses / Radius Secrets...', later('IP Addresses / Radius Secrets')],
    ['Alarm Settings...', dialog('./alarm.js')],
    ['Routing Priorities...', later('Routing Priorities')],
    ['Carriers', later('Carriers')],
    ['iMNP Groups', later('iMNP Groups')],
    ['Customer Groups', later('Customer Groups')],
    ['iMNP List', later('iMNPs')],
  ],
  view: [
    ['Show prefix based channel usage', later('Prefix based channel usage')],
    ['Show call statistics', later('Call statistics')],
  ],
  // The gateway list's context menu, "Show Statistics".
  statistics: [
    ['General', later('General Statistics')],
    ['Daily', later('Daily Statistics')],
  ],
};
