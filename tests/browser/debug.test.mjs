// The debug variant: the page comes from the Vite development server on port 3000, which forwards
// /bridge.js and the bridge WebSocket to `tarnwick debug`.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  closePageExpectingExit,
  launchBrowser,
  openPage,
  skipReason,
  SOURCE_DIR,
  StepClient,
  Tarnwick,
  tempDir,
  waitForText,
  waitUntil,
} from './lib/harness.mjs';

const DEV_URL = 'http://localhost:3000/';
const UI_DIR = path.join(SOURCE_DIR, 'src', 'ui');
const VITE = path.join(UI_DIR, 'node_modules', 'vite', 'bin', 'vite.js');

function skip() {
  return skipReason() ?? (fs.existsSync(VITE) ? false : 'Vite is not installed: run npm ci in src/ui');
}

describe('debug variant', { skip: skip() }, () => {
  test('the development server page talks to tarnwick through its forwarding', async (t) => {
    const vite = spawn(process.execPath, [VITE], { cwd: UI_DIR, stdio: ['ignore', 'pipe', 'pipe'] });
    let viteOutput = '';
    vite.stdout.on('data', (d) => (viteOutput += d));
    vite.stderr.on('data', (d) => (viteOutput += d));
    const viteExit = once(vite, 'exit');
    t.after(async () => {
      if (vite.exitCode === null && vite.signalCode === null) {
        vite.kill('SIGTERM');
        await viteExit;
      }
    });

    const appdata = tempDir('tarnwick-appdata-');
    const tarnwick = new Tarnwick({ appdata, args: ['debug'], readyPath: '/bridge.js' });
    tarnwick.writeConfig('[diff]\nshow-welcome = False\n');
    const browser = await launchBrowser();
    t.after(async () => {
      await browser.close().catch(() => {});
      await tarnwick.kill();
      fs.rmSync(appdata, { recursive: true, force: true });
    });
    await tarnwick.start();
    await waitUntil(
      async () => {
        try {
          return (await fetch(DEV_URL)).ok;
        } catch {
          return false;
        }
      },
      { timeout: 60000, what: `the development server at ${DEV_URL}: ${viteOutput}` },
    );

    const page = await openPage(browser.context, DEV_URL);
    assert.equal(await page.locator('#main').isVisible(), true, 'the stored welcome setting was read');
    assert.equal(await page.locator('#delay').inputValue(), '2000');
    assert.equal(await page.locator('#banner').isVisible(), false, await page.locator('#banner').innerText());

    const client = await StepClient.connect();
    t.after(() => client.kill());
    await client.send({ stepCount: 42 });
    await waitForText(page, '#count', /^42$/);
    await client.close();
    await waitForText(page, '#state', /Waiting for the step app/);
    assert.deepEqual(page.errors, []);
    await closePageExpectingExit(page, tarnwick);
  });
});
