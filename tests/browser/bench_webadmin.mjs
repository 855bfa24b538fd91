// Web administration under load (bench/README.md, "Web administration"): 999 simulated
// gateways report every 5 s, a 1000th gateway is switched between idle and full by single
// probe rounds; measures datagram-to-cell latency in the page, the CPU of the view (main
// thread), and the browser's memory.
//
//   CALLVANE_TEST_DB_PORT=33121 CALLVANE_TEST_DB_USER=cvtest CALLVANE_TEST_DB_PASSWORD=secret \
//   WEBADMIN_HOST=build/webadmin_host GATEWAY_SIM=build/gateway_sim node tests/browser/bench_webadmin.mjs [seconds]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dbServer, launchBrowser, login, PASSWORD } from './harness.mjs';

const seconds = Number(process.argv[2] || 60);
const db = dbServer();
if (!db) { console.log('no test database'); process.exit(77); }
const dir = mkdtempSync(join(tmpdir(), 'cvweb-bench-'));
const context = { db, dir, config: join(dir, 'Callvane.ini'), simulators: [], database: `cvweb_bench_${process.pid}` };
const host = process.env.WEBADMIN_HOST;
const sim = process.env.GATEWAY_SIM;
context.httpPort = 18500 + (process.pid % 400);
context.channelPort = context.httpPort + 1;
execFileSync(host, ['--config', context.config, '--set-admin-password'], { input: `${PASSWORD}\n` });
const server = spawn(host, ['--config', context.config, '--db-host', db.host, '--db-port', db.port, '--db-user', db.user,
  '--db-password', db.password, '--database', context.database, '--create', '--gateways', '1000', '--drop-at-exit',
  '--http-port', String(context.httpPort), '--channel-port', String(context.channelPort), '--log-dir', join(dir, 'logs'),
  '--stats', '5'], { stdio: ['ignore', 'pipe', 'inherit'] });
const stats = [];
await new Promise((resolve) => {
  let text = '';
  server.stdout.on('data', (chunk) => {
    text += chunk;
    if (text.includes('ready')) resolve();
    for (const m of String(chunk).matchAll(/stats: main ([\d.]+) channel ([\d.]+) process ([\d.]+)/g)) {
      stats.push({ at: Date.now(), main: +m[1], channel: +m[2], process: +m[3] });
    }
  });
});
context.url = `http://127.0.0.1:${context.httpPort}`;
const farm = spawn(sim, ['--port', String(context.channelPort), '--count', '999', '--serial-format', '%04d',
  '--interval', '5', '--duration', String(seconds + 30), '--carriers', '26201;1:8,26202;1:8'], { stdio: 'ignore' });
const page = await launchBrowser(context);
await login(context);
await page.waitForFunction(() => document.querySelectorAll('#gateway-rows tr[data-uid]').length >= 1000);
await new Promise((r) => setTimeout(r, 6000));

// The probe: gateway 1000 alternates between no calls and all channels busy.
const latencies = [];
const started = Date.now();
let round = 0;
while (Date.now() - started < seconds * 1000) {
  const load = round % 2 === 0 ? '1' : '0';
  const expect = load === '1' ? '8' : '0';
  const waiting = page.evaluate((want) => new Promise((resolve) => {
    const cell = () => {
      for (const tr of document.querySelectorAll('#gateway-rows tr[data-uid]')) {
        if (tr.children[2].textContent === '1000') return tr.children[6];
      }
      return null;
    };
    const check = () => { const c = cell(); if (c && c.textContent === want) { resolve(Date.now()); return true; } return false; };
    if (check()) return;
    const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
    observer.observe(document.getElementById('gateway-rows'), { subtree: true, characterData: true, childList: true });
  }), expect);
  const sent = Date.now();
  spawn(sim, ['--port', String(context.channelPort), '--count', '1', '--first', '1000', '--serial-format', '%04d', '--once',
    '--load', load, '--carriers', '26201;1:8', '--source-base', '127.0.9.1'], { stdio: 'ignore' });
  const seen = await waiting;
  latencies.push(seen - sent);
  round += 1;
  await new Promise((r) => setTimeout(r, 700));
}
const memory = await page.evaluate(() => performance.memory ? performance.memory.usedJSHeapSize : 0);
const browserPid = execFileSync('pgrep', ['-f', `cvweb-bench-.*chromium`]).toString().trim().split('\n');
// Proportional set size: shared pages are split between the processes that map them.
let pss = 0;
for (const pid of browserPid) {
  try {
    const rollup = execFileSync('cat', [`/proc/${pid}/smaps_rollup`]).toString();
    pss += Number((rollup.match(/^Pss:\s+(\d+)/m) || [0, 0])[1]);
  } catch { /* gone */ }
}
latencies.sort((a, b) => a - b);
const first = stats.find((s) => s.at >= started) || stats[0];
const last = stats[stats.length - 1];
const wall = (last.at - first.at) / 1000;
console.log(`probes ${latencies.length}, latency median ${latencies[Math.floor(latencies.length / 2)]} ms, ` +
  `p90 ${latencies[Math.floor(latencies.length * 0.9)]} ms, max ${latencies[latencies.length - 1]} ms`);
console.log(`over ${wall.toFixed(0)} s: main thread (view) ${(100 * (last.main - first.main) / wall).toFixed(2)} % of a core, ` +
  `channel thread ${(100 * (last.channel - first.channel) / wall).toFixed(2)} %, whole host ${(100 * (last.process - first.process) / wall).toFixed(2)} %`);
console.log(`browser: JS heap ${(memory / 1048576).toFixed(1)} MiB, Chromium processes PSS ${(pss / 1024).toFixed(0)} MiB (${browserPid.length} processes)`);
await context.browser.close();
farm.kill('SIGTERM');
server.kill('SIGTERM');
await new Promise((r) => server.once('exit', r));
rmSync(dir, { recursive: true, force: true });
