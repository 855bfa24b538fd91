// "Prefix based channel usage - !!!!!!Theoretical values!!!!!!" and the "LAIN-Sub Id View":
// rows from the database with 0 counters at first; the counters then follow the carrier
// totals the server collects for the open window (read once a second).
import { el, dialogRead, dialogChange, ListView, openWindow, button } from '../kit.js';

const PREFIX_COLUMNS = [['Prefix', 80], ['Active Calls', 80], ['Free Channels', 90], ['Total Channels', 90]];
const LAIN_COLUMNS = [['LAIN', 70], ['SubId', 50], ['Prefix', 140], ['Active Calls', 80], ['Free Channels', 90], ['Total Channels', 90]];
const NOTE = 'IMPORTANT: Cvn is only aware of free and available channels for \r\nLAIN:SubID combinations.The values displayed are as follows.\r\n1. When there are multiple prefixes for a LAIN:SubID combination, \r\nthe same counters will be displayed for all of them.\r\n2. When different LAIN:SubID combination have the same prefixes \r\nthe sum of the counters will be displayed for each prefix.';
const POLL_MS = 1000;

async function usageWindow(caption, view, columns, placement, extra = []) {
  const opened = await dialogRead('channel-usage/open', { view });
  if (!opened) return;
  const list = new ListView(columns, { label: caption });
  list.setRows(opened.rows);
  const win = await openWindow(caption, { placement, list });
  if (!placement) {
    // No stored placement for this view: its fixed place.
    Object.assign(win.window.style, { position: 'absolute', left: '356px', top: '507px', width: '644px', maxWidth: 'none' });
  }
  if (view === 'prefix') {
    const note = el('div', 'usage-note', NOTE);
    note.style.whiteSpace = 'pre-wrap';
    win.body.append(note);
  }
  win.body.append(list.element);
  win.buttons.append(...extra, button('Close', () => win.close(null)));
  let timer = null;
  const poll = async () => {
    const response = await fetch(`/api/dialog/channel-usage/rows?window=${opened.window}`);
    if (!win.window.isConnected) return;
    if (response.ok) list.setRows((await response.json()).rows);
    timer = setTimeout(poll, POLL_MS);
  };
  timer = setTimeout(poll, POLL_MS);
  win.closed.then(() => {
    clearTimeout(timer);
    dialogChange('channel-usage/close', { window: opened.window });
  });
}

export async function openLainView() {
  await usageWindow('LAIN-Sub Id View', 'lain', LAIN_COLUMNS, '');
}

export async function open() {
  await usageWindow('Prefix based channel usage - !!!!!!Theoretical values!!!!!!', 'prefix', PREFIX_COLUMNS,
    'PrefixViewWindowPlacement', [button('LAIN-Sub Id View', openLainView)]);
}
