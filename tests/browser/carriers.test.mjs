// The carriers dialog: fill, add (plain and prefilled from a selected row), the prefix and
// iMNP id check, edit, delete, and the prefix priority editor.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  run, login, sql, waitFor, openDialog, listRows, clickRow, answerMessage,
} from './harness.mjs';

const WINDOW = '[role=dialog][aria-label="Carriers"]';

const editDialog = (caption) => `[role=dialog][aria-label="${caption}"]`;

await run('carriers', {
  'carriers are added, checked, edited and deleted': async ({ page, ...context }, assert) => {
    await login({ page, ...context });
    await openDialog(page, 'Options', 'Carriers', 'Carriers');
    const rows = await listRows(page, WINDOW);
    const telekom = rows.find((r) => r[0] === 'Telekom');
    assert.deepEqual(telekom, ['Telekom', '26201', '49151,49160,49170,49171,49175', '1', '1', '1,1,1,1,1', 'No']);
    if (process.env.CALLVANE_DOCS_SCREENSHOTS) {
      mkdirSync(process.env.CALLVANE_DOCS_SCREENSHOTS, { recursive: true });
      await page.locator(WINDOW).screenshot({ path: join(process.env.CALLVANE_DOCS_SCREENSHOTS, 'carriers-dialog.png') });
    }

    // A new carrier: two prefixes need two iMNP ids (the demo has one iMNP server).
    await page.click(`${WINDOW} button:text-is("Add...")`);
    const add = editDialog('Add Carrier');
    await page.fill(`${add} #carrier-name`, 'Test Mobile');
    await page.fill(`${add} #carrier-lain`, '26209');
    await page.fill(`${add} #carrier-prefix`, '4999, 49990.');
    await page.fill(`${add} #carrier-subid`, '3');
    await page.selectOption(`${add} #carrier-imnp-list`, '1');
    await page.click(`${add} button:text-is("OK")`);
    await answerMessage(page, 'Number of carrier prefixes and iMNP Ids do not match;\nSpecify iMNP Id for each carrier prefix.');
    assert.equal(await page.inputValue(`${add} #carrier-prefix`), '4999, 49990.', 'the dialog keeps what was typed');
    await page.selectOption(`${add} #carrier-imnp-list`, '1');
    assert.equal(await page.inputValue(`${add} #carrier-imnp`), '1,1');
    await page.click(`${add} button:text-is("OK")`);
    await waitFor(async () => (await listRows(page, WINDOW)).some((r) => r[0] === 'Test Mobile'), 'the new row');
    const added = (await listRows(page, WINDOW)).find((r) => r[0] === 'Test Mobile');
    assert.deepEqual(added.slice(1), ['26209', '4999,49990', added[3], '3', '1,1', 'No']);
    assert.equal(await sql(context, `SELECT GROUP_CONCAT(Prefix ORDER BY Prefix) FROM carrierprefix WHERE CarrierId = ${added[3]}`), '4999,49990');

    // Add with a selected row: prefilled from it.
    await clickRow(page, WINDOW, 'Test Mobile');
    await page.click(`${WINDOW} button:text-is("Add...")`);
    assert.equal(await page.inputValue(`${add} #carrier-name`), 'Please insert');
    assert.equal(await page.inputValue(`${add} #carrier-lain`), '26209');
    assert.equal(await page.inputValue(`${add} #carrier-subid`), '4');
    await page.click(`${add} button:text-is("Cancel")`);

    // Edit by double click: the caption names the id; the name changes.
    await clickRow(page, WINDOW, 'Test Mobile', { clickCount: 2 });
    const edit = editDialog(`Edit Carrier ID:${added[3]}`);
    await page.fill(`${edit} #carrier-name`, 'Test Mobile 2');
    await page.fill(`${edit} #carrier-prefix`, '4999');
    await page.click(`${edit} button:has-text("Clear")`);
    await page.selectOption(`${edit} #carrier-imnp-list`, '1');
    await page.click(`${edit} button:text-is("OK")`);
    await waitFor(async () => (await listRows(page, WINDOW)).some((r) => r[0] === 'Test Mobile 2' && r[2] === '4999'), 'the edited row');

    // A LAIN:SubId another carrier has: the database refuses, its text is shown, nothing changed.
    await clickRow(page, WINDOW, 'Test Mobile 2', { clickCount: 2 });
    await page.fill(`${edit} #carrier-lain`, '26201');
    await page.fill(`${edit} #carrier-subid`, '1');
    await page.click(`${edit} button:text-is("OK")`);
    await answerMessage(page, /^\[ERR\] CDlgCarrierList::DBChangeCarrierPrefixes Error: Duplicate entry '26201-1'/);
    await page.click(`${edit} button:text-is("Cancel")`);
    assert.equal(await sql(context, `SELECT CONCAT(LAIN, ':', CarrierSubId) FROM carriers WHERE CarrierId = ${added[3]}`), '26209:3');

    await clickRow(page, WINDOW, 'Test Mobile 2');
    await page.click(`${WINDOW} button:text-is("Delete")`);
    await waitFor(async () => !(await listRows(page, WINDOW)).some((r) => r[0] === 'Test Mobile 2'), 'the row gone');
    assert.equal(await sql(context, `SELECT COUNT(*) FROM carrierprefix WHERE CarrierId = ${added[3]}`), '0');
    await page.click(`${WINDOW} button:text-is("Close")`);
  },

  'the priority editor reorders the carriers of a prefix': async ({ page, ...context }, assert) => {
    await openDialog(page, 'Options', 'Carriers', 'Carriers');
    await clickRow(page, WINDOW, 'Telekom Prepaid');
    await page.click(`${WINDOW} button:text-is("Carrier Prefix Priorities...")`);
    const priorities = '[role=dialog][aria-label="Carrier Prefix Priorities"]';
    await page.waitForSelector(`${priorities} tbody tr`);
    assert.deepEqual(await listRows(page, priorities), [['49151', 'Telekom Prepaid', '2']]);
    await clickRow(page, priorities, '49151');
    await page.click(`${priorities} button:text-is("Edit...")`);
    const editor = '[role=dialog][aria-label="Edit the priority column using double click and enter and close the window..."]';
    await page.waitForSelector(`${editor} tbody tr`);
    assert.deepEqual(await listRows(page, editor), [['49151', 'Telekom', '1'], ['49151', 'Telekom Prepaid', '2']]);
    await page.dblclick(`${editor} tbody tr:has(td:text-is("Telekom Prepaid")) td:nth-child(3)`);
    await page.fill(`${editor} input.cell-edit`, '0');
    await page.press(`${editor} input.cell-edit`, 'Enter');
    await page.click(`${editor} button:text-is("Close")`);
    await answerMessage(page, 'Do you really want to apply the changes?', 'Yes');
    await waitFor(async () => (await listRows(page, priorities))[0]?.[2] === '0', 'the new priority');
    assert.equal(await sql(context, "SELECT Priority FROM carrierprefix WHERE CarrierId = 4 AND Prefix = '49151'"), '0');
    await page.click(`${priorities} button:text-is("Close")`);
    await page.click(`${WINDOW} button:text-is("Close")`);
  },
}, { simulate: false });
