// The page's own rules, without a browser: what it accepts as key-up delay, how it reads the
// connection information, and its estimate of the held forward key.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { loadPageLogic } from './lib/pagelogic.mjs';

let logic;
before(async () => {
  logic = await loadPageLogic();
});

describe('key-up delay input', () => {
  const cases = [
    // Whole milliseconds inside the range pass, blanks around them too.
    { text: '100', value: 100 },
    { text: '10000', value: 10000 },
    { text: ' 1500 ', value: 1500 },
    // Values tarnwick's settings store could not read back as a whole number never pass.
    { text: '1500.5', error: /whole milliseconds/ },
    { text: '1e3', error: /whole milliseconds/ },
    { text: '-5', error: /whole milliseconds/ },
    { text: '+200', error: /whole milliseconds/ },
    { text: '0x10', error: /whole milliseconds/ },
    { text: 'abc', error: /whole milliseconds/ },
    { text: '', error: /Enter a delay/ },
    // Out of range: a delay of 0 releases at once, a huge one leaves the key held for minutes.
    { text: '99', error: /must be from 100 to 10000 ms/ },
    { text: '0', error: /must be from 100 to 10000 ms/ },
    { text: '10001', error: /must be from 100 to 10000 ms/ },
    { text: '99999999999999999999', error: /must be from 100 to 10000 ms/ },
  ];
  for (const c of cases) {
    test(JSON.stringify(c.text), () => {
      const result = logic.checkDelay(c.text);
      if (c.error) {
        assert.equal(result.ok, false);
        assert.match(result.message, c.error);
      } else {
        assert.deepEqual(result, { ok: true, value: c.value });
      }
    });
  }
});

describe('connection information', () => {
  test('a host and port give the step client address', () => {
    const info = logic.parseConnectionInfo('{"host": "192.168.1.20", "port": 3255}');
    assert.deepEqual(info, { host: '192.168.1.20', port: 3255 });
    assert.equal(logic.stepClientUrl(info), 'ws://192.168.1.20:3255');
  });

  test('a null host gives no address', () => {
    const info = logic.parseConnectionInfo('{"host": null, "port": 3255}');
    assert.deepEqual(info, { host: null, port: 3255 });
    assert.equal(logic.stepClientUrl(info), null);
  });

  const bad = [
    // Not text at all: the bridge must hand over the JSON text, not an object.
    { host: '1.2.3.4', port: 3255 },
    'not json',
    '[1, 2]',
    'null',
    '{"host": 5, "port": 3255}',
    '{"host": "10.0.0.1"}',
    '{"host": "10.0.0.1", "port": "3255"}',
    '{"host": "10.0.0.1", "port": 70000}',
  ];
  for (const text of bad) {
    test(`rejects ${JSON.stringify(text)} with a message naming it`, () => {
      assert.throws(() => logic.parseConnectionInfo(text), /connection information/);
    });
  }
});

describe('step count text', () => {
  const cases = [
    [0, '0'],
    [12, '12'],
    [12345, '12\u2009345'],
    [1234567, '1\u2009234\u2009567'],
    [12.5, '12.5'],
    ['12', '12'],
    [null, 'null'],
    [{ a: 1 }, '{"a":1}'],
    [[1, 2], '[1,2]'],
    [true, 'true'],
  ];
  for (const [value, text] of cases) {
    test(`${JSON.stringify(value)} shows as ${JSON.stringify(text)}`, () => {
      assert.equal(logic.formatStepCount(value), text);
    });
  }
});

/** Timers under the test's control: `advance(ms)` runs what falls due, in order. */
function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const due = new Map();
  return {
    setTimeout(fn, ms) {
      const id = nextId++;
      due.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      due.delete(id);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...due.entries()].sort((a, b) => a[1].at - b[1].at).find(([, t]) => t.at <= end);
        if (!next) break;
        due.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
    pending: () => due.size,
  };
}

describe('walking estimate', () => {
  test('held from a step until one key-up delay after the last step', () => {
    const timers = fakeTimers();
    const changes = [];
    const walk = new logic.WalkingEstimate(timers, (w) => changes.push(w));
    walk.step(2000);
    assert.equal(walk.isWalking(), true);
    timers.advance(1500);
    walk.step(2000); // a further step restarts the delay, as tarnwick's key-up does
    timers.advance(1999);
    assert.equal(walk.isWalking(), true);
    timers.advance(1);
    assert.equal(walk.isWalking(), false);
    assert.deepEqual(changes, [true, false], 'one change each way, no flicker between steps');
    assert.equal(timers.pending(), 0);
  });

  test('a changed delay applies from the next step on', () => {
    const timers = fakeTimers();
    const walk = new logic.WalkingEstimate(timers, () => {});
    walk.step(2000);
    walk.step(500);
    timers.advance(500);
    assert.equal(walk.isWalking(), false);
  });

  test('stop ends the estimate at once and leaves no timer behind', () => {
    const timers = fakeTimers();
    const changes = [];
    const walk = new logic.WalkingEstimate(timers, (w) => changes.push(w));
    walk.step(2000);
    walk.stop();
    walk.stop();
    assert.equal(walk.isWalking(), false);
    assert.equal(timers.pending(), 0);
    assert.deepEqual(changes, [true, false]);
  });
});

describe('connection count', () => {
  test('two step apps, then one leaves, then a step after a page reload', () => {
    const count = new logic.ConnectionCount();
    assert.equal(count.connected(), 1);
    assert.equal(count.connected(), 2);
    assert.equal(count.disconnected(), 1);
    assert.equal(count.disconnected(), 0);
    assert.equal(count.disconnected(), 0, 'never below zero (a disconnect seen without its connect)');
    assert.equal(count.stepSeen(), 1, 'a step proves a connected step app');
    assert.equal(count.stepSeen(), 1);
  });
});

describe('error text', () => {
  test('shows what failed as plainly as it came', () => {
    assert.equal(logic.errorText(new Error('Not a boolean: maybe')), 'Not a boolean: maybe');
    assert.equal(logic.errorText('plain text'), 'plain text');
    assert.equal(logic.errorText({ code: 5 }), '{"code":5}');
    assert.equal(logic.errorText(undefined), 'undefined');
  });
});
