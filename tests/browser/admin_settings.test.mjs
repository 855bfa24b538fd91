// The settings dialogs: Users and IP Addresses / Radius Secrets (list, edit dialog, masks),
// Configure Callvane with its SIP response codes, and Routing Priorities.
import { run, login, waitFor, sql } from './harness.mjs';

const win = (page, caption) => page.locator(`[role=dialog][aria-label="${caption}"]`);
const press = (dialog, text) => dialog.locator('.buttons button', { hasText: text }).first().click();

async function menu(page, top, item) {
  await page.click(`.menubar .top:has-text("${top}")`);
  await page.click(`.menu-item .text:text-is("${item}")`);
}

// Waits for the message box, checks its text and closes it.
async function messageBox(page, assert, text) {
  const box = win(page, 'Callvane').last();
  await box.waitFor();
  assert.equal(await box.locator('.message').textContent(), text);
  await press(box, 'OK');
  await box.waitFor({ state: 'detached' });
}

const cellTexts = (dialog) => dialog.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));

await run('admin_settings', {
  'users: a refused form stays open, masks keep the password, rows are added and deleted': async (context, assert) => {
    const { page } = context;
    await login(context);
    await menu(page, 'Options', 'Users...');
    const users = win(page, 'Users');
    await users.waitFor();
    const rows = await cellTexts(users);
    assert.deepEqual(rows.map((r) => r[0]), ['gw-user', 'sip-trunk']);
    assert.ok(rows.every((r) => r[1] === '********'));

    await press(users, 'Add...');
    const add = win(page, 'Add User');
    await add.locator('#edit-name').fill('new-user');
    await add.locator('#edit-password').fill('n3w-pass');
    await press(add, 'OK');
    await messageBox(page, assert, 'Please repeat password');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-repeat');
    await add.locator('#edit-repeat').fill('n3w-pass');
    await press(add, 'OK');
    await add.waitFor({ state: 'detached' });
    await waitFor(async () => (await cellTexts(users)).some((r) => r[0] === 'new-user'), 'the new row');
    assert.equal(await sql(context, "SELECT Password FROM accesstable WHERE UserName = 'new-user'"), 'n3w-pass');

    // Edit: the password fields hold the mask; renaming keeps the stored password.
    await users.locator('tbody tr', { hasText: 'gw-user' }).click();
    await press(users, 'Edit...');
    const edit = win(page, 'Edit User');
    assert.equal(await edit.locator('#edit-password').inputValue(), '********');
    await edit.locator('#edit-name').fill('gw-user-2');
    await press(edit, 'OK');
    await edit.waitFor({ state: 'detached' });
    assert.equal(await sql(context, "SELECT Password FROM accesstable WHERE UserName = 'gw-user-2'"), 'demo-pass');

    await users.locator('tbody tr', { hasText: 'new-user' }).click();
    await press(users, 'Delete');
    await waitFor(async () => !(await cellTexts(users)).some((r) => r[0] === 'new-user'), 'the row deleted');
    assert.equal(await sql(context, "SELECT COUNT(*) FROM accesstable WHERE UserName = 'new-user'"), '0');
    for (const secret of ['demo-pass', 'trunk-pass', 'n3w-pass']) {
      assert.ok(!(await page.content()).includes(secret), secret);
    }

    await users.locator('#opt-RequireSipAuthentication').check();
    await press(users, 'OK');
    await users.waitFor({ state: 'detached' });
  },

  'secrets: a blank secret is accepted, the default secret stays masked': async (context, assert) => {
    const { page } = context;
    await menu(page, 'Options', 'IP Adresses / Radius Secrets...');
    const secrets = win(page, 'IP Addresses / Radius Secrets');
    await secrets.waitFor();
    assert.equal(await secrets.locator('#opt-DefaultSecret').inputValue(), '********');
    await press(secrets, 'Add...');
    const add = win(page, 'Add IP Address / Radius Secret');
    assert.ok(await add.textContent().then((t) => t.includes('If you are not using Radius, you can leave the secret blank.')));
    await add.locator('#edit-name').fill('10.9.8.7');
    await press(add, 'OK');
    await add.waitFor({ state: 'detached' });
    await waitFor(async () => (await cellTexts(secrets)).some((r) => r[0] === '10.9.8.7' && r[1] === ''), 'the blank secret');
    assert.deepEqual((await cellTexts(secrets)).find((r) => r[0] === '127.0.0.1').slice(0, 2), ['127.0.0.1', '********']);
    assert.ok(!(await page.content()).includes('demo-secret'));
    await press(secrets, 'Cancel');
  },

  'configure: ports and SIP codes are checked, a change asks for a restart': async (context, assert) => {
    const { page } = context;
    await menu(page, 'File', 'Configure Callvane...');
    const dialog = win(page, 'Configure Callvane');
    await dialog.waitFor();
    assert.equal(await dialog.locator('#cfg-RedeZidadorDBPassword').inputValue(), '********');
    assert.ok((await dialog.textContent()).includes(' (UDP and TCP)'));

    await press(dialog, 'Response codes');
    const codes = win(page, 'SIP response codes');
    assert.ok((await codes.textContent()).includes('Default: 503'));
    await codes.locator('#sip-NoFreeChannel').fill('599');
    await press(codes, 'OK');
    await messageBox(page, assert, 'Unknown SIP response code 599');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sip-NoFreeChannel');
    await codes.locator('#sip-NoFreeChannel').fill('486');
    await press(codes, 'OK');
    await codes.waitFor({ state: 'detached' });

    await dialog.locator('#cfg-SipUdpPort').fill('70000');
    await press(dialog, 'OK');
    await messageBox(page, assert, 'Please enter a port number between 1 and 65535.');
    await dialog.locator('#cfg-SipUdpPort').fill('5070');
    await press(dialog, 'OK');
    await messageBox(page, assert, 'In order for the changes to take effect, please restart the Callvane');
    await dialog.waitFor({ state: 'detached' });
  },

  'routing priorities: the order is saved, VoIP profile basis without profiles gives the hint': async (context, assert) => {
    const { page } = context;
    await menu(page, 'Options', 'Routing Priorities...');
    const dialog = win(page, 'Routing Priorities');
    await dialog.waitFor();
    // The button names the number of rules (the demo data holds one).
    const rules = await sql(context, 'select count(*) from routingrules');
    await waitFor(async () => (await dialog.locator('#rp-extended-routing').textContent()) === `Extended Routing (${rules})`, 'the rule count');
    await dialog.locator('#rp-EnableAdvancedRouting').check();
    await dialog.locator('#rp-acd').check();
    await dialog.locator('#rp-acd-asc').check();
    await dialog.locator('#rp-basis-voip').check();
    assert.ok(await dialog.locator('#rp-rssi').isDisabled());
    assert.equal(await dialog.locator('#rp-asr-rank option[value="2"]').isDisabled(), true);
    await dialog.locator('#rp-ThresholdReduceTo').fill('120');
    await press(dialog, 'OK');
    await messageBox(page, assert, 'Please enter a value between 0 and 100');
    await dialog.locator('#rp-ThresholdReduceTo').fill('60');
    await press(dialog, 'OK');
    await messageBox(page, assert, 'Please come back and select a valid VoIP Profile after VoIP statistic info is received\n         OR\nUse GSM statistics');
    await dialog.waitFor({ state: 'detached' });

    // Opened again, the dialog reads the stored order back.
    await menu(page, 'Options', 'Routing Priorities...');
    await dialog.waitFor();
    assert.equal(await dialog.locator('#rp-acd').isChecked(), true);
    assert.equal(await dialog.locator('#rp-acd-asc').isChecked(), true);
    assert.equal(await dialog.locator('#rp-ThresholdReduceTo').inputValue(), '60');

    // "Extended Routing" opens the rule editor with the demo's rule.
    await dialog.locator('#rp-extended-routing').click();
    const editor = win(page, 'Extended Routing Rules');
    await editor.waitFor();
    await waitFor(async () => (await editor.locator('table.dialog-list tbody tr').count()) === Number(rules), 'the rules listed');
    await press(editor, 'Cancel');
    await editor.waitFor({ state: 'detached' });
    await press(dialog, 'Cancel');
  },
}, { simulate: false });
