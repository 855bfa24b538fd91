// The gateway list against the demo farm: live rows, a gateway unknown to the database,
// exclude and include through the gateways table, channel reduction and sorting.
import { run, login, rowCells, waitFor, sql, startSimulator } from './harness.mjs';

async function contextAction(page, serial, text) {
  const row = page.locator('#gateway-rows tr[data-uid]', { has: page.locator(`td:text-is("${serial}")`) });
  await row.click({ button: 'right' });
  await page.click(`#context-menu .menu-item:has-text("${text}")`);
}

async function columnTexts(page, key) {
  return page.evaluate((k) => {
    const keys = [...document.querySelectorAll('#gateway-header th')].map((th) => th.querySelector('.label').textContent);
    const index = keys.indexOf(k);
    return [...document.querySelectorAll('#gateway-rows tr[data-uid]')].map((tr) => tr.children[index].textContent);
  }, key);
}

await run('gateway_list', {
  'rows of the demo farm appear and follow the reports': async (context, assert) => {
    const { page } = context;
    await login(context);
    const cells = await waitFor(async () => {
      const c = await rowCells(page, '0001');
      return c && c.Status !== undefined ? c : c && c['Excluded/Reduced'] === '' ? c : null;
    }, 'gateway 0001 reporting');
    assert.equal(cells.Name, 'Frankfurt-1');
    assert.equal(cells['IP Address'], '127.0.0.11');
    assert.match(cells['ASR'], /^\d+\.\d\d%/);
    assert.equal(await page.textContent('#pane-1'), 'Active');
    // The summary row sums the rows.
    const sum = (list) => list.reduce((a, b) => a + Number(b), 0);
    await waitFor(async () => {
      const summary = await page.$$eval('#gateway-rows tr.summary td', (tds) => tds.map((td) => td.textContent));
      const keys = await page.$$eval('#gateway-header th .label', (ls) => ls.map((l) => l.textContent));
      const free = await columnTexts(page, 'Free Channels');
      return summary[0] === 'Summary' && Number(summary[keys.indexOf('Free Channels')]) === sum(free);
    }, 'summary of the free channels');
    // Live: the cells change without a reload.
    const before = await page.$$eval('#gateway-rows tr[data-uid]', (trs) => trs.map((tr) => tr.textContent).join('|'));
    await waitFor(async () => (await page.$$eval('#gateway-rows tr[data-uid]', (trs) => trs.map((tr) => tr.textContent).join('|'))) !== before, 'a live change');
  },

  'a gateway unknown to the database appears as New_ and excluded': async (context, assert) => {
    const { page } = context;
    startSimulator(context, ['--count', '1', '--serial-format', '9%03d', '--first', '1', '--source-base', '127.0.0.40']);
    const cells = await waitFor(() => rowCells(page, '9001'), 'the new gateway');
    assert.match(cells.Name, /^New_/);
    assert.equal(cells['Excluded/Reduced'], 'X');
    assert.equal(await sql(context, "SELECT Flags FROM gateways WHERE SerialNumber = 'QSN9001'"), '4');
  },

  'exclude and include round-trip through the gateways table': async (context, assert) => {
    const { page } = context;
    await waitFor(async () => (await rowCells(page, '0002'))?.['Excluded/Reduced'] === '', '0002 reporting');
    await contextAction(page, '0002', 'Exclude From Routing');
    await waitFor(async () => (await rowCells(page, '0002'))['Excluded/Reduced'] === 'X', 'X shown');
    assert.equal(await sql(context, "SELECT Flags & 4 FROM gateways WHERE SerialNumber = 'QSN0002'"), '4');
    // Only Include is offered for an excluded gateway.
    await page.locator('#gateway-rows tr[data-uid]', { has: page.locator('td:text-is("0002")') }).click({ button: 'right' });
    assert.equal(await page.getAttribute('#context-menu .menu-item:has-text("Exclude From Routing")', 'aria-disabled'), 'true');
    await page.click('#context-menu .menu-item:has-text("Include In Routing")');
    await waitFor(async () => (await rowCells(page, '0002'))['Excluded/Reduced'] === '', 'X removed');
    assert.equal(await sql(context, "SELECT Flags & 4 FROM gateways WHERE SerialNumber = 'QSN0002'"), '0');
  },

  'reduce to 50 shows the marker and the channel sums': async (context, assert) => {
    const { page } = context;
    await contextAction(page, '0003', 'Reduce Channels');
    await page.fill('#reduce-to', '150');
    await page.click('.dialog .buttons button:has-text("OK")');
    await page.waitForSelector('.dialog .message:has-text("Please enter a value between 0 and 100")');
    await page.click('.dialog:has(.message) button:has-text("OK")');
    await page.fill('#reduce-to', '50');
    await page.click('.dialog .buttons button:has-text("OK")');
    const cells = await waitFor(async () => {
      const c = await rowCells(page, '0003');
      return c['Excluded/Reduced'] === 'R(50.00)' ? c : null;
    }, 'R(50.00)');
    assert.ok(Number(cells['Maximum Ctrls']) <= 2, `permitted ${cells['Maximum Ctrls']} of 4 channels at 50 %`);
    assert.equal(await sql(context, "SELECT ChannelReduction FROM gateways WHERE SerialNumber = 'QSN0003'"), '50');
    await contextAction(page, '0003', 'Use All Channels');
    await waitFor(async () => (await rowCells(page, '0003'))['Excluded/Reduced'] === '', 'marker removed');
  },

  'sorting a column twice reverses it and survives a reload': async (context, assert) => {
    const { page } = context;
    await page.click('#gateway-header th:has-text("Name")');
    await waitFor(async () => (await page.getAttribute('#gateway-header th[data-column="1"]', 'aria-sort')) === 'ascending', 'ascending');
    const ascending = await columnTexts(page, 'Name');
    assert.deepEqual(ascending, [...ascending].sort());
    await page.click('#gateway-header th:has-text("Name")');
    await waitFor(async () => (await page.getAttribute('#gateway-header th[data-column="1"]', 'aria-sort')) === 'descending', 'descending');
    const descending = await columnTexts(page, 'Name');
    assert.deepEqual(descending, [...ascending].reverse());
    await page.reload();
    await page.waitForSelector('#gateway-rows tr[data-uid]');
    assert.equal(await page.getAttribute('#gateway-header th[data-column="1"]', 'aria-sort'), 'descending');
    assert.deepEqual(await columnTexts(page, 'Name'), descending);
    const stored = await import('node:fs').then((fs) => fs.readFileSync(context.config, 'utf8'));
    assert.match(stored, /\[ColumnSort\][^[]*CallListView = 2\b/);
  },
});
