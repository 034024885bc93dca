// The page's own rules, kept free of the DOM so that they can be checked on their own.

/** Where a step client has to connect: host is null when tarnwick found no suitable network. */
export interface ConnectionInfo {
  host: string | null;
  port: number;
}

/** The key-up delays the page lets the user choose, in milliseconds. */
export const DELAY_MIN_MS = 100;
export const DELAY_MAX_MS = 10000;

/**
 * Reads the connection information that tarnwick hands over as JSON text, for instance
 * {"host": "192.168.1.20", "port": 3255}. Throws an Error naming the fault for anything else.
 */
export function parseConnectionInfo(text: unknown): ConnectionInfo {
  if (typeof text !== 'string') {
    throw new Error(`The connection information is not text: ${JSON.stringify(text)}`);
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(`The connection information is not JSON: ${text}`);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new Error(`The connection information is not an object: ${text}`);
  }
  const { host, port } = value as Record<string, unknown>;
  if (host !== null && typeof host !== 'string') {
    throw new Error(`The connection information has no valid host: ${text}`);
  }
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535) {
    throw new Error(`The connection information has no valid port: ${text}`);
  }
  return { host: host === '' ? null : host, port };
}

/** The address a step client opens, for instance ws://192.168.1.20:3255; null without a host. */
export function stepClientUrl(info: ConnectionInfo): string | null {
  return info.host === null ? null : `ws://${info.host}:${info.port}`;
}

export type DelayCheck = { ok: true; value: number } | { ok: false; message: string };

/**
 * Checks what the user typed as key-up delay. Only whole numbers of milliseconds within
 * DELAY_MIN_MS..DELAY_MAX_MS pass, so the page never stores a value that cannot be read back.
 */
export function checkDelay(text: string): DelayCheck {
  const trimmed = text.trim();
  const range = `${DELAY_MIN_MS} to ${DELAY_MAX_MS} ms`;
  if (trimmed === '') {
    return { ok: false, message: `Enter a delay from ${range}.` };
  }
  if (!/^\d+$/.test(trimmed)) {
    return { ok: false, message: `Use whole milliseconds only, from ${range}.` };
  }
  const value = Number(trimmed);
  if (value < DELAY_MIN_MS || value > DELAY_MAX_MS) {
    return { ok: false, message: `The delay must be from ${range}.` };
  }
  return { ok: true, value };
}

/** Shows a step count as it arrived: numbers with digit grouping, anything else as JSON text. */
export function formatStepCount(stepCount: unknown): string {
  if (typeof stepCount === 'number') {
    return Number.isFinite(stepCount)
      ? stepCount.toLocaleString('en-US', { maximumFractionDigits: 20 }).replace(/,/g, '\u2009')
      : String(stepCount);
  }
  if (typeof stepCount === 'string') {
    return stepCount;
  }
  const text = JSON.stringify(stepCount);
  return text === undefined ? String(stepCount) : text;
}

/** Timer functions the walking estimate runs on; the page passes the window's own. */
export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/**
 * Estimates whether tarnwick holds the forward key: from a step until one key-up delay after the
 * last step, the way tarnwick releases it. The page cannot tell virtual steps from real ones, so
 * this is an estimate, and it is shown as "walking", not as a key state.
 */
export class WalkingEstimate {
  /** True between a step and the end of the key-up delay that follows the last step. */
  private walking = false;
  /** The pending end of the walk, if any. */
  private timer: unknown = null;

  constructor(
    private readonly timers: Timers,
    private readonly onChange: (walking: boolean) => void,
  ) {}

  /** Notes one step; `delayMs` is the key-up delay tarnwick applies to it. */
  step(delayMs: number): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
    }
    this.timer = this.timers.setTimeout(
      () => {
        this.timer = null;
        this.set(false);
      },
      Math.max(0, delayMs),
    );
    this.set(true);
  }

  /** Ends the estimate at once (for instance when tarnwick cannot be reached any more). */
  stop(): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
    this.set(false);
  }

  isWalking(): boolean {
    return this.walking;
  }

  private set(walking: boolean): void {
    if (walking !== this.walking) {
      this.walking = walking;
      this.onChange(walking);
    }
  }
}

/**
 * Counts the step clients connected now. tarnwick's events carry no identity, so two clients give
 * two connects and two disconnects; a step proves that at least one client is connected (the page
 * may have been reloaded after the connect).
 */
export class ConnectionCount {
  /** Step clients connected as far as the page knows. */
  private count = 0;

  connected(): number {
    return ++this.count;
  }

  disconnected(): number {
    this.count = Math.max(0, this.count - 1);
    return this.count;
  }

  stepSeen(): number {
    this.count = Math.max(1, this.count);
    return this.count;
  }

  value(): number {
    return this.count;
  }
}

/** The text of a failure that reached the page, as plainly as it came. */
export function errorText(error: unknown): string {
  if (error instanceof Error) {
    return error.message || error.name;
  }
  if (typeof error === 'string') {
    return error;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
