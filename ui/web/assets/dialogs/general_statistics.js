// "General Statistics": the counters of the gateway chosen in the list ({ qsn }), or the
// totals of all gateways (context null).
import { ListView, openWindow, dialogRead, button } from '../kit.js';

const COUNTERS = [['Call Attempts', 90], ['Accepted Calls', 100], ['Wrong Service', 95], ['Wrong Password', 105],
  ['Unknown LAIN', 95], ['No Channel', 85], ['Other', 60]];

export async function open(context) {
  const qsn = context?.qsn || '';
  const answer = await dialogRead('statistics/general', qsn ? { qsn } : {});
  if (!answer) return;
  const list = new ListView([[qsn ? 'QSN' : 'Gateways', 90], ...COUNTERS], { label: 'General Statistics', multi: false });
  const win = await openWindow('General Statistics', { placement: 'GenStatsDlgWindowPlacement', list });
  list.setRows(answer.rows);
  win.body.append(list.element);
  win.buttons.append(button('OK', () => win.close(true)));
  return win.closed;
}
