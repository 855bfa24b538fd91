// The trace window: live lines, the filter, and Stop.
import { run, login, waitFor } from './harness.mjs';

const STOP_LINE = '**********************T R A C E * S T O P P E D**********************';

async function traceAction(page, text) {
  await page.click('#trace-list', { button: 'right', position: { x: 30, y: 30 } });
  await page.click(`#context-menu .menu-item:has-text("${text}")`);
}

await run('trace', {
  'the trace window shows live lines, filters and stops': async (context, assert) => {
    const { page } = context;
    await login(context);
    await page.click('.menubar .top:has-text("View")');
    await page.click('.menu-item:has-text("Trace...")');
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#trace-list div').length > 3), 'trace lines');

    await traceAction(page, 'Filter...');
    await page.fill('#trace-filter', '0003,');
    await Promise.all([page.waitForResponse('**/api/trace'), page.press('#trace-filter', 'Enter')]);
    await Promise.all([page.waitForResponse('**/api/trace'), traceAction(page, 'Clear')]);
    // Lines filtered out are not shown again; new lines must contain the filter text.
    const lines = await waitFor(async () => {
      const texts = await page.$$eval('#trace-list div', (divs) => divs.map((d) => d.textContent));
      return texts.length >= 2 && texts.every((line) => line.includes('0003,')) ? texts : null;
    }, 'only filtered lines');
    assert.ok(lines.length <= 500);

    await traceAction(page, 'Stop');
    await waitFor(() => page.evaluate((stop) => document.querySelector('#trace-list div:last-child')?.textContent === stop, STOP_LINE), 'stop line');
    const count = await page.$$eval('#trace-list div', (divs) => divs.length);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await page.$$eval('#trace-list div', (divs) => divs.length), count, 'lines arrived after Stop');
    // Stop is disabled while stopped, Start enabled.
    await page.click('#trace-list', { button: 'right', position: { x: 30, y: 30 } });
    assert.equal(await page.getAttribute('#context-menu .menu-item:has-text("Stop")', 'aria-disabled'), 'true');
    assert.equal(await page.getAttribute('#context-menu .menu-item:has-text("Start")', 'aria-disabled'), 'false');
    await page.keyboard.press('Escape');
  },
});
