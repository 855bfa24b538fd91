// Login is required for every page and call; a session is made only by the password.
import { run, login, PASSWORD } from './harness.mjs';

await run('login', {
  'calls without a session are refused': async ({ url }, assert) => {
    for (const path of ['/api/state', '/api/events', '/api/session', '/api/gateway-dialog']) {
      assert.equal((await fetch(url + path)).status, 401, path);
    }
    const change = await fetch(`${url}/api/exclude`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Origin: url }, body: '{"rows":[1]}',
    });
    assert.equal(change.status, 401);
    const page = await fetch(`${url}/`, { redirect: 'manual' });
    assert.equal(page.status, 302);
    assert.equal(page.headers.get('location'), '/login');
  },

  'a wrong password is refused after a delay, the right one opens the list': async (context, assert) => {
    const { page, url } = context;
    await page.goto(`${url}/`);
    await page.waitForURL('**/login');
    await page.fill('#password', 'not-the-password');
    const started = Date.now();
    await page.click('#login-button');
    await page.waitForSelector('#login-error:has-text("Wrong password.")');
    assert.ok(Date.now() - started >= 900, 'failed login answered without delay');
    await login(context);
    const cookies = await page.context().cookies();
    const cookie = cookies.find((c) => c.name === 'cvsession');
    assert.ok(cookie.httpOnly);
    assert.equal(cookie.sameSite, 'Strict');
    // A second login gets a new session id.
    await page.context().clearCookies();
    await login(context);
    const again = (await page.context().cookies()).find((c) => c.name === 'cvsession');
    assert.notEqual(again.value, cookie.value);
    assert.ok(!(await page.content()).includes(PASSWORD));
  },

  'a change without the CSRF token or from another origin is refused': async ({ page, url }, assert) => {
    const status = await page.evaluate(async (origin) => {
      const body = JSON.stringify({ rows: [1] });
      const noToken = await fetch('/api/exclude', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      const session = await (await fetch('/api/session')).json();
      return { noToken: noToken.status, csrfLength: session.csrf.length, origin };
    }, url);
    assert.equal(status.noToken, 403);
    assert.equal(status.csrfLength, 64);
    const cookies = await page.context().cookies();
    const cookie = cookies.find((c) => c.name === 'cvsession');
    const session = await (await fetch(`${url}/api/session`, { headers: { Cookie: `cvsession=${cookie.value}` } })).json();
    const foreign = await fetch(`${url}/api/exclude`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Cookie: `cvsession=${cookie.value}`, 'X-CSRF-Token': session.csrf, Origin: 'http://evil.example' },
      body: '{"rows":[1]}',
    });
    assert.equal(foreign.status, 403);
  },
}, { simulate: false });
