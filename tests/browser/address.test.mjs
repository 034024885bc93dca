// The address a step client must use: shown as text and QR code, copyable, and really the one that
// reaches tarnwick; and a plain hint when tarnwick found no home network. Both views are
// photographed here at the window's size, in light and dark.
//
// The first test runs with the namespace's loopback interface only; the second adds a veth
// interface with a home-network address, which stays for the rest of this file.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  addHomeNetworkAddress,
  closePageExpectingExit,
  fitsWindow,
  screenshot,
  skipReason,
  startSession,
  StepClient,
  waitForText,
} from './lib/harness.mjs';

const HOME_ADDRESS = '192.168.77.10';

describe('step app address', { skip: skipReason() ?? false }, () => {
  test('without a home network the page says what to do', async (t) => {
    const { tarnwick, page } = await startSession(t, { config: '[diff]\nshow-welcome = False\n' });
    assert.equal(await page.locator('#no-network').isVisible(), true);
    assert.match(await page.locator('#no-network').innerText(), /No suitable network found.*Wi-Fi.*restart tarnwick/s);
    // Nothing to enter, scan or copy: no half address (a port alone) is offered.
    assert.equal(await page.locator('#url').innerText(), '');
    assert.equal(await page.locator('#qr svg').count(), 0, 'no QR code without an address');
    assert.equal(await page.locator('#qr').isVisible(), false);
    assert.equal(await page.locator('#copy').isVisible(), false);
    assert.equal(await fitsWindow(page), true);
    await screenshot(page, 'main-no-network');

    // tarnwick listens on every address then: a step client on the loopback address still counts.
    const client = await StepClient.connect('ws://127.0.0.1:3255');
    t.after(() => client.kill());
    await client.send({ stepCount: 3 });
    await waitForText(page, '#count', /^3$/);
    await client.close();
    await closePageExpectingExit(page, tarnwick);
  });

  test('the address shown is the one a step client reaches', async (t) => {
    addHomeNetworkAddress(HOME_ADDRESS);
    const { tarnwick, page } = await startSession(t, {
      config: '[diff]\nshow-welcome = False\n',
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    const url = `ws://${HOME_ADDRESS}:3255`;
    assert.equal(await page.locator('#no-network').isVisible(), false);
    assert.equal(await page.locator('#host').innerText(), HOME_ADDRESS);
    assert.equal(await page.locator('#port').innerText(), '3255');
    assert.equal(await page.locator('#url').innerText(), url);
    assert.equal(await page.locator('#qr svg').count(), 1);
    assert.equal(await page.locator('#qr').getAttribute('aria-label'), `QR code of ${url}`);

    // The step client uses exactly what the page shows.
    const client = await StepClient.connect(await page.locator('#url').innerText());
    t.after(() => client.kill());
    await waitForText(page, '#state', /Step app connected/);
    for (const stepCount of [1270, 1271, 1272]) {
      await client.send({ stepCount });
    }
    await waitForText(page, '#count', /^1\u2009272$/);
    await page.waitForSelector('#walking[data-walking="true"]');
    assert.equal(await fitsWindow(page), true, 'the main view fits 326 x 575 without scroll bars');
    await screenshot(page, 'main-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await fitsWindow(page), true);
    await screenshot(page, 'main-dark');

    await page.locator('#copy').click();
    await waitForText(page, '#copy', /Copied/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
    await client.close();
    assert.deepEqual(page.errors, []);
    await closePageExpectingExit(page, tarnwick);
  });
});
