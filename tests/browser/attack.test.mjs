// The web administration under attack from other loopback addresses: slow clients,
// password guessers, oversized bodies and heads, foreign Host names. The operator at
// 127.0.0.1 must still get in at once, and the server's memory must stay put.
import http from 'node:http';
import net from 'node:net';
import { run, waitFor, PASSWORD } from './harness.mjs';
import { OPERATOR, loginAttempt, slowClients, guessers, flood, withPeakRss } from './attack_tools.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1 << 20;
const GiB = 1 << 30;

function get(port, { address = OPERATOR, host = `127.0.0.1:${port}`, path = '/api/login-info' } = {}) {
  return new Promise((resolve) => {
    const request = http.request({ host: '127.0.0.1', port, localAddress: address, path, agent: false, setHost: false, headers: { Host: host } },
      (response) => { response.resume(); response.on('end', () => resolve(response.statusCode)); });
    request.on('error', () => resolve(0));
    request.end();
  });
}

await run('attack', {
  'the right password logs in within 2 s while 30 slow clients and 30 guessers run': async ({ httpPort: port }, assert) => {
    const stopSlow = slowClients(port, 30);
    const stopGuessing = guessers(port, 30);
    try {
      // Every guesser has failed once: from now on each of them is delayed.
      await waitFor(() => stopGuessing.refused() === 30, 'every guesser refused once', 30000);
      assert.equal(await get(port), 200);
      const { status, ms } = await loginAttempt(port, OPERATOR, PASSWORD);
      assert.equal(status, 200);
      assert.ok(ms < 2000, `login took ${ms} ms`);
    } finally {
      stopSlow();
      await stopGuessing();
    }
    // A guesser that asks again before its delayed answer is turned away, right password or not.
    const [first, second] = await Promise.all([
      loginAttempt(port, '127.0.0.99', 'wrong'), sleep(500).then(() => loginAttempt(port, '127.0.0.99', PASSWORD))]);
    assert.deepEqual([first.status, second.status], [401, 429]);
    assert.ok(first.ms >= 900, `wrong password answered after ${first.ms} ms`);
  },

  'oversized bodies and heads are refused early and the memory stays put': async ({ host, httpPort: port }, assert) => {
    const head = (path) => `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${GiB}\r\n\r\n`;
    const cases = [
      { name: '1 GiB login', head: head('/api/login'), total: GiB, status: 413 },
      { name: '1 GiB change', head: head('/api/layout'), total: GiB, status: 413 },
      { name: '1 GiB unknown path', head: head('/nowhere'), total: GiB, status: 413 },
      { name: '40,000 header lines', head: `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`, piece: Buffer.from('X-Line: y\r\n'.repeat(40000)), total: 440000, status: 431 },
      { name: '101 header lines', head: `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`, piece: Buffer.from('X-Line: y\r\n'.repeat(100) + '\r\n'), total: 1102, status: 431 },
      { name: 'a 9 KiB header line', head: `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`, piece: Buffer.from(`X-Long: ${'y'.repeat(9 * 1024)}\r\n\r\n`), total: 9228, status: 431 },
    ];
    const [results, growth] = await withPeakRss(host.pid, () => Promise.all(
      cases.map((c, i) => flood(port, `127.0.0.${30 + i}`, c.head, c.total, c.piece))));
    cases.forEach((c, i) => {
      assert.equal(results[i].status, c.status, c.name);
      if (c.total === GiB) assert.ok(results[i].sent < 256 * MiB, `${c.name}: ${results[i].sent} bytes taken`);
    });
    assert.ok(growth < 16 * MiB, `the server grew by ${(growth / MiB).toFixed(1)} MiB`);
    assert.equal(await get(port), 200);
  },

  'a request must arrive whole within 10 s': async ({ httpPort: port }, assert) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.40' });
    socket.on('error', () => {});
    const started = Date.now();
    socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
    const drip = setInterval(() => socket.write('X-Drip: 1\r\n'), 1000);
    await Promise.race([new Promise((r) => socket.once('close', r)), sleep(15000)]);
    clearInterval(drip);
    socket.destroy();
    const ms = Date.now() - started;
    assert.ok(ms >= 9000 && ms < 14000, `closed after ${ms} ms`);
  },

  'eight connections per client address, the others still served': async ({ httpPort: port }, assert) => {
    const idle = await Promise.all(Array.from({ length: 8 }, () => new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.50' }, () => resolve(socket));
      socket.on('error', () => {});
    })));
    await sleep(200);
    try {
      assert.equal(await get(port, { address: '127.0.0.50' }), 503);
      assert.equal(await get(port, { address: '127.0.0.51' }), 200);
    } finally {
      for (const socket of idle) socket.destroy();
    }
    await sleep(200);
    assert.equal(await get(port, { address: '127.0.0.50' }), 200);
  },

  'only requests that name this server as Host are answered': async ({ httpPort: port }, assert) => {
    const table = [
      [`127.0.0.1:${port}`, 200],
      [`localhost:${port}`, 200],
      [`LOCALHOST:${port}`, 200],
      [`evil.example:${port}`, 421],
      [`127.0.0.1.evil.example:${port}`, 421],
      ['127.0.0.1', 421],
      [`127.0.0.1:${port + 1}`, 421],
      [`127.0.0.2:${port}`, 421],
      ['', 421],
    ];
    for (const [host, status] of table) {
      assert.equal(await get(port, { host }), status, `Host: ${host}`);
    }
  },
}, { simulate: false, browser: false });
