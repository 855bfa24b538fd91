// The channel usage windows: database rows with 0 counters, then the carrier totals of the
// simulated farm as its channel reports arrive.
import {
  run, login, waitFor, openDialog, listRows, startSimulator,
} from './harness.mjs';

const CAPTION = 'Prefix based channel usage - !!!!!!Theoretical values!!!!!!';

await run('channel_usage', {
  'the prefix and LAIN-Sub Id views follow the channel reports': async (context, assert) => {
    const { page } = context;
    await login(context);
    // Rows from the database before any report: every counter 0.
    const win = await openDialog(page, 'View', 'Show prefix based channel usage', CAPTION);
    const first = await listRows(page, win);
    assert.equal(first.length, 17);
    assert.ok(first.every((r) => r.slice(1).every((c) => c === '0')), JSON.stringify(first));
    assert.ok((await page.textContent(`${win} .usage-note`)).startsWith('IMPORTANT: Cvn is only aware of free and available channels for'));

    startSimulator(context);
    // 49151 is served by 26201:1 and 26201:2: its totals are their sum.
    const row = await waitFor(async () => (await listRows(page, win)).find((r) => r[0] === '49151' && Number(r[3]) > 0), 'counters of 49151');
    const telekom = await waitFor(async () => (await listRows(page, win)).find((r) => r[0] === '49160' && Number(r[3]) > 0), 'counters of 49160');
    assert.ok(Number(row[3]) >= Number(telekom[3]));

    await page.click(`${win} button:text-is("LAIN-Sub Id View")`);
    const lain = '[role=dialog][aria-label="LAIN-Sub Id View"]';
    await page.waitForSelector(`${lain} tbody tr`);
    const prepaid = (await listRows(page, lain)).find((r) => r[0] === '26201' && r[1] === '2');
    assert.deepEqual(prepaid.slice(0, 3), ['26201', '2', '49151']);
    await waitFor(async () => (await listRows(page, lain)).some((r) => Number(r[5]) > 0), 'LAIN counters');
    await page.click(`${lain} button:text-is("Close")`);
    await page.click(`${win} button:text-is("Close")`);
  },
}, { simulate: false });
