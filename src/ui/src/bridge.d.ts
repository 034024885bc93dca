// The global that tarnwick's /bridge.js defines before the page's module runs.

interface TarnwickBridge {
  /** Calls an exposed function of tarnwick; rejects with an Error carrying tarnwick's message. */
  call(name: string, ...args: unknown[]): Promise<unknown>;
  /** Makes `fn` callable by tarnwick under `name` (a page callback). */
  expose(name: string, fn: (...args: any[]) => unknown): void;
}

interface Window {
  bridge?: TarnwickBridge;
}
