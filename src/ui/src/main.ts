import './style.css';
import {
  checkDelay,
  ConnectionCount,
  DELAY_MAX_MS,
  DELAY_MIN_MS,
  errorText,
  formatStepCount,
  parseConnectionInfo,
  stepClientUrl,
  WalkingEstimate,
  type ConnectionInfo,
  type DelayCheck,
} from './logic';
import { qrSvg } from './qr';

function byId<T extends HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) {
    throw new Error(`The page lacks #${id}`);
  }
  return element as T;
}

const ui = {
  welcome: byId<HTMLElement>('welcome'),
  welcomeTitle: byId<HTMLElement>('welcome-title'),
  welcomeDone: byId<HTMLButtonElement>('welcome-done'),
  main: byId<HTMLElement>('main'),
  help: byId<HTMLButtonElement>('help'),
  state: byId<HTMLElement>('state'),
  stateText: byId<HTMLElement>('state-text'),
  count: byId<HTMLOutputElement>('count'),
  walking: byId<HTMLElement>('walking'),
  connectCard: byId<HTMLElement>('connect-card'),
  qr: byId<HTMLElement>('qr'),
  host: byId<HTMLElement>('host'),
  port: byId<HTMLElement>('port'),
  copy: byId<HTMLButtonElement>('copy'),
  url: byId<HTMLElement>('url'),
  noNetwork: byId<HTMLElement>('no-network'),
  connectError: byId<HTMLElement>('connect-error'),
  block: byId<HTMLInputElement>('block'),
  blockStatus: byId<HTMLElement>('block-status'),
  delay: byId<HTMLInputElement>('delay'),
  delayStatus: byId<HTMLElement>('delay-status'),
  banner: byId<HTMLElement>('banner'),
  bannerText: byId<HTMLElement>('banner-text'),
  bannerClose: byId<HTMLButtonElement>('banner-close'),
};

/** The key-up delay tarnwick applies to the next step, as far as the page knows. */
let keyUpDelayMs = 2000;
/** True while tarnwick's settings still ask for the welcome view. */
let welcomeStored = false;
/** The address shown, for the copy button. */
let stepUrl: string | null = null;

const connections = new ConnectionCount();
const walking = new WalkingEstimate(
  {
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
  },
  renderWalking,
);

function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const bridge = window.bridge;
  if (!bridge) {
    return Promise.reject(new Error('tarnwick cannot be reached: /bridge.js did not load.'));
  }
  try {
    return bridge.call(name, ...args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Calls a getter and insists on the kind of answer it promises. */
async function get<T>(name: string, kind: 'boolean' | 'integer'): Promise<T> {
  const value = await call<unknown>(name);
  const fits = kind === 'boolean' ? typeof value === 'boolean' : Number.isInteger(value);
  if (!fits) {
    throw new Error(`tarnwick answered ${JSON.stringify(value)}, not a ${kind}.`);
  }
  return value as T;
}

// Errors that belong to no single control: collected in one banner until dismissed.
const bannerLines: string[] = [];

function showError(context: string, error: unknown): void {
  const line = `${context}: ${errorText(error)}`;
  console.error(line);
  if (!bannerLines.includes(line)) {
    bannerLines.push(line);
  }
  ui.bannerText.textContent = bannerLines.join('\n');
  ui.banner.hidden = false;
}

ui.bannerClose.addEventListener('click', () => {
  bannerLines.length = 0;
  ui.banner.hidden = true;
});

type Tone = 'ok' | 'error' | 'info';
const statusTimers = new Map<HTMLElement, number>();

/** Shows a line under a setting; confirmations fade after a few seconds, errors stay. */
function setStatus(element: HTMLElement, text: string, tone: Tone): void {
  window.clearTimeout(statusTimers.get(element));
  element.textContent = text;
  element.className = `status ${tone}`;
  if (tone === 'ok') {
    statusTimers.set(
      element,
      window.setTimeout(() => setStatus(element, '', 'info'), 4000),
    );
  }
}

function showView(view: 'welcome' | 'main', moveFocus: boolean): void {
  ui.welcome.hidden = view !== 'welcome';
  ui.main.hidden = view !== 'main';
  document.body.dataset.view = view;
  if (moveFocus) {
    (view === 'welcome' ? ui.welcomeTitle : ui.help).focus();
  }
}

// Connection state and steps

/** Set once tarnwick cannot be reached any more: what the page shows then is stale. */
let offlineReason: string | null = null;

function renderState(): void {
  if (offlineReason !== null) {
    ui.state.className = 'state offline';
    ui.state.dataset.state = 'offline';
    ui.stateText.textContent = 'tarnwick has stopped';
    ui.state.title = offlineReason;
    return;
  }
  const count = connections.value();
  const connected = count > 0;
  ui.state.className = `state ${connected ? 'connected' : 'waiting'}`;
  ui.state.dataset.state = connected ? 'connected' : 'waiting';
  ui.stateText.textContent = !connected
    ? 'Waiting for the step app'
    : count === 1
      ? 'Step app connected'
      : `${count} step apps connected`;
}

function renderWalking(isWalking: boolean): void {
  ui.walking.classList.toggle('on', isWalking);
  ui.walking.dataset.walking = String(isWalking);
  ui.walking.textContent = isWalking ? 'Walking' : 'Standing';
}

function renderCount(stepCount: unknown): void {
  const text = formatStepCount(stepCount);
  ui.count.textContent = text;
  ui.count.title = text;
  ui.count.classList.toggle('long', text.length > 7);
  ui.count.classList.remove('idle');
}

// Page callbacks: tarnwick calls these by name.
window.bridge?.expose('onConnected', () => {
  connections.connected();
  renderState();
});
window.bridge?.expose('onDataReceived', (stepCount: unknown) => {
  connections.stepSeen();
  renderState();
  renderCount(stepCount);
  walking.step(keyUpDelayMs);
});
window.bridge?.expose('onDisconnected', () => {
  connections.disconnected();
  renderState();
});

// Connection information

function renderConnection(info: ConnectionInfo): void {
  stepUrl = stepClientUrl(info);
  // Without a host there is nothing to enter or scan: the notice takes the address's place.
  ui.connectCard.classList.toggle('no-host', stepUrl === null);
  ui.noNetwork.hidden = stepUrl !== null;
  ui.host.textContent = info.host ?? 'not found';
  ui.port.textContent = String(info.port);
  ui.url.textContent = stepUrl ?? '';
  ui.copy.disabled = stepUrl === null;
  ui.qr.replaceChildren();
  if (stepUrl !== null) {
    ui.qr.setAttribute('aria-label', `QR code of ${stepUrl}`);
    ui.qr.append(qrSvg(stepUrl));
  }
}

async function loadConnection(): Promise<void> {
  try {
    renderConnection(parseConnectionInfo(await call<unknown>('getConnectionInfo')));
  } catch (error) {
    ui.connectError.textContent = `Could not read the address: ${errorText(error)}`;
    ui.connectError.hidden = false;
    ui.connectCard.classList.add('no-host');
  }
}

let copyTimer = 0;
ui.copy.addEventListener('click', async () => {
  if (stepUrl === null) {
    return;
  }
  let copied = false;
  try {
    await navigator.clipboard.writeText(stepUrl);
    copied = true;
  } catch {
    // No clipboard permission: select the address, so that a copy by hand is one key away.
    const range = document.createRange();
    range.selectNodeContents(ui.url);
    const selection = window.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(range);
    copied = document.execCommand('copy');
  }
  ui.copy.textContent = copied ? 'Copied ✓' : 'Press Ctrl+C';
  ui.copy.classList.toggle('done', copied);
  window.clearTimeout(copyTimer);
  copyTimer = window.setTimeout(() => {
    ui.copy.textContent = 'Copy address';
    ui.copy.classList.remove('done');
  }, 2500);
});

// Settings

async function loadBlockKey(): Promise<void> {
  try {
    ui.block.checked = await get<boolean>('getKbBlockKey', 'boolean');
    ui.block.indeterminate = false;
  } catch (error) {
    ui.block.indeterminate = true;
    setStatus(ui.blockStatus, `Could not read this setting: ${errorText(error)}`, 'error');
  }
}

ui.block.addEventListener('change', async () => {
  const block = ui.block.checked;
  ui.block.indeterminate = false;
  setStatus(ui.blockStatus, 'Saving…', 'info');
  try {
    await call('setKbBlockKey', block);
    setStatus(
      ui.blockStatus,
      block ? 'Saved ✓ W is blocked' : 'Saved ✓ W works as usual',
      'ok',
    );
  } catch (error) {
    ui.block.checked = !block;
    setStatus(ui.blockStatus, `Not saved: ${errorText(error)}`, 'error');
  }
});

async function loadDelay(): Promise<void> {
  try {
    keyUpDelayMs = await get<number>('getKbKeyUpDelayMs', 'integer');
    ui.delay.value = String(keyUpDelayMs);
    if (keyUpDelayMs < DELAY_MIN_MS || keyUpDelayMs > DELAY_MAX_MS) {
      setStatus(
        ui.delayStatus,
        `${keyUpDelayMs} ms is outside ${DELAY_MIN_MS} to ${DELAY_MAX_MS} ms; enter a new delay.`,
        'info',
      );
    }
  } catch (error) {
    ui.delay.value = '';
    ui.delay.setAttribute('aria-invalid', 'true');
    setStatus(ui.delayStatus, `Could not read the delay: ${errorText(error)}`, 'error');
  }
}

/** The text of the delay field last handled, so that Enter followed by leaving saves once. */
let delayHandled: string | null = null;

async function saveDelay(): Promise<void> {
  const text = ui.delay.value;
  if (text === delayHandled && !ui.delay.validity.badInput) {
    return;
  }
  delayHandled = text;
  const check: DelayCheck = ui.delay.validity.badInput
    ? checkDelay('not a number')
    : checkDelay(text);
  if (!check.ok) {
    ui.delay.setAttribute('aria-invalid', 'true');
    setStatus(ui.delayStatus, check.message, 'error');
    return;
  }
  ui.delay.removeAttribute('aria-invalid');
  setStatus(ui.delayStatus, 'Saving…', 'info');
  try {
    await call('setKbKeyUpDelayMs', check.value);
    const stored = await get<number>('getKbKeyUpDelayMs', 'integer');
    if (stored !== check.value) {
      throw new Error(`tarnwick reads the delay back as ${stored} ms.`);
    }
    keyUpDelayMs = stored;
    setStatus(ui.delayStatus, `Saved ✓ ${stored} ms`, 'ok');
  } catch (error) {
    ui.delay.setAttribute('aria-invalid', 'true');
    setStatus(ui.delayStatus, `Not saved: ${errorText(error)}`, 'error');
  }
}

ui.delay.addEventListener('input', () => {
  delayHandled = null;
});
ui.delay.addEventListener('change', () => void saveDelay());
ui.delay.addEventListener('keydown', (event) => {
  if (event.key === 'Enter') {
    void saveDelay();
  }
});

// Welcome

ui.welcomeDone.addEventListener('click', async () => {
  if (welcomeStored) {
    try {
      await call('resetShowWelcome');
      welcomeStored = false;
    } catch (error) {
      showError('Could not note that the welcome was read', error);
    }
  }
  showView('main', true);
});

ui.help.addEventListener('click', () => showView('welcome', true));

async function loadWelcome(): Promise<void> {
  try {
    welcomeStored = await get<boolean>('getShowWelcome', 'boolean');
  } catch (error) {
    showError('Could not read whether to show the welcome', error);
  }
  showView(welcomeStored ? 'welcome' : 'main', false);
}

// tarnwick says nothing when it ends (the window may outlive it after a failure): ask it now and
// then, with a call that reads no settings, and show the state as stopped once calls fail.
const HEARTBEAT_MS = 4000;

function heartbeat(): void {
  call('getConnectionInfo').then(
    () => window.setTimeout(heartbeat, HEARTBEAT_MS),
    (error) => {
      offlineReason = errorText(error);
      walking.stop();
      renderState();
    },
  );
}

async function startPage(): Promise<void> {
  renderState();
  renderWalking(false);
  ui.count.classList.add('idle');
  if (!window.bridge) {
    showView('main', false);
    showError('tarnwick cannot be reached', new Error('/bridge.js did not load.'));
  } else {
    await Promise.all([loadWelcome(), loadConnection(), loadBlockKey(), loadDelay()]);
    window.setTimeout(heartbeat, HEARTBEAT_MS);
  }
  document.body.dataset.ready = 'true';
}

void startPage();
