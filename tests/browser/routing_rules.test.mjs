// The extended routing rules' editor in the real callvane: a rule added in the editor is
// refused while its pattern does not compile, shows in the dry run which SIM it would take
// (stamping nothing), and after OK the next RADIUS request follows it.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import {
  SKIP, dbServer, sql, startSimulator, launchBrowser, login, waitFor, startCallvane, stopCallvane, radclient,
} from './harness.mjs';

const db = dbServer();
if (!db) { console.log('routing_rules: no test database (run through scripts/test.sh); skipped'); process.exit(SKIP); }
if (!existsSync('/usr/bin/chromium') || !process.env.CALLVANE || !process.env.GATEWAY_SIM) {
  console.log('routing_rules: no chromium or callvane; skipped');
  process.exit(SKIP);
}
const dir = mkdtempSync(join(tmpdir(), 'cvrules-'));
const context = {
  db, dir, config: join(dir, 'Callvane.ini'), simulators: [],
  database: `cvrules_${process.pid}_${Math.floor(Math.random() * 1e6)}`,
};
let failed = false;
try {
  await startCallvane(context);
  startSimulator(context);
  const page = await launchBrowser(context);
  await login(context);
  // The gateways count as silent until they report; the rule's SIMs need theirs in routing.
  await waitFor(async () => (await sql(context, 'SELECT COUNT(*) FROM gateways WHERE GWStatus = 0')) === '6', 'the farm reporting');

  await page.evaluate(() => { import('/assets/dialogs/rules.js').then((m) => m.open()); });
  const win = page.getByRole('dialog', { name: 'Extended Routing Rules' });
  await win.waitFor();
  const rows = win.locator('table.dialog-list tbody tr');
  await waitFor(async () => (await rows.count()) === 1, 'the demo rule listed');
  assert.match(await rows.first().textContent(), /SIM by LAIN/);

  // Add: a pattern that does not compile keeps the editor open with the regex error.
  await win.getByRole('button', { name: 'Add...' }).click();
  const editor = page.getByRole('dialog', { name: 'Route Scripting' });
  await editor.waitFor();
  await page.fill('#rule-name', 'Hamburg');
  await page.fill('#rule-dad', '^77(\\d+');
  await page.fill('#rule-selector', 'gateway.info2 = {oad}');
  await page.fill('#rule-translation', '{dad.1}');
  await page.check('#rule-quotes');
  await page.check('#rule-stop');
  await editor.getByRole('button', { name: 'OK' }).click();
  const box = page.getByRole('dialog', { name: 'Callvane' });
  await box.waitFor();
  assert.match(await box.textContent(), /DAD: Regex processing failure\. \d+: missing \)/);
  await box.getByRole('button', { name: 'OK' }).click();
  await page.fill('#rule-dad', '^77(\\d+)$');
  await editor.getByRole('button', { name: 'OK' }).click();
  await editor.waitFor({ state: 'detached' });
  await waitFor(async () => (await rows.count()) === 2, 'the new rule listed');
  // Up: the new rule goes first.
  await rows.nth(1).click();
  await win.getByRole('button', { name: 'Up' }).click();
  assert.match(await rows.first().textContent(), /Hamburg/);
  // A rule added and deleted again is gone from the list.
  await win.getByRole('button', { name: 'Add...' }).click();
  await page.fill('#rule-name', 'scratch');
  await editor.getByRole('button', { name: 'OK' }).click();
  await waitFor(async () => (await rows.count()) === 3, 'the scratch rule listed');
  await rows.nth(2).click();
  await win.getByRole('button', { name: 'Delete' }).click();
  await waitFor(async () => (await rows.count()) === 2, 'the scratch rule deleted');
  assert.doesNotMatch(await win.locator('table.dialog-list tbody').textContent(), /scratch/);

  // The dry run names rule, condition, SIM and number, and stamps nothing.
  await page.fill('#rules-test-oad', 'HAM');
  await page.fill('#rules-test-dad', '7712345');
  await win.getByRole('button', { name: 'Test', exact: true }).click();
  const outcome = page.locator('#rules-test-outcome');
  await waitFor(async () => (await outcome.textContent()).includes('Number:'), 'the dry run');
  const text = await outcome.textContent();
  assert.match(text, /Rule: Hamburg, priority 1; result 0/);
  assert.match(text, /Condition: gateways\.gwuserinfo2 = 'HAM'/);
  assert.match(text, /on gateway 0006 127\.0\.0\.16/);
  assert.match(text, /Number: 12345/);
  const stamped = `SELECT COUNT(*) FROM \`${context.ostraDatabase}\`.simcards WHERE LastCVNExtendedUse IS NOT NULL`;
  assert.equal(await sql(context, stamped), '0');
  assert.equal(await sql(context, 'SELECT COUNT(*) FROM routingrules'), '1');

  // OK stores the list; the routing service takes the new rule at once.
  await win.getByRole('button', { name: 'OK' }).click();
  await win.waitFor({ state: 'detached' });
  assert.equal(await sql(context, "SELECT GROUP_CONCAT(CONCAT(Priority, ':', name) ORDER BY Priority) FROM routingrules"),
    '1:Hamburg,2:SIM by LAIN');
  const answer = await radclient(context, '7712345', 'HAM');
  assert.match(answer, /Received Access-Accept/, answer);
  assert.match(answer, /h323-redirect-ip-address=127\.0\.0\.16/, answer);
  assert.match(answer, /h323-redirect-number=12345/, answer);
  assert.equal(await sql(context, stamped), '1');
  console.log('ok the rule editor adds, tests and saves a rule that routing follows');
} catch (error) {
  failed = true;
  console.log(`not ok routing_rules: ${error.stack || error}`);
  await context.page?.screenshot({ path: join(tmpdir(), 'cvrules-failed.png') }).catch(() => {});
} finally {
  await context.browser?.close().catch(() => {});
  for (const child of context.simulators) child.kill('SIGTERM');
  await stopCallvane(context);
  rmSync(dir, { recursive: true, force: true });
}
console.log(`${failed ? 0 : 1} passed, ${failed ? 1 : 0} failed`);
process.exit(failed ? 1 : 0);
