// "Alarm Settings": the dialog shows the stored values (the password only as a mask),
// saves what was changed, and "Send test mail" sends through the alarm thread to a real
// SMTP server (aiosmtpd) and shows how it went.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { run, login, waitFor } from './harness.mjs';

const SCRIPT = new URL('../support/smtp_server.py', import.meta.url).pathname;

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => resolve(port)); });
  });
}

async function startSmtp(context) {
  const port = await freePort();
  const maildir = join(context.dir, 'mail');
  const child = spawn('/usr/bin/python3', [SCRIPT, '--port', String(port), '--maildir', maildir],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  context.simulators.push(child);
  await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => { text += chunk; if (text.includes('READY')) resolve(); });
    child.on('exit', (code) => reject(new Error(`smtp_server.py ended with ${code}`)));
  });
  return { address: `127.0.0.1:${port}`, maildir };
}

const mails = (maildir) => (existsSync(maildir) ? readdirSync(maildir) : [])
  .filter((name) => /^mail-\d+\.json$/.test(name)).sort()
  .map((name) => JSON.parse(readFileSync(join(maildir, name), 'utf8')));

async function openDialog(page) {
  await page.click('.menubar .top:has-text("Options")');
  await page.click('.menu-item:has-text("Alarm Settings...")');
  await page.waitForSelector('.dialog[aria-label="Alarm Settings"]');
}

async function messageText(page) {
  const box = page.locator('.dialog[aria-label="Callvane"] .message');
  await box.waitFor({ timeout: 30000 });
  const text = await box.textContent();
  await page.click('.dialog[aria-label="Callvane"] button:has-text("OK")');
  return text;
}

await run('alarm', {
  'the dialog saves the mail settings and sends a test mail': async (context, assert) => {
    const { page } = context;
    const smtp = await startSmtp(context);
    await login(context);
    await openDialog(page);
    assert.equal(await page.inputValue('#alarm-to'), '');
    assert.equal(await page.isDisabled('#alarm-password'), true, 'password without Login');

    await page.fill('#alarm-to', 'ops@example.org; night@example.org');
    await page.fill('#alarm-server', smtp.address);
    await page.fill('#alarm-originator', 'callvane@alarms.example');
    await page.check('#alarm-send-mail');
    await page.click('button:has-text("Send test mail")');
    assert.equal(await messageText(page), 'Test mail sent to ops@example.org; night@example.org.');
    const [mail] = await waitFor(() => mails(smtp.maildir).length === 1 && mails(smtp.maildir), 'the test mail');
    assert.deepEqual(mail.rcpt_tos, ['ops@example.org', 'night@example.org']);
    assert.ok(mail.content.startsWith('SUBJECT:Cvn: Test mail; System: Callvane\r\n\r\n['), mail.content);
    assert.equal(mail.helo, 'alarms.example');

    // A password goes to the server only when typed; it comes back as a mask.
    await page.check('#alarm-login');
    await page.fill('#alarm-username', 'alarm-user');
    await page.fill('#alarm-password', 'typed-secret');
    await page.click('.dialog[aria-label="Alarm Settings"] button:has-text("OK")');
    await page.waitForSelector('.dialog[aria-label="Alarm Settings"]', { state: 'detached' });
    await waitFor(() => readFileSync(context.config, 'utf8').includes('SMTPPassword = "typed-secret"'), 'saved settings');
    const saved = readFileSync(context.config, 'utf8');
    assert.match(saved, /MailTo = "ops@example.org; night@example.org"/);
    assert.match(saved, /SendMail = 1/);
    assert.match(saved, /MailLogon = 1/);

    await openDialog(page);
    assert.equal(await page.inputValue('#alarm-server'), smtp.address);
    assert.equal(await page.inputValue('#alarm-password'), '');
    assert.notEqual(await page.getAttribute('#alarm-password', 'placeholder'), '');
    assert.ok(!(await page.content()).includes('typed-secret'), 'the stored password reached the page');

    // Without TLS the login is refused before the password is sent: the box says where.
    await page.click('button:has-text("Send test mail")');
    const failure = await messageText(page);
    assert.match(failure, /^The test mail to ops@example.org; night@example.org failed at AUTH LOGIN: .*AllowPlainSmtpLogin/);
    await page.click('.dialog[aria-label="Alarm Settings"] button:has-text("Cancel")');
    assert.equal(mails(smtp.maildir).length, 1);
  },
}, { simulate: false });
