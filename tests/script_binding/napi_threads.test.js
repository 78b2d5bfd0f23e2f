'use strict';
// Work that comes back to the JS thread: async work and threadsafe
// functions fed from native threads, including a Worker torn down with
// calls still queued.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const addon = process.env.MIRAVA_TESTING_ADDON;
const napi = require(addon).testing.napi;

function asyncWork(error) {
  return new Promise((resolve) => {
    napi.asyncWork(error, function (...args) {
      resolve({ receiver: this, args });
    });
  });
}

// Runs |threads| producers of |calls| calls each; answers the (thread, seq)
// pairs in arrival order once the function was torn down.
function runThreads(threads, calls, onCall = () => {}) {
  return new Promise((resolve) => {
    const seen = [];
    napi.tsfnThreads(threads, calls, (thread, seq) => {
      seen.push([thread, seq]);
      onCall(thread, seq);
    }, () => resolve(seen));
  });
}

test('async work reaches its callback', async () => {
  const ok = await asyncWork('');
  assert.deepStrictEqual(ok.args, [null, 42]);
  assert.strictEqual(typeof ok.receiver, 'object');
  const failed = await asyncWork('load failed');
  assert.strictEqual(failed.args.length, 1);
  assert.ok(failed.args[0] instanceof Error);
  assert.strictEqual(failed.args[0].message, 'load failed');
});

test('threadsafe function delivers every call in order per thread', async () => {
  const before = napi.tsfnCounters();
  const threads = 4;
  const calls = 50;
  const seen = await runThreads(threads, calls);
  // on_finalize ran after the last release, with everything delivered.
  assert.strictEqual(seen.length, threads * calls);
  for (let thread = 0; thread < threads; ++thread) {
    const order = seen.filter(([t]) => t === thread).map(([, seq]) => seq);
    assert.deepStrictEqual(order, Array.from({ length: calls }, (_, i) => i));
  }
  const after = napi.tsfnCounters();
  assert.strictEqual(after.ran - before.ran, threads * calls);
  assert.strictEqual(after.destroyed - before.destroyed, threads * calls);
});

test('listener exceptions are logged and later calls still run', () => {
  // In a child process: an exception escaping to Node here would end it.
  const script = `
    const napi = require(${JSON.stringify(addon)}).testing.napi;
    const seen = [];
    napi.asyncWork('', () => { throw new Error('callback boom'); });
    napi.tsfnThreads(2, 5, (thread, seq) => {
      seen.push([thread, seq]);
      if (seq === 2) throw new Error('listener boom ' + thread);
    }, () => console.log('delivered ' + seen.length));
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  const output = child.stdout + child.stderr;
  assert.strictEqual(child.status, 0, output);
  assert.match(child.stdout, /^delivered 10$/m);
  assert.match(output, /async work completion: uncaught script exception: callback boom/);
  assert.match(output, /threadsafe function call: uncaught script exception: listener boom 0/);
  assert.match(output, /threadsafe function call: uncaught script exception: listener boom 1/);
});

test('a terminated Worker frees its queued calls', async () => {
  const before = napi.tsfnCounters();
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    require(${JSON.stringify(addon)}).testing.napi.tsfnQueueUnrun(5);
    parentPort.postMessage('queued');
    for (;;) {}
  `, { eval: true });
  await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();
  // Whether the engine still hands them over (script can no longer run) or
  // drops them, every callable is destroyed exactly once.
  assert.strictEqual(napi.tsfnCounters().destroyed - before.destroyed, 5);
});
