// The page's side of the bridge, served as /bridge.js.

#include "bridgeprotocol.hpp"

namespace tarnwick::shell::bridge {
namespace {

constexpr std::string_view SCRIPT =
    R"js(// bridge.js: served by tarnwick. Defines the global `bridge`:
//   bridge.call(name, ...args)  Promise of the result of tarnwick's exposed function `name`; it is
//                               rejected with an Error carrying tarnwick's message when the
//                               function fails, or when the connection to tarnwick is gone.
//   bridge.expose(name, fn)     makes `fn` the page function that tarnwick calls as `name`.
// One WebSocket to /bridge on the page's own host (so it also works behind a development server
// that forwards /bridge); calls made before it is open wait for it.
(function () {
  'use strict';
  if (globalThis.bridge) {
    return;  // loaded twice: keep the first connection
  }
  const MESSAGE_MAX = 65536;
  const pending = new Map();    // call number -> {resolve, reject}
  const waiting = [];           // messages written before the connection opened
  const callbacks = new Map();  // page function name -> function
  const encoder = new TextEncoder();
  let nextId = 1;
  let closedReason = null;

  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + '/bridge');

  socket.addEventListener('open', () => {
    for (const text of waiting.splice(0)) {
      socket.send(text);
    }
  });

  socket.addEventListener('close', () => {
    closedReason = 'The connection to tarnwick is closed';
    waiting.length = 0;
    for (const call of pending.values()) {
      call.reject(new Error(closedReason));
    }
    pending.clear();
  });

  socket.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') {
      return;
    }
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (error) {
      return;
    }
    if (message === null || typeof message !== 'object') {
      return;
    }
    if ('return' in message) {
      const call = pending.get(message.return);
      if (call === undefined) {
        return;
      }
      pending.delete(message.return);
      if ('error' in message) {
        call.reject(new Error(String(message.error)));
      } else {
        call.resolve(message.value);
      }
    } else if (typeof message.callback === 'string') {
      const fn = callbacks.get(message.callback);
      if (fn === undefined) {
        return;  // a page that lacks the function ignores the call
      }
      try {
        fn(...(Array.isArray(message.args) ? message.args : []));
      } catch (error) {
        console.error('bridge: the page function ' + message.callback + ' failed:', error);
      }
    }
  });

  function call(name, ...args) {
    return new Promise((resolve, reject) => {
      if (closedReason !== null) {
        reject(new Error(closedReason));
        return;
      }
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({call: id, name: String(name), args: args});
      } catch (error) {
        reject(error);  // arguments JSON cannot carry (a BigInt, a cycle)
        return;
      }
      if (encoder.encode(text).length > MESSAGE_MAX) {
        reject(new Error('The call of ' + name + ' is larger than ' + MESSAGE_MAX + ' bytes'));
        return;
      }
      pending.set(id, {resolve, reject});
      if (socket.readyState === WebSocket.OPEN) {
        socket.send(text);
      } else {
        waiting.push(text);
      }
    });
  }

  function expose(name, fn) {
    if (typeof fn !== 'function') {
      throw new TypeError('bridge.expose(name, fn) needs a function');
    }
    callbacks.set(String(name), fn);
  }

  globalThis.bridge = Object.freeze({call, expose});
})();
)js";

}  // namespace

std::string_view bridgeScript() {
    return SCRIPT;
}

}  // namespace tarnwick::shell::bridge
