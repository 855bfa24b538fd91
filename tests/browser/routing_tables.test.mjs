// The iMNP groups, customer groups and iMNPs dialogs: add, edit, delete and their checks.
import {
  run, login, sql, waitFor, openDialog, listRows, clickRow, answerMessage,
} from './harness.mjs';

const dialog = (caption) => `[role=dialog][aria-label="${caption}"]`;

await run('routing_tables', {
  'iMNP groups: a new code creates its group, the last deleted code removes it': async ({ page, ...context }, assert) => {
    await login({ page, ...context });
    const win = await openDialog(page, 'Options', 'iMNP Groups', 'iMNP Groups');
    assert.ok((await listRows(page, win)).some((r) => r[1] === 'Berlin PBX' && r[2] === '49301' && r[4] === '127.0.0.20' && r[5] === '1'));
    const edit = dialog('Add/Edit iMNP Group');
    for (const code of ['49888', '49889']) {
      await page.click(`${win} button:text-is("Add...")`);
      await page.fill(`${edit} #group-name`, 'Test Group');
      await page.fill(`${edit} #group-code`, code);
      await page.fill(`${edit} #group-label`, 'Test');
      await page.click(`${edit} button:text-is("OK")`);
      await waitFor(async () => (await listRows(page, win)).some((r) => r[2] === code), `code ${code}`);
    }
    assert.equal(await sql(context, "SELECT COUNT(*) FROM gatewaygroup WHERE GroupName = 'Test Group'"), '1');

    // An address field takes dotted quads only: the dialog stays open.
    await clickRow(page, win, '49888', { clickCount: 2 });
    await page.fill(`${edit} #group-route`, '10.0.0');
    await page.click(`${edit} button:text-is("OK")`);
    assert.ok(await page.isVisible(edit));
    await page.fill(`${edit} #group-route`, '10.0.0.7');
    await page.fill(`${edit} #group-label`, 'Changed');
    await page.click(`${edit} button:text-is("OK")`);
    await waitFor(async () => (await listRows(page, win)).some((r) => r[2] === '49888' && r[3] === 'Changed' && r[4] === '10.0.0.7'), 'the changed row');

    await clickRow(page, win, '49888');
    await page.click(`${win} button:text-is("Delete")`);
    await waitFor(async () => !(await listRows(page, win)).some((r) => r[2] === '49888'), 'one code gone');
    assert.equal(await sql(context, "SELECT COUNT(*) FROM gatewaygroup WHERE GroupName = 'Test Group'"), '1');
    await clickRow(page, win, '49889');
    await page.click(`${win} button:text-is("Delete")`);
    await waitFor(async () => !(await listRows(page, win)).some((r) => r[2] === '49889'), 'the last code gone');
    assert.equal(await sql(context, "SELECT COUNT(*) FROM gatewaygroup WHERE GroupName = 'Test Group'"), '0');
    await page.click(`${win} button:text-is("Close")`);
  },

  'customer groups: the prefix length is checked': async ({ page, ...context }, assert) => {
    const win = await openDialog(page, 'Options', 'Customer Groups', 'Customer Groups');
    assert.deepEqual((await listRows(page, win))[0], ['1', 'Demo Telecom', '101', '4', '2']);
    const edit = dialog('Customer Group');
    await page.click(`${win} button:text-is("Add...")`);
    await page.fill(`${edit} #customer-name`, "O'Reilly Voice");
    await page.fill(`${edit} #customer-prefix`, '10');
    await page.fill(`${edit} #customer-overlap`, '3');
    await page.fill(`${edit} #customer-order`, '1,2');
    await page.click(`${edit} button:text-is("OK")`);
    await answerMessage(page, 'Customer prefix should be exactly 3 characters');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'customer-prefix');
    await page.fill(`${edit} #customer-prefix`, ' 103 ');
    await page.click(`${edit} button:text-is("OK")`);
    await waitFor(async () => (await listRows(page, win)).some((r) => r[1] === "O'Reilly Voice" && r[2] === '103' && r[3] === '3' && r[4] === '1,2'), 'the new customer');

    await clickRow(page, win, "O'Reilly Voice", { clickCount: 2 });
    await page.fill(`${edit} #customer-overlap`, '9');
    await page.click(`${edit} button:text-is("OK")`);
    await waitFor(async () => (await listRows(page, win)).some((r) => r[1] === "O'Reilly Voice" && r[3] === '9'), 'the changed customer');

    await clickRow(page, win, "O'Reilly Voice");
    await page.click(`${win} button:text-is("Delete")`);
    await waitFor(async () => (await listRows(page, win)).length === 2, 'the customer gone');
    assert.equal(await sql(context, 'SELECT COUNT(*) FROM customer'), '2');
    await page.click(`${win} button:text-is("Close")`);
  },

  'iMNPs: servers are added, edited and deleted': async ({ page, ...context }, assert) => {
    const win = await openDialog(page, 'Options', 'iMNP List', 'iMNPs');
    assert.deepEqual(await listRows(page, win), [['1', '127.0.0.1', '5555']]);
    const edit = dialog('Add/Edit iMNP');
    await page.click(`${win} button:text-is("Add...")`);
    await page.fill(`${edit} #imnp-address`, '10.1.1.1');
    await page.fill(`${edit} #imnp-port`, '70000');
    await page.click(`${edit} button:text-is("OK")`);
    await answerMessage(page, 'Port must be a whole number from 0 to 65535.');
    await page.fill(`${edit} #imnp-port`, '7000');
    await page.click(`${edit} button:text-is("OK")`);
    await waitFor(async () => (await listRows(page, win)).some((r) => r[1] === '10.1.1.1' && r[2] === '7000'), 'the new server');

    await clickRow(page, win, '10.1.1.1', { clickCount: 2 });
    await page.fill(`${edit} #imnp-port`, '7001');
    await page.click(`${edit} button:text-is("OK")`);
    await waitFor(async () => (await listRows(page, win)).some((r) => r[1] === '10.1.1.1' && r[2] === '7001'), 'the changed server');

    await clickRow(page, win, '10.1.1.1');
    await page.click(`${win} button:text-is("Delete")`);
    await waitFor(async () => (await listRows(page, win)).length === 1, 'the server gone');
    assert.equal(await sql(context, 'SELECT COUNT(*) FROM imnp'), '1');
    await page.click(`${win} button:text-is("Close")`);
  },
}, { simulate: false });
