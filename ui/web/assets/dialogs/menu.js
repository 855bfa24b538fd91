// The menu commands of the administration dialogs. Each command loads its dialog's module
// when first chosen; `open(context)` shows the dialog. The context of the gateway list's
// "Show Statistics" commands names the selected gateway ({ qsn }) or null for all.
// Use as: ['Carriers', dialog('./carriers.js')]
export const dialog = (module) => async (context) => (await import(module)).open(context);

export const dialogMenu = {
  file: [
    ['Configure Callvane...', dialog('./configure.js')],
    ['Import Ostra Gateway Settings...', () => dialog('./import.js')({ kind: 'gateways' })],
    ['Import Ostra Carrier Settings...', () => dialog('./import.js')({ kind: 'carriers' })],
  ],
  options: [
    ['Users...', dialog('./users.js')],
    ['IP Adresses / Radius Secrets...', dialog('./secrets.js')],
    ['Alarm Settings...', dialog('./alarm.js')],
    ['Routing Priorities...', dialog('./routing_priorities.js')],
    ['Carriers', dialog('./carriers.js')],
    ['iMNP Groups', dialog('./imnp-groups.js')],
    ['Customer Groups', dialog('./customers.js')],
    ['iMNP List', dialog('./imnps.js')],
  ],
  view: [
    ['Show prefix based channel usage', dialog('./channel-usage.js')],
    ['Show call statistics', dialog('./call_statistics.js')],
  ],
  // The gateway list's context menu, "Show Statistics".
  statistics: [
    ['General', dialog('./general_statistics.js')],
    ['Daily', dialog('./daily_statistics.js')],
  ],
};
