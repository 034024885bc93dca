// Drives bridge.js against the exposed functions of the UI shell test and reports every outcome
// back through the exposed function "report".
bridge.expose('ping', (value) => bridge.call('report', 'ping', value));
bridge.call('add', 2, 3).then((sum) => bridge.call('report', 'add', sum));
bridge.call('fail').catch((error) =>
    bridge.call('report', 'fail', error instanceof Error ? error.message : 'not an Error'));
bridge.call('missing').catch((error) => bridge.call('report', 'missing', error.message));
