// The welcome view: shown on the first run, dismissed for good, still reachable from the main view.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  closePageExpectingExit,
  fitsWindow,
  openPage,
  screenshot,
  skipReason,
  startSession,
  waitUntil,
  waitVisible,
} from './lib/harness.mjs';

describe('welcome view', { skip: skipReason() ?? false }, () => {
  test('shows on the first run and stays dismissed after a restart', async (t) => {
    const { tarnwick, browser, page } = await startSession(t);

    assert.equal(await page.locator('#welcome').isVisible(), true);
    assert.equal(await page.locator('#main').isVisible(), false);
    assert.match(await page.locator('#welcome').innerText(), /same Wi-Fi[\s\S]*address[\s\S]*QR code[\s\S]*Walk/i);
    assert.equal(await fitsWindow(page), true, 'the welcome view fits 326 x 575 without scroll bars');
    await screenshot(page, 'welcome-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await fitsWindow(page), true);
    await screenshot(page, 'welcome-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(tarnwick.readConfig(), null, 'showing the welcome writes nothing');

    // By keyboard: the dismiss button is reachable with Tab and works with Enter.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'welcome-done');
    await page.keyboard.press('Enter');
    await waitVisible(page, '#main');
    assert.equal(await page.locator('#welcome').isVisible(), false);
    await waitUntil(() => /^\[diff\]\r?\nshow-welcome = False\r?\n/.test(tarnwick.readConfig() ?? ''), {
      what: `show-welcome = False in the settings file, got ${JSON.stringify(tarnwick.readConfig())}`,
    });
    await closePageExpectingExit(page, tarnwick);

    await tarnwick.start();
    const again = await openPage(browser.context);
    assert.equal(await again.locator('#main').isVisible(), true, 'the main view comes first now');
    assert.equal(await again.locator('#welcome').isVisible(), false);

    // The help button shows the steps again without touching the stored setting.
    const stored = tarnwick.readConfig();
    await again.locator('#help').click();
    await waitVisible(again, '#welcome');
    await again.locator('#welcome-done').click();
    await waitVisible(again, '#main');
    assert.equal(tarnwick.readConfig(), stored);
    assert.deepEqual([...page.errors, ...again.errors], []);
    await closePageExpectingExit(again, tarnwick);
  });
});
