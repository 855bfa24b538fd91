// Shared set-up of the browser tests: a fresh routing database with the demo farm on the
// private MariaDB (CALLVANE_TEST_DB_*), the web administration host, the gateway simulator
// and Debian's Chromium driven by playwright-core. Every test file calls run(name, body).
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const SKIP = 77;
export const PASSWORD = 'browser-test-password';

function freePort(type = 'tcp') {
  return new Promise((resolve, reject) => {
    if (type === 'udp') {
      import('node:dgram').then(({ default: dgram }) => {
        const socket = dgram.createSocket('udp4');
        socket.bind(0, '127.0.0.1', () => { const { port } = socket.address(); socket.close(() => resolve(port)); });
      }, reject);
      return;
    }
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => resolve(port)); });
    server.on('error', reject);
  });
}

function runToEnd(file, args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, (error, stdout, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve(stdout)));
    if (input !== undefined) child.stdin.end(input);
  });
}

// The database server of the test run, or nothing (the test is skipped).
export function dbServer() {
  const env = process.env;
  if (!env.CALLVANE_TEST_DB_PORT || !env.CALLVANE_TEST_DB_USER) return null;
  return {
    host: env.CALLVANE_TEST_DB_HOST || '127.0.0.1', port: env.CALLVANE_TEST_DB_PORT,
    user: env.CALLVANE_TEST_DB_USER, password: env.CALLVANE_TEST_DB_PASSWORD || '',
  };
}

// One value of a statement on the test's database (mariadb client, batch mode).
export async function sql(context, statement) {
  const db = context.db;
  const out = await new Promise((resolve, reject) => {
    execFile('mariadb', ['--no-defaults', '-h', db.host, '-P', db.port, '-u', db.user, '-N', '-B', '-D', context.database, '-e', statement],
      { env: { ...process.env, MYSQL_PWD: db.password } },
      (error, stdout, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve(stdout)));
  });
  return out.trim();
}

export async function startHost(context) {
  const host = process.env.WEBADMIN_HOST;
  context.httpPort = await freePort();
  context.channelPort = await freePort('udp');
  await runToEnd(host, ['--config', context.config, '--set-admin-password'], `${PASSWORD}\n`);
  const db = context.db;
  const child = spawn(host, [
    '--config', context.config, '--db-host', db.host, '--db-port', db.port, '--db-user', db.user,
    '--db-password', db.password, '--database', context.database, '--create', '--demo', '--drop-at-exit',
    '--http-port', String(context.httpPort), '--channel-port', String(context.channelPort),
    '--log-dir', join(context.dir, 'logs'), '--sweep', '1', ...(context.hostArgs ? context.hostArgs(context) : []),
  ], { stdio: ['ignore', 'pipe', 'inherit'], cwd: context.dir });
  context.host = child;
  await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('ready')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`webadmin_host ended with ${code}`)));
  });
  context.url = `http://127.0.0.1:${context.httpPort}`;
}

// The demo farm (or other arguments) reporting every interval seconds.
export function startSimulator(context, args = []) {
  const child = spawn(process.env.GATEWAY_SIM, ['--port', String(context.channelPort), '--interval', '0.5', '--duration', '90', ...args],
    { stdio: 'ignore' });
  context.simulators.push(child);
  return child;
}

export async function launchBrowser(context) {
  const { chromium } = require('playwright-core');
  // A fresh profile folder per run (playwright passes it as --user-data-dir).
  context.browser = await chromium.launchPersistentContext(join(context.dir, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 700 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.page = context.browser.pages()[0] || await context.browser.newPage();
  return context.page;
}

export async function login(context) {
  const page = context.page;
  await page.goto(`${context.url}/`);
  await page.waitForURL('**/login');
  await page.fill('#password', PASSWORD);
  await page.click('#login-button');
  await page.waitForURL(`${context.url}/`);
  await page.waitForSelector('#gateway-rows tr[data-uid]');
}

// The cells of the row whose QSN column shows serial, by column key.
export async function rowCells(page, serial) {
  return page.evaluate((qsn) => {
    const keys = [...document.querySelectorAll('#gateway-header th')].map((th) => th.querySelector('.label').textContent);
    for (const tr of document.querySelectorAll('#gateway-rows tr[data-uid]')) {
      const texts = [...tr.children].map((td) => td.textContent);
      const cells = Object.fromEntries(keys.map((k, i) => [k, texts[i]]));
      if (cells.QSN === qsn) return cells;
    }
    return null;
  }, serial);
}

export async function waitFor(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// Runs the named cases of a file with one host, simulator and browser; prints a summary
// line the test runners understand and exits with the result.
export async function run(name, cases, { simulate = true, browser = true, hostArgs = null } = {}) {
  const db = dbServer();
  if (!db) { console.log(`${name}: no test database (run through scripts/test.sh); skipped`); process.exit(SKIP); }
  if (!existsSync('/usr/bin/chromium') || !process.env.WEBADMIN_HOST) { console.log(`${name}: no chromium or host; skipped`); process.exit(SKIP); }
  const dir = mkdtempSync(join(tmpdir(), 'cvweb-'));
  const context = {
    db, dir, config: join(dir, 'Callvane.ini'), simulators: [],
    database: `cvweb_${process.pid}_${Math.floor(Math.random() * 1e6)}`, hostArgs,
  };
  let passed = 0;
  let failed = 0;
  try {
    await startHost(context);
    if (simulate) startSimulator(context);
    if (browser) await launchBrowser(context);
    for (const [caseName, body] of Object.entries(cases)) {
      const started = Date.now();
      try {
        await body(context, assert);
        passed += 1;
        console.log(`ok ${caseName} (${Date.now() - started} ms)`);
      } catch (error) {
        failed += 1;
        console.log(`not ok ${caseName}: ${error.stack || error}`);
        await context.page?.screenshot({ path: join(tmpdir(), `cvweb-failed-${name}-${caseName.replace(/\W+/g, '_')}.png`) }).catch(() => {});
      }
    }
  } catch (error) {
    failed += 1;
    console.log(`not ok set-up: ${error.stack || error}`);
  } finally {
    await context.browser?.close().catch(() => {});
    for (const child of context.simulators) child.kill('SIGTERM');
    if (context.host && context.host.exitCode === null) {
      const ended = new Promise((r) => context.host.once('exit', r));
      context.host.kill('SIGTERM');
      await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
    }
    rmSync(dir, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// ---- The real callvane (for pages whose changes the routing service must follow) -------------

async function mariadbScript(db, text) {
  await new Promise((resolve, reject) => {
    const child = execFile('mariadb', ['--no-defaults', '-h', db.host, '-P', db.port, '-u', db.user],
      { env: { ...process.env, MYSQL_PWD: db.password } },
      (error, stdout, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve(stdout)));
    child.stdin.end(text);
  });
}

// Starts the built callvane (CALLVANE) on two fresh databases with the demo farm: the routing
// database is context.database (for sql()), the gateway system's context.ostraDatabase. Sets
// context.url, context.channelPort and context.radiusPort; stopCallvane ends it.
export async function startCallvane(context) {
  const { readFileSync, mkdirSync, writeFileSync } = await import('node:fs');
  const source = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '..', '..');
  const db = context.db;
  context.ostraDatabase = `${context.database}_o`;
  const script = (file) => readFileSync(join(source, 'sql', file), 'utf8');
  const demo = script('demo-data.sql')
    .replace('USE redezidadordb;', `USE \`${context.database}\`;`)
    .replace('USE zirerovevdb;', `USE \`${context.ostraDatabase}\`;`);
  await mariadbScript(db, [
    `CREATE DATABASE \`${context.database}\`; CREATE DATABASE \`${context.ostraDatabase}\`;`,
    script('redezidadordb.sql').replace('USE redezidadordb;', `USE \`${context.database}\`;`),
    script('zirerovevdb.sql').replace('USE zirerovevdb;', `USE \`${context.ostraDatabase}\`;`),
    demo,
  ].join('\n'));
  context.httpPort = await freePort();
  context.channelPort = await freePort('udp');
  context.radiusPort = await freePort('udp');
  const sipPort = await freePort('udp');
  const accountingPort = await freePort('udp');
  const quote = (value) => `"${String(value).replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
  const lines = ['[Settings]'];
  for (const [prefix, name] of [['RedeZidadorDB', context.database], ['OstraDB', context.ostraDatabase]]) {
    lines.push(`${prefix}Name = ${quote(name)}`, `${prefix}Host = ${quote(db.host)}`, `${prefix}Port = ${db.port}`,
      `${prefix}User = ${quote(db.user)}`, `${prefix}Password = ${quote(db.password)}`);
  }
  lines.push('OwnIPAddress = "127.0.0.1"', 'ChannelInfoAddress = "127.0.0.1"', `RadiusAuthenticationPort = ${context.radiusPort}`,
    `RadiusAccountingPort = ${accountingPort}`, `ChannelInfoPort = ${context.channelPort}`, `SipUdpPort = ${sipPort}`,
    `WebAdminPort = ${context.httpPort}`, '');
  writeFileSync(context.config, lines.join('\n'));
  const work = join(context.dir, 'work');
  const runtime = join(context.dir, 'runtime');
  mkdirSync(work, { recursive: true });
  mkdirSync(runtime, { recursive: true });
  await runToEnd(process.env.CALLVANE, ['--config', context.config, '--set-admin-password'], `${PASSWORD}\n`);
  const child = spawn(process.env.CALLVANE, ['--config', context.config, '--answer', 'yes', work],
    { stdio: 'ignore', cwd: context.dir, env: { ...process.env, XDG_RUNTIME_DIR: runtime } });
  context.callvane = child;
  const log = join(work, 'logfiles', 'RedeZidador.log');
  await waitFor(() => existsSync(log) && readFileSync(log, 'utf8').includes('[DBG] Authentication server created'),
    'callvane started', 20000);
  context.url = `http://127.0.0.1:${context.httpPort}`;
}

export async function stopCallvane(context) {
  const child = context.callvane;
  if (child && child.exitCode === null) {
    const ended = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
  }
  if (context.ostraDatabase) {
    await mariadbScript(context.db, `DROP DATABASE IF EXISTS \`${context.database}\`; DROP DATABASE IF EXISTS \`${context.ostraDatabase}\`;`).catch(() => {});
  }
}

// One Access-Request of the demo user to the started callvane; radclient's output.
export function radclient(context, called, calling = '4969777') {
  return new Promise((resolve) => {
    const child = execFile('radclient', ['-x', '-r', '1', '-t', '2', `127.0.0.1:${context.radiusPort}`, 'auth', 'demo-secret'],
      (error, stdout, stderr) => resolve(`${stdout}${stderr}`));
    child.stdin.end(`User-Name = "gw-user", User-Password = "demo-pass", Service-Type = Login-User, Called-Station-Id = "${called}", Calling-Station-Id = "${calling}"\n`);
  });
}

// ---- Administration dialogs ----------------------------------------------------------------

// Opens a dialog from the menu bar and waits for its list rows.
export async function openDialog(page, menu, command, caption) {
  await page.click(`.menubar .top:has-text("${menu}")`);
  await page.click(`.menu-item:has-text("${command}")`);
  const selector = `[role=dialog][aria-label="${caption}"]`;
  await page.waitForSelector(`${selector} table.dialog-list tbody tr`);
  return selector;
}

// The list's rows as arrays of cell texts.
export function listRows(page, window) {
  return page.$$eval(`${window} table.dialog-list tbody tr`, (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
}

export async function clickRow(page, window, text, options = {}) {
  await page.click(`${window} table.dialog-list tbody tr:has(td:text-is("${text}"))`, options);
}

// Waits for the message box, checks its text and answers it.
export async function answerMessage(page, text, answer = 'OK') {
  const box = '[role=dialog][aria-label="Callvane"]';
  const shown = await waitFor(() => page.$eval(`${box} .message`, (m) => m.textContent).catch(() => null), 'a message box');
  if (text instanceof RegExp) {
    if (!text.test(shown)) throw new Error(`message box: ${shown}`);
  } else if (shown !== text) {
    throw new Error(`message box: ${shown}`);
  }
  await page.click(`${box} button:text-is("${answer}")`);
}
