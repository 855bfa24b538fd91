// "Daily Statistics": "Date Selection" asks for the days, then the rows of the chosen
// gateway ({ qsn }) or the totals of all gateways (context null), with the per-day chart.
import { el, modal, field, ListView, openWindow, dialogRead, button } from '../kit.js';
import { statisticsChart, fillDays } from './statchart.js';

const COUNTERS = [['Call Attempts', 90], ['Accepted Calls', 100], ['Wrong Service', 95], ['Wrong Password', 105],
  ['Unknown LAIN', 95], ['No Channel', 85], ['Other', 60]];

const isoDay = (date) => date.toISOString().slice(0, 10);

function dateInput(value) {
  const input = el('input');
  input.type = 'date';
  input.required = true;
  input.value = value;
  return input;
}

// The two days, or null when the operator cancelled.
async function selectDates() {
  const grid = el('div', 'form-grid');
  const today = new Date();
  const from = field(grid, 'From Date:', dateInput(isoDay(new Date(today.getTime() - 6 * 86400000))), 'daily-from');
  const to = field(grid, 'To Date:', dateInput(isoDay(today)), 'daily-to');
  const valid = () => from.reportValidity() && to.reportValidity();
  const chosen = await modal('Date Selection', grid, [['Show Statistics', true, valid], ['Cancel', false]]);
  return chosen ? { from: from.value, to: to.value } : null;
}

export async function open(context) {
  const qsn = context?.qsn || '';
  const days = await selectDates();
  if (!days) return;
  const answer = await dialogRead('statistics/daily', qsn ? { qsn, ...days } : days);
  if (!answer) return;
  const columns = qsn ? [['QSN', 80], ...COUNTERS, ['Time Stamp', 140]] : [['Gateways', 80], ...COUNTERS];
  const list = new ListView(columns, { label: 'Daily Statistics', multi: false });
  const win = await openWindow('Daily Statistics', { placement: 'DailyStatsDlgWindowPlacement', list });
  list.setRows(answer.rows);
  win.body.append(list.element, statisticsChart(fillDays(answer.chart, days.from, days.to), { label: 'Daily statistics chart' }));
  win.buttons.append(button('OK', () => win.close(true)));
  return win.closed;
}
