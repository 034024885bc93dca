// The two settings the main view changes, seen in tarnwick's settings file and in its key timing.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  closePageExpectingExit,
  fitsWindow,
  screenshot,
  secondsBetween,
  skipReason,
  startSession,
  StepClient,
  waitForText,
  waitUntil,
  waitVisible,
} from './lib/harness.mjs';

// Starts on the main view: the welcome has been read already.
const WELCOME_READ = '[diff]\nshow-welcome = False\n\n';

/** The value of `option` in section `section` of an INI text, or undefined. */
function iniValue(text, section, option) {
  let current = null;
  for (const line of (text ?? '').split(/\r?\n/)) {
    const header = /^\[(.*)\]$/.exec(line);
    if (header) {
      current = header[1];
      continue;
    }
    const entry = /^([^=]+?)\s*=\s*(.*)$/.exec(line);
    if (entry && current === section && entry[1] === option) {
      return entry[2];
    }
  }
  return undefined;
}

/** Types `text` into the delay field as a user would and leaves it with Tab. */
async function typeDelay(page, text) {
  await page.locator('#delay').click();
  await page.keyboard.press('Control+A');
  if (text === '') {
    await page.keyboard.press('Backspace');
  } else {
    await page.keyboard.type(text);
  }
  await page.keyboard.press('Tab');
}

describe('settings', { skip: skipReason() ?? false }, () => {
  test('the switch blocks and unblocks the W key in the settings file', async (t) => {
    const { tarnwick, page } = await startSession(t, { config: WELCOME_READ });
    const block = page.locator('#block');
    assert.equal(await block.isChecked(), false);

    await block.focus();
    await page.keyboard.press('Space');
    await waitForText(page, '#block-status', /Saved/);
    assert.equal(await block.isChecked(), true);
    assert.equal(iniValue(tarnwick.readConfig(), 'kb', 'block-key'), 'True');

    await page.locator('label[for="block"]').click();
    await waitForText(page, '#block-status', /Saved.*works as usual/);
    assert.equal(iniValue(tarnwick.readConfig(), 'kb', 'block-key'), 'False');

    await block.click();
    await waitForText(page, '#block-status', /Saved.*blocked/);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await block.isChecked(), true, 'the page shows the stored setting after a reload');
    assert.equal(iniValue(tarnwick.readConfig(), 'diff', 'show-welcome'), 'False', 'other settings stay');
    assert.deepEqual(page.errors, []);
    await closePageExpectingExit(page, tarnwick);
  });

  test('the delay field stores only whole milliseconds from 100 to 10000', async (t) => {
    const { tarnwick, page } = await startSession(t, { config: WELCOME_READ });
    assert.equal(await page.locator('#delay').inputValue(), '2000', 'the default delay');
    const refused = [
      // Each must leave the file alone: the store would keep any text, and a value that does not
      // read back as a whole number would end tarnwick at the next step.
      { text: '50', message: /from 100 to 10000 ms/ },
      { text: '', message: /Enter a delay/ },
      { text: '10001', message: /from 100 to 10000 ms/ },
      { text: '12.5', message: /whole milliseconds/ },
      { text: '-5', message: /whole milliseconds/ },
      { text: '1e', message: /whole milliseconds/ },
    ];
    for (const { text, message } of refused) {
      await typeDelay(page, text);
      const status = await waitForText(page, '#delay-status', message);
      assert.equal(await page.locator('#delay').getAttribute('aria-invalid'), 'true', `${text}: ${status}`);
      assert.equal(iniValue(tarnwick.readConfig(), 'kb', 'key-up-delay-ms'), undefined, `${text} was stored`);
    }

    await typeDelay(page, '1500');
    await waitForText(page, '#delay-status', /Saved ✓ 1500 ms/);
    assert.equal(await page.locator('#delay').getAttribute('aria-invalid'), null);
    assert.equal(iniValue(tarnwick.readConfig(), 'kb', 'key-up-delay-ms'), '1500');

    // Enter saves too, once, without leaving the field.
    await page.locator('#delay').fill('2500');
    await page.keyboard.press('Enter');
    await waitForText(page, '#delay-status', /Saved ✓ 2500 ms/);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'delay');
    assert.equal(iniValue(tarnwick.readConfig(), 'kb', 'key-up-delay-ms'), '2500');
    assert.deepEqual(page.errors, []);
    await closePageExpectingExit(page, tarnwick);
  });

  test('a new delay shows in the spacing of the next key-up', async (t) => {
    const { tarnwick, page } = await startSession(t, { config: WELCOME_READ });
    const client = await StepClient.connect();
    t.after(() => client.kill());

    /** Sets the delay through the page, takes one real step, returns key-down to key-up in s. */
    const spacing = async (delayMs, step) => {
      await page.locator('#delay').fill(String(delayMs));
      await page.keyboard.press('Enter');
      await waitForText(page, '#delay-status', new RegExp(`Saved ✓ ${delayMs} ms`));
      const from = tarnwick.stdout.length;
      await client.send({ stepCount: step });
      const down = await tarnwick.waitForLine(new RegExp(`KEY_DOWN\\(${step}\\) succeeded$`), { from });
      const up = await tarnwick.waitForLine(new RegExp(`KEY_UP\\(${step}\\) succeeded$`), { from, timeout: 15000 });
      return secondsBetween(down, up);
    };

    const short = await spacing(600, 1);
    const long = await spacing(1800, 2);
    assert.ok(short >= 0.55 && short < 1.6, `600 ms delay gave ${short} s`);
    assert.ok(long >= 1.75 && long < 3.2, `1800 ms delay gave ${long} s`);
    assert.ok(long - short > 0.7, `the longer delay must show: ${short} s then ${long} s`);
    await client.close();
    await closePageExpectingExit(page, tarnwick);
  });

  test('settings that cannot be read are shown plainly, and a new value repairs them', async (t) => {
    const { tarnwick, page } = await startSession(t, {
      config: '[diff]\nshow-welcome = maybe\n\n[kb]\nkey-up-delay-ms = abc\n',
    });

    // The welcome setting cannot be read: the main view shows, with the error in the banner.
    await waitVisible(page, '#main');
    const banner = await waitForText(page, '#banner', /Could not read whether to show the welcome: \S/);
    assert.ok(banner.length > 'Could not read whether to show the welcome: '.length + 3, banner);
    const delayError = await waitForText(page, '#delay-status', /^Could not read the delay: \S/);
    assert.equal(await page.locator('#delay').inputValue(), '');
    await screenshot(page, 'main-settings-error');
    assert.equal(await fitsWindow(page), true, `the errors fit the window: ${banner} ${delayError}`);

    await page.locator('#banner-close').click();
    assert.equal(await page.locator('#banner').isVisible(), false);

    await typeDelay(page, '1500');
    await waitForText(page, '#delay-status', /Saved ✓ 1500 ms/);
    assert.equal(iniValue(tarnwick.readConfig(), 'kb', 'key-up-delay-ms'), '1500');
    await waitUntil(() => iniValue(tarnwick.readConfig(), 'diff', 'show-welcome') === 'maybe', {
      what: 'the unreadable welcome setting kept as it was',
    });
    assert.deepEqual(page.errors, []);
    await closePageExpectingExit(page, tarnwick);
  });
});
