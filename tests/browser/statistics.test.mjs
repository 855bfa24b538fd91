// The statistics views against seeded statistics rows: "General Statistics" and "Daily
// Statistics" of a gateway from the list's context menu, "Call statistics" from the View
// menu, each with its rows and (daily, call) its chart drawn under the page's
// Content-Security-Policy. With CALLVANE_SCREENSHOT_DIR set, the daily view is saved there
// as daily-statistics.png (the picture in the docs).
import { join } from 'node:path';
import { run, login, waitFor, sql } from './harness.mjs';

async function showStatistics(page, serial, which) {
  await page.locator('#gateway-rows tr[data-uid]', { has: page.locator(`td:text-is("${serial}")`) }).click({ button: 'right' });
  await page.hover('#context-menu .menu-item:has-text("Show Statistics")');
  await page.click(`#context-menu .popup-menu .menu-item:has-text("${which}")`);
}

const listRows = (page, caption) => page.$$eval(`.dialog-window[aria-label="${caption}"] .dialog-list tbody tr`,
  (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));

async function chartDrawn(page, caption) {
  const figure = `.dialog-window[aria-label="${caption}"] figure.statistics-chart`;
  await waitFor(async () => (await page.getAttribute(figure, 'data-drawn')) === 'true', `the chart of ${caption}`);
  return { days: await page.getAttribute(figure, 'data-days'), canvas: await page.locator(`${figure} canvas`).count() };
}

const blocked = [];

await run('statistics', {
  'seeded statistics rows': async (context) => {
    await sql(context, "INSERT INTO gatewaystatistic VALUES ('0001', 120, 90, 2, 1, 3, 20, 4, NOW()), ('0002', 5, 5, 0, 0, 0, 0, 0, NOW())");
    const days = [['2026-03-01', 80, 60], ['2026-03-02', 95, 80], ['2026-03-03', 60, 30], ['2026-03-04', 110, 99], ['2026-03-05', 70, 49]];
    const values = days.map(([day, calls, accepted]) => `('0001', ${calls}, ${accepted}, 0, 0, 1, ${calls - accepted - 1}, 0, '${day} 00:10:00')`);
    await sql(context, `INSERT INTO dailygatewaystatistic VALUES ${values.join(', ')}, ('0002', 9, 9, 0, 0, 0, 0, 0, '2026-03-02 00:10:00')`);
    await sql(context, `INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RoutedGW, RejectReason, LastUpdate) VALUES
      ('100', '491511234', '491511234', '127.0.0.11', NULL, '2026-03-01 10:00:00'),
      ('101', '491515678', '491515678', NULL, 'No channel available', '2026-03-01 11:00:00'),
      ('102', '491519999', '491519999', '127.0.0.12', NULL, '2026-03-02 09:00:00'),
      ('103', '331234', '331234', '127.0.0.12', NULL, '2026-03-02 09:00:00')`);
  },

  'general statistics of the chosen gateway': async (context, assert) => {
    const { page } = context;
    page.on('console', (message) => { if (/Content.Security.Policy/i.test(message.text())) blocked.push(message.text()); });
    await login(context);
    await showStatistics(page, '0001', 'General');
    await page.waitForSelector('.dialog-window[aria-label="General Statistics"] .dialog-list tbody tr');
    assert.deepEqual(await listRows(page, 'General Statistics'), [['0001', '120', '90', '2', '1', '3', '20', '4']]);
    await page.click('.dialog-window[aria-label="General Statistics"] .buttons button:has-text("OK")');
  },

  'daily statistics of the chosen days with the chart': async (context, assert) => {
    const { page } = context;
    await showStatistics(page, '0001', 'Daily');
    await page.waitForSelector('.dialog[aria-label="Date Selection"]');
    assert.equal(await page.textContent('.dialog[aria-label="Date Selection"] label[for="daily-from"]'), 'From Date:');
    assert.equal(await page.textContent('.dialog[aria-label="Date Selection"] label[for="daily-to"]'), 'To Date:');
    await page.fill('#daily-from', '2026-03-02');
    await page.fill('#daily-to', '2026-03-05');
    await page.click('.dialog[aria-label="Date Selection"] button:has-text("Show Statistics")');
    await page.waitForSelector('.dialog-window[aria-label="Daily Statistics"] .dialog-list tbody tr');
    const rows = await listRows(page, 'Daily Statistics');
    assert.deepEqual(rows.map((r) => [r[0], r[1], r[8]]), [['0001', '95', '2026-03-02 00:10:00'], ['0001', '60', '2026-03-03 00:10:00'],
      ['0001', '110', '2026-03-04 00:10:00'], ['0001', '70', '2026-03-05 00:10:00']]);
    assert.deepEqual(await chartDrawn(page, 'Daily Statistics'), { days: '4', canvas: 1 });
    assert.match(await page.textContent('.dialog-window[aria-label="Daily Statistics"] .u-legend'), /Calls.*Accepted calls.*ASR \(%\)/s);
    if (process.env.CALLVANE_SCREENSHOT_DIR) {
      await page.locator('.dialog-window[aria-label="Daily Statistics"]').screenshot({ path: join(process.env.CALLVANE_SCREENSHOT_DIR, 'daily-statistics.png') });
    }
    await page.click('.dialog-window[aria-label="Daily Statistics"] .buttons button:has-text("OK")');
  },

  'call statistics of a called-party pattern with the chart': async (context, assert) => {
    const { page } = context;
    await page.click('.menubar .top:has-text("View")');
    await page.click('.menu-item:has-text("Show call statistics")');
    await page.waitForSelector('.dialog[aria-label="Called party selection"]');
    assert.equal(await page.textContent('label[for="called-party"]'), 'Called party string:');
    await page.fill('#called-party', '^49151');
    await page.click('.dialog[aria-label="Called party selection"] button:has-text("OK")');
    await page.waitForSelector('.dialog-window[aria-label="Call statistics"] .dialog-list tbody tr');
    const rows = await listRows(page, 'Call statistics');
    assert.deepEqual(rows.map((r) => [r[1], r[3], r[5]]), [['491511234', '127.0.0.11', ''], ['491515678', '', 'No channel available'],
      ['491519999', '127.0.0.12', '']]);
    assert.deepEqual(await chartDrawn(page, 'Call statistics'), { days: '2', canvas: 1 });
    await page.click('.dialog-window[aria-label="Call statistics"] .buttons button:has-text("OK")');
    assert.deepEqual(blocked, []);
  },
}, { simulate: false });
