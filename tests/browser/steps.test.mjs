// What the page shows of step clients: connection state, step counts, the walking estimate, and
// that tarnwick ends when its last page closes.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  closePageExpectingExit,
  openPage,
  skipReason,
  startSession,
  StepClient,
  waitForText,
} from './lib/harness.mjs';

const attr = (page, selector, name) => page.locator(selector).getAttribute(name);

describe('steps and connection state', { skip: skipReason() ?? false }, () => {
  test('connects, counts steps virtual or real, estimates walking, and shows disconnects', async (t) => {
    const { tarnwick, page } = await startSession(t, {
      config: '[diff]\nshow-welcome = False\n\n[kb]\nkey-up-delay-ms = 1500\n',
    });
    assert.equal(await attr(page, '#state', 'data-state'), 'waiting');
    assert.match(await page.locator('#state').innerText(), /Waiting for the step app/);
    assert.equal(await attr(page, '#walking', 'data-walking'), 'false');

    const first = await StepClient.connect();
    t.after(() => first.kill());
    await waitForText(page, '#state', /^\s*Step app connected\s*$/);
    assert.equal(await attr(page, '#state', 'data-state'), 'connected');

    const shown = [
      // [message, count shown]
      [{ stepCount: 1 }, '1'],
      [{ stepCount: 2, isVirtual: true }, '2'],
      [{ stepCount: 12345 }, '12\u2009345'],
    ];
    for (const [message, text] of shown) {
      await first.send(message);
      await waitForText(page, '#count', new RegExp(`^${text}$`));
      assert.equal(await attr(page, '#walking', 'data-walking'), 'true', JSON.stringify(message));
    }
    // The virtual step went to the page but pressed nothing.
    await tarnwick.waitForLine(/KEY_DOWN\(12345\) succeeded$/);
    assert.equal(tarnwick.stdout.filter((l) => /KEY_DOWN\(2\)/.test(l)).length, 0);

    // One key-up delay (1500 ms) after the last step, the page stops showing "Walking".
    await page.waitForSelector('#walking[data-walking="false"]', { timeout: 5000 });
    assert.equal(await page.locator('#walking').innerText(), 'Standing');

    // A second step app: events carry no identity, so the page counts them.
    const second = await StepClient.connect();
    t.after(() => second.kill());
    await waitForText(page, '#state', /2 step apps connected/);
    await second.close();
    await waitForText(page, '#state', /^\s*Step app connected\s*$/);
    await first.close();
    await waitForText(page, '#state', /Waiting for the step app/);
    assert.equal(await attr(page, '#state', 'data-state'), 'waiting');
    assert.equal(await page.locator('#count').innerText(), '12\u2009345', 'the last count stays');
    assert.deepEqual(page.errors, []);
    await closePageExpectingExit(page, tarnwick);
  });

  test('every open page gets the steps; tarnwick ends only when the last page closes', async (t) => {
    const { tarnwick, browser, page } = await startSession(t, { config: '[diff]\nshow-welcome = False\n' });
    const other = await openPage(browser.context);
    const client = await StepClient.connect();
    t.after(() => client.kill());
    await client.send({ stepCount: 7 });
    await waitForText(page, '#count', /^7$/);
    await waitForText(other, '#count', /^7$/);

    await other.close();
    // The shell waits a short grace period before it reports a closed page; give it ample time.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(tarnwick.child.exitCode, null, `tarnwick ended with a page still open: ${tarnwick.output()}`);
    await client.send({ stepCount: 8 });
    await waitForText(page, '#count', /^8$/);
    await client.close();
    await closePageExpectingExit(page, tarnwick);
  });

  test('when tarnwick ends while the window is open, the page says so', async (t) => {
    const { tarnwick, page } = await startSession(t, { config: '[diff]\nshow-welcome = False\n' });
    tarnwick.child.kill('SIGTERM');
    assert.deepEqual(await tarnwick.waitExit(), { code: 0, signal: null }, 'SIGTERM ends tarnwick like a close');
    await page.waitForSelector('#state[data-state="offline"]', { timeout: 15000 });
    assert.match(await page.locator('#state').innerText(), /tarnwick has stopped/);
    assert.match(await page.locator('#state').getAttribute('title'), /\S/, 'the reason is kept');
    assert.deepEqual(page.errors, []);
  });
});
