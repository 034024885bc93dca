// Runs the real tarnwick binary, opens its page in Debian's Chromium and talks to tarnwick as a
// step client would (Debian's python3-websockets). Tests run inside a private network namespace
// (tests/run-in-netns): the fixed ports 3255 and 31876 are free there and only the loopback
// interface exists unless a test adds veth interfaces of its own.

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.TARNWICK_SOURCE_DIR || path.resolve(HERE, '..', '..', '..');
export const BIN = process.env.TARNWICK_BIN || path.join(SOURCE_DIR, 'build', 'src', 'tarnwick');
export const ARTIFACTS = path.join(HERE, '..', 'artifacts');
export const UI_URL = 'http://127.0.0.1:31876/index.html';
export const STEP_URL = 'ws://127.0.0.1:3255';
export const WINDOW = { width: 326, height: 575 };
const SYSTEM_PYTHON = '/usr/bin/python3';
const CHROMIUM = '/usr/bin/chromium';

/** Why the tests against the binary cannot run here, or null when they can. */
export function skipReason() {
  if (process.env.TARNWICK_IN_NETNS !== '1') {
    return 'needs a private network namespace: run through tests/run-in-netns (ctest does)';
  }
  if (!fs.existsSync(BIN)) {
    return `no tarnwick binary at ${BIN} (set TARNWICK_BIN)`;
  }
  if (!fs.existsSync(path.join(SOURCE_DIR, 'src', 'ui', 'build', 'index.html'))) {
    return 'the page is not built: run `npm run build` in src/ui';
  }
  return null;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Seconds since midnight of a line that starts with tarnwick's time stamp (14-03-07.123456). */
export function lineSeconds(line) {
  const match = /^(\d\d)-(\d\d)-(\d\d)\.(\d{6})/.exec(line);
  if (!match) {
    throw new Error(`no time stamp: ${line}`);
  }
  const [h, m, s, us] = match.slice(1).map(Number);
  return h * 3600 + m * 60 + s + us / 1e6;
}

/** Seconds from line `a` to line `b` by their time stamps, across midnight too. */
export function secondsBetween(a, b) {
  const d = lineSeconds(b) - lineSeconds(a);
  return d < 0 ? d + 86400 : d;
}

/** Waits until `predicate()` gives a true value and returns it. */
export async function waitUntil(predicate, { timeout = 10000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    }
    await sleep(50);
  }
}

/** The tarnwick binary as a child process with its output collected line by line. */
export class Tarnwick {
  /**
   * @param {object} options
   * @param {string} options.appdata the APPDATA folder (the settings go to APPDATA/Ambrin/config.ini)
   * @param {string[]} [options.args] command line after the program name
   * @param {string} [options.readyPath] the UI server's path that answers once tarnwick is up
   */
  constructor({ appdata, args = [], readyPath = '/index.html' }) {
    this.appdata = appdata;
    this.args = args;
    this.readyUrl = new URL(readyPath, UI_URL).href;
    this.stdout = [];
    this.stderr = [];
    this.child = null;
    this.exit = null;
  }

  get configPath() {
    return path.join(this.appdata, 'Ambrin', 'config.ini');
  }

  readConfig() {
    return fs.existsSync(this.configPath) ? fs.readFileSync(this.configPath, 'utf8') : null;
  }

  writeConfig(text) {
    fs.mkdirSync(path.dirname(this.configPath), { recursive: true });
    fs.writeFileSync(this.configPath, text);
  }

  /** Starts tarnwick from the repository root and waits until its page answers. */
  async start() {
    this.stdout.length = 0;
    this.stderr.length = 0;
    this.child = spawn(BIN, this.args, {
      cwd: SOURCE_DIR,
      env: { ...process.env, APPDATA: this.appdata, TARNWICK_BROWSER: '/bin/true' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (l) => this.stdout.push(l));
    readline.createInterface({ input: this.child.stderr }).on('line', (l) => this.stderr.push(l));
    this.exit = once(this.child, 'exit').then(([code, signal]) => ({ code, signal }));
    let ended = false;
    this.exit.then(() => {
      ended = true;
    });
    await waitUntil(
      async () => {
        if (ended) {
          throw new Error(`tarnwick ended early: ${this.output()}`);
        }
        try {
          const response = await fetch(this.readyUrl);
          await response.arrayBuffer();
          return response.ok;
        } catch {
          return false;
        }
      },
      { timeout: 15000, what: `${this.readyUrl} to answer` },
    );
    return this;
  }

  output() {
    return `stdout: ${JSON.stringify(this.stdout)} stderr: ${JSON.stringify(this.stderr)}`;
  }

  /** The first stdout line matching `pattern` from index `from` on. */
  async waitForLine(pattern, { from = 0, timeout = 10000 } = {}) {
    return waitUntil(() => this.stdout.slice(from).find((l) => pattern.test(l)), {
      timeout,
      what: `a line matching ${pattern}; ${this.output()}`,
    });
  }

  /** Waits for the process to end; returns { code, signal }. */
  async waitExit(timeout = 15000) {
    const timer = sleep(timeout).then(() => {
      throw new Error(`tarnwick still runs after ${timeout} ms; ${this.output()}`);
    });
    return Promise.race([this.exit, timer]);
  }

  /** Ends a tarnwick that is still running (cleanup after a failed test). */
  async kill() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await this.exit;
    }
  }
}

/** Debian's Chromium with a fresh profile, driven by playwright-core; nothing is downloaded. */
export async function launchBrowser({ colorScheme = 'light', permissions = [] } = {}) {
  const profile = tempDir('tarnwick-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: WINDOW,
    colorScheme,
    permissions,
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

/**
 * Opens the page in a new tab and waits until it has read what it needs from tarnwick. Page
 * errors are collected in `page.errors` so that tests can assert there were none.
 */
export async function openPage(context, url = UI_URL) {
  const blank = context.pages().find((p) => p.url() === 'about:blank');
  const page = blank ?? (await context.newPage());
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
  return page;
}

/**
 * One test's world: a fresh APPDATA (optionally with a settings file), tarnwick started, Chromium
 * with the page open. Everything is ended after the test, also when it fails.
 */
export async function startSession(t, { config, colorScheme, permissions } = {}) {
  const appdata = tempDir('tarnwick-appdata-');
  const tarnwick = new Tarnwick({ appdata });
  if (config !== undefined) {
    tarnwick.writeConfig(config);
  }
  const browser = await launchBrowser({ colorScheme, permissions });
  t.after(async () => {
    await browser.close().catch(() => {});
    await tarnwick.kill();
    fs.rmSync(appdata, { recursive: true, force: true });
  });
  await tarnwick.start();
  const page = await openPage(browser.context);
  return { tarnwick, browser, page };
}

/** Closes the page, which is tarnwick's only one, and expects tarnwick to end with status 0. */
export async function closePageExpectingExit(page, tarnwick) {
  await page.close();
  const exit = await tarnwick.waitExit();
  if (exit.code !== 0 || exit.signal !== null) {
    throw new Error(`tarnwick ended with ${JSON.stringify(exit)}; ${tarnwick.output()}`);
  }
}

/** Waits until the text of `selector` matches `pattern`, and returns it. */
export async function waitForText(page, selector, pattern, timeout = 10000) {
  try {
    await page.waitForFunction(
      ([sel, source, flags]) => new RegExp(source, flags).test(document.querySelector(sel)?.textContent ?? ''),
      [selector, pattern.source, pattern.flags],
      { timeout, polling: 50 },
    );
  } catch (error) {
    const text = await page.locator(selector).textContent();
    throw new Error(`${selector} shows ${JSON.stringify(text)}, not ${pattern}: ${error.message}`);
  }
  return page.locator(selector).textContent();
}

/** Waits until `selector` is visible (shown: no hidden attribute on it or its parents). */
export async function waitVisible(page, selector, timeout = 10000) {
  await page.locator(selector).waitFor({ state: 'visible', timeout });
}

/** True when the page's content fits the window without scroll bars. */
export async function fitsWindow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const view = document.querySelector('.view:not([hidden])');
    const bottom = view ? view.lastElementChild.getBoundingClientRect().bottom : 0;
    return (
      root.scrollHeight <= root.clientHeight &&
      root.scrollWidth <= root.clientWidth &&
      bottom <= window.innerHeight
    );
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/**
 * A step client: a small python program with Debian's websockets that sends the messages it is
 * given and answers tarnwick's pings until it is told to close.
 */
export class StepClient {
  static async connect(url = STEP_URL) {
    const client = new StepClient(url);
    await client.expect('connected');
    return client;
  }

  constructor(url) {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(SYSTEM_PYTHON, [path.join(HERE, 'stepclient.py'), url], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (data) => {
      this.stderr += data;
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.wake();
    });
    this.exit = once(this.child, 'exit').then(([code]) => {
      this.wake();
      return code;
    });
    this.exited = false;
    this.exit.then(() => {
      this.exited = true;
    });
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) {
      waiter();
    }
  }

  /** Waits for the client's next report line, which must be `word`. */
  async expect(word, timeout = 10000) {
    const deadline = Date.now() + timeout;
    while (this.lines.length === 0) {
      if (this.exited) {
        throw new Error(`the step client ended before "${word}": ${this.stderr}`);
      }
      if (Date.now() > deadline) {
        throw new Error(`the step client did not report "${word}" in time: ${this.stderr}`);
      }
      await Promise.race([new Promise((resolve) => this.waiters.push(resolve)), sleep(100)]);
    }
    const line = this.lines.shift();
    if (line !== word) {
      throw new Error(`the step client reported "${line}", expected "${word}": ${this.stderr}`);
    }
  }

  /** Sends one step message (an object, sent as JSON text). */
  async send(message) {
    this.child.stdin.write(`${JSON.stringify(message)}\n`);
    await this.expect('sent');
  }

  /** Closes the connection normally and waits for the client to end. */
  async close() {
    if (!this.exited) {
      this.child.stdin.end('close\n');
    }
    const code = await this.exit;
    if (code !== 0) {
      throw new Error(`the step client ended with ${code}: ${this.stderr}`);
    }
  }

  kill() {
    if (!this.exited) {
      this.child.kill('SIGKILL');
    }
  }
}

/**
 * Gives this network namespace an interface with `address` (a veth pair, both ends up), so that
 * tarnwick finds a home-network address to listen on. Only inside the test's own namespace.
 */
export function addHomeNetworkAddress(address) {
  if (process.env.TARNWICK_IN_NETNS !== '1') {
    throw new Error('refusing to change interfaces outside a private network namespace');
  }
  const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' });
  ip('link', 'add', 'twk0', 'type', 'veth', 'peer', 'name', 'twk1');
  ip('addr', 'add', `${address}/24`, 'dev', 'twk0');
  ip('link', 'set', 'twk0', 'up');
  ip('link', 'set', 'twk1', 'up');
}
