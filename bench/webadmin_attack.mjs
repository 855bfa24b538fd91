// The web administration under attack from other loopback addresses (bench/README.md,
// "Web administration under attack"): while slow clients and password guessers run, how
// long the operator's right login takes; how much the server grows while oversized bodies
// and heads are refused.
//
//   CALLVANE_TEST_DB_PORT=34111 CALLVANE_TEST_DB_USER=cvtest CALLVANE_TEST_DB_PASSWORD=secret \
//   WEBADMIN_HOST=build/webadmin_host node bench/webadmin_attack.mjs [slow clients] [guessers]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dbServer, startHost, waitFor, PASSWORD } from '../tests/browser/harness.mjs';
import { OPERATOR, loginAttempt, slowClients, guessers, flood, withPeakRss } from '../tests/browser/attack_tools.mjs';

const slowCount = Number(process.argv[2] || 30);
const guesserCount = Number(process.argv[3] || 30);
const db = dbServer();
if (!db || !process.env.WEBADMIN_HOST) { console.log('no test database or host'); process.exit(77); }
const dir = mkdtempSync(join(tmpdir(), 'cvweb-attack-'));
const context = { db, dir, config: join(dir, 'Callvane.ini'), simulators: [], database: `cvweb_attack_${process.pid}` };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1 << 20;

try {
  await startHost(context);
  const port = context.httpPort;
  const pid = context.host.pid;

  const stopSlow = slowClients(port, slowCount);
  const stopGuessing = guessers(port, guesserCount);
  const started = Date.now();
  const early = await loginAttempt(port, OPERATOR, PASSWORD);
  console.log(`right login at the start of the attack: ${early.status} after ${early.ms} ms`);
  await waitFor(() => stopGuessing.refused() === guesserCount, 'every guesser refused once', 120000);
  console.log(`every guesser refused once after ${Date.now() - started} ms`);
  const times = [];
  for (let i = 0; i < 10; i += 1) {
    await sleep(1000);
    const { status, ms } = await loginAttempt(port, OPERATOR, PASSWORD);
    times.push(status === 200 ? ms : `${status}`);
  }
  stopSlow();
  const attempts = await stopGuessing();
  console.log(`right login during ${slowCount} slow clients and ${guesserCount} guessers (ms, 10 tries): ${times.join(' ')}`);
  console.log(`guesses answered in ${Date.now() - started} ms: ${attempts}`);

  const head = (path) => `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${1 << 30}\r\n\r\n`;
  const runs = [
    ['one 1 GiB login body', [[head('/api/login'), 1 << 30]]],
    ['four 1 GiB login bodies at once', Array.from({ length: 4 }, () => [head('/api/login'), 1 << 30])],
    ['40,000 header lines', [[`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`, 440000, Buffer.from('X-Line: y\r\n'.repeat(40000))]]],
  ];
  for (const [name, floods] of runs) {
    const [results, growth] = await withPeakRss(pid, () => Promise.all(
      floods.map(([h, total, piece], i) => flood(port, `127.0.0.${60 + i}`, h, total, piece))));
    const sent = results.map((r) => `${(r.sent / MiB).toFixed(1)} MiB sent, answer ${r.status}`).join('; ');
    console.log(`${name}: server RSS grew ${(growth / MiB).toFixed(2)} MiB (${sent})`);
  }
} finally {
  if (context.host && context.host.exitCode === null) {
    const ended = new Promise((r) => context.host.once('exit', r));
    context.host.kill('SIGTERM');
    await Promise.race([ended, sleep(10000)]);
  }
  rmSync(dir, { recursive: true, force: true });
}
