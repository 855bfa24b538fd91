// The gateway import from the demo gateway system's database: the question with the masked
// password, "Select customers" with its minimum, one "Import conflict" remembered for the
// rest, the result message and the gateway list's rows.
import { run, login, rowCells, waitFor, sql } from './harness.mjs';

const ostra = (context) => `${context.database}_ostra`;

await run('import', {
  'gateways of one chosen customer with a remembered overwrite': async (context, assert) => {
    const { page } = context;
    await sql(context, `UPDATE ${ostra(context)}.gateways SET Name = CONCAT(Name, ' imported'), IPAddr = '127.0.0.99' WHERE GatewayId = 4`);
    await sql(context, 'UPDATE gateways SET Flags = 0, CustomerId = 7');
    await login(context);
    await page.click('.menubar .top:has-text("File")');
    await page.click('.menu-item:has-text("Import Ostra Gateway Settings...")');

    const question = await page.textContent('.dialog .message');
    assert.match(question, /^Importing gateways from Ostra database:\n\nHost: 127\.0\.0\.1\nPort: \d+\nName: cvweb_\w+_ostra\nUser: \w+\nPassword: \*{8}\n\n/);
    assert.ok(!question.includes(`Password: ${context.db.password}\n`) || context.db.password === '********');
    await page.click('.dialog button:has-text("Yes")');

    const select = '.dialog[aria-label="Select customers"]';
    await page.waitForSelector(select);
    assert.deepEqual(await page.$$eval(`${select} label`, (ls) => ls.map((l) => l.textContent)), ['Demo Telecom', 'Acme Voice']);
    await page.click(`${select} .buttons button:has-text("OK")`);
    await waitFor(async () => (await page.textContent('.dialog:last-child .message').catch(() => '')) === 'Please select at least 1 customer!', 'the minimum message');
    await page.click('.dialog:last-child button:has-text("OK")');
    assert.equal(await page.locator(select).count(), 1);
    await page.check(`${select} label:has-text("Acme Voice") input`);
    await page.click(`${select} .buttons button:has-text("OK")`);

    const conflict = '.dialog[aria-label="Import conflict"]';
    await page.waitForSelector(conflict);
    assert.equal(await page.textContent(`${conflict} .import-question`),
      "The gateway with the serial number 'QSN0004' of customer 'Acme Voice' already exists in the Callvane. Do you want to overwrite it?");
    assert.equal(await page.textContent(`${conflict} .import-ostra`), 'Ostra gateway\n\nMunich-1 imported\nQSN0004\n127.0.0.99\n');
    assert.equal(await page.textContent(`${conflict} .import-callvane`), 'Callvane gateway\n\nMunich-1\nQSN0004\n127.0.0.14');
    await page.check('#import-remember');
    await page.click(`${conflict} button:has-text("Yes")`);

    await waitFor(async () => {
      const texts = await page.$$eval('.dialog .message', (ms) => ms.map((m) => m.textContent));
      return texts.includes('2 gateway datasets imported');
    }, 'the result');
    assert.equal(await page.locator(conflict).count(), 0);
    await page.click('.dialog button:has-text("OK")');

    assert.equal(await sql(context, "SELECT GROUP_CONCAT(CONCAT(SerialNumber, ':', Flags, ':', CustomerId, ':', Name) ORDER BY SerialNumber) FROM gateways WHERE Flags = 4"),
      'QSN0004:4:2:Munich-1 imported,QSN0005:4:2:Munich-2');
    const row = await waitFor(async () => {
      const cells = await rowCells(page, '0004');
      return cells?.Name === 'Munich-1 imported' ? cells : null;
    }, 'the imported row');
    assert.equal(row['IP Address'], '127.0.0.99');
    assert.equal(row['Excluded/Reduced'], 'X');
  },
}, { simulate: false, hostArgs: (context) => ['--ostra-database', `${context.database}_ostra`] });
