// "Call statistics": "Called party selection" asks for the called-party pattern (a regular
// expression on MySQL), then the matching routing answers with the per-day chart.
import { el, modal, field, textInput, ListView, openWindow, dialogRead, button } from '../kit.js';
import { statisticsChart } from './statchart.js';

const COLUMNS = [['Calling Party', 110], ['Original Called Party', 140], ['Called Party', 110], ['Routed GW', 110],
  ['Last Update', 140], ['Reject Reason', 160]];

async function selectCalledParty() {
  const grid = el('div', 'form-grid');
  const input = field(grid, 'Called party string:', textInput(''), 'called-party');
  const chosen = await modal('Called party selection', grid, [['OK', true], ['Cancel', false]]);
  return chosen ? input.value : null;
}

export async function open() {
  const called = await selectCalledParty();
  if (called === null) return;
  const answer = await dialogRead('statistics/calls', { called });
  if (!answer) return;
  const list = new ListView(COLUMNS, { label: 'Call statistics', multi: false });
  const win = await openWindow('Call statistics', { placement: 'CallStatsDlgWindowPlacement', list });
  list.setRows(answer.rows);
  win.body.append(list.element, statisticsChart(answer.chart, { label: 'Call statistics chart' }));
  win.buttons.append(button('OK', () => win.close(true)));
  return win.closed;
}
