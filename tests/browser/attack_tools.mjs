// Misbehaving clients of the web administration, shared by attack.test.mjs and
// bench/webadmin_attack.mjs. Every client binds its own loopback source address
// (127.0.0.0/8 all reaches the listener), so per-address limits see them as different
// machines; the operator's login comes from 127.0.0.1.
import net from 'node:net';
import http from 'node:http';
import { readFileSync } from 'node:fs';

export const OPERATOR = '127.0.0.1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The resident memory of a process in bytes.
export function rss(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// One POST /api/login from address; resolves { status, ms }.
export function loginAttempt(port, address, password) {
  const body = JSON.stringify({ password });
  const started = Date.now();
  return new Promise((resolve) => {
    const request = http.request({
      host: '127.0.0.1', port, localAddress: address, method: 'POST', path: '/api/login', agent: false,
      headers: { 'Content-Type': 'application/json', Origin: `http://127.0.0.1:${port}`, 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, ms: Date.now() - started }));
    });
    request.on('error', () => resolve({ status: 0, ms: Date.now() - started }));
    request.end(body);
  });
}

// Slow clients: each sends a request head one line every lineMs and, when the server
// closes, starts again. Returns stop().
export function slowClients(port, count, firstAddress = 10, lineMs = 3000) {
  let running = true;
  const sockets = new Set();
  const open = (address) => {
    if (!running) return;
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: address });
    sockets.add(socket);
    socket.on('connect', () => socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`));
    const timer = setInterval(() => socket.write('X-Slow: 1\r\n'), lineMs);
    socket.on('error', () => {});
    socket.on('data', () => {});
    socket.on('close', () => { clearInterval(timer); sockets.delete(socket); setTimeout(() => open(address), 200); });
  };
  // Eight to an address, the most one address may hold.
  for (let i = 0; i < count; i += 1) open(`127.0.0.${firstAddress + Math.floor(i / 8)}`);
  return () => { running = false; for (const s of sockets) s.destroy(); };
}

// Password guessers, one address each, each trying again as soon as it has its answer.
// refused() tells how many of them have had a wrong password refused (401) so far.
export function guessers(port, count, firstAddress = 100) {
  let running = true;
  let attempts = 0;
  const refusedAddresses = new Set();
  const loops = [];
  for (let i = 0; i < count; i += 1) {
    loops.push((async () => {
      while (running) {
        const { status } = await loginAttempt(port, `127.0.0.${firstAddress + i}`, `guess-${attempts += 1}`);
        if (status === 401) refusedAddresses.add(i);
        if (status === 0) await sleep(100);
      }
    })());
  }
  const stop = async () => { running = false; await Promise.all(loops); return attempts; };
  stop.refused = () => refusedAddresses.size;
  return stop;
}

// Sends head, then piece (a Buffer, or 1 MiB of a letter) again and again up to total bytes, until the server closes the
// connection. Resolves what was sent and the status line the server answered, if any.
export function flood(port, address, head, total, piece = 'x') {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: address });
    const chunk = Buffer.isBuffer(piece) ? piece : Buffer.alloc(1 << 20, piece);
    let sent = 0;
    let answer = '';
    let ended = false;
    const finish = () => { if (!ended) { ended = true; socket.destroy(); resolve({ sent, status: Number(answer.split(' ')[1]) || 0 }); } };
    const pump = () => {
      while (!ended && sent < total) {
        const size = Math.min(chunk.length, total - sent);
        sent += size;
        if (!socket.write(size === chunk.length ? chunk : chunk.subarray(0, size))) { socket.once('drain', pump); return; }
      }
      if (sent >= total) socket.end();
    };
    socket.on('connect', () => { socket.write(head); pump(); });
    socket.on('data', (data) => { answer += data; });
    socket.on('error', finish);
    socket.on('close', finish);
  });
}

// Runs work while sampling the RSS of pid; resolves [result, peak growth in bytes].
export async function withPeakRss(pid, work) {
  const before = rss(pid);
  let peak = before;
  const sampler = setInterval(() => { try { peak = Math.max(peak, rss(pid)); } catch { /* ended */ } }, 20);
  try {
    const result = await work();
    peak = Math.max(peak, rss(pid));
    return [result, peak - before];
  } finally {
    clearInterval(sampler);
  }
}
