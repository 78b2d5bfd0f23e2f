'use strict';
// The engine object layer seen from script: classes over native objects,
// callback arguments, errors and references.
const test = require('node:test');
const assert = require('node:assert');

const napi = require(process.env.MIRAVA_TESTING_ADDON).testing.napi;

// A failed engine call: the engine's text (or the stand-in when it has
// none), the status and module offsets. The offsets buffer may cut its last
// entry short.
const kEngineError = /^(.+) code:(\d+) callstack:( 0x[0-9a-f]+)*( 0?x?)?$/;

async function collectGarbage(done) {
  for (let i = 0; i < 20 && !done(); ++i) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test('script class over a native object', async (t) => {
  await t.test('constructs, calls methods and reads their results', () => {
    const counter = new napi.Counter(5);
    counter.add(2);
    assert.strictEqual(counter.get(), 7);
    class Sub extends napi.Counter {}
    assert.strictEqual(new Sub(3).get(), 3);
  });

  await t.test('cannot be called without new', () => {
    const before = napi.stats();
    assert.throws(() => napi.Counter(1), {
      name: 'TypeError',
      message: "Class constructors cannot be invoked without 'new'",
    });
    assert.strictEqual(napi.stats().live, before.live);
  });

  await t.test('a throwing constructor deletes its native object', async () => {
    const before = napi.stats();
    for (let i = 0; i < 3; ++i) {
      assert.throws(() => new napi.Counter('throw'), { name: 'TypeError', message: 'Counter refused' });
    }
    assert.strictEqual(napi.stats().live, before.live);
    // The detached script objects are collected without finalizing (and so
    // deleting) anything again: every finalized object was a live one.
    await collectGarbage(() => false);
    const after = napi.stats();
    assert.strictEqual(after.finalized - before.finalized, before.live - after.live);
  });

  await t.test('accessors of the instances', () => {
    const counter = new napi.Counter(4);
    assert.strictEqual(counter.value, 4);
    counter.value = 9;
    assert.strictEqual(counter.get(), 9);
    assert.strictEqual(counter.doubled, 18);
    // No setter: read-only, and this file is strict code.
    assert.throws(() => { counter.doubled = 1; }, TypeError);
    assert.strictEqual(counter.value, 9);
    class Sub extends napi.Counter {}
    const sub = new Sub(2);
    sub.value += 1;
    assert.strictEqual(sub.doubled, 6);
    assert.strictEqual(napi.Counter.value, undefined);
  });

  await t.test('static methods and accessors of the constructor', () => {
    const { Counter } = napi;
    // Seven arguments: more than the callback info keeps inline.
    assert.strictEqual(Counter.sum(1, 2, 3, 4, 5, 6, 7), 28);
    assert.strictEqual(Counter.sum(), 0);
    assert.strictEqual(Counter.setStep(3), undefined);
    assert.strictEqual(Counter.step, 3);
    Counter.step = 5;
    assert.strictEqual(Counter.step, 5);
    assert.strictEqual(Counter.live, napi.stats().live);
    assert.throws(() => { Counter.live = 0; }, TypeError);
    // A static method is a function of its own, named after the class.
    assert.strictEqual(typeof Counter.sum, 'function');
    assert.strictEqual(Counter.sum.name, 'Counter');
    assert.strictEqual(Counter.sum.call(undefined, 2, 2), 4);
    assert.strictEqual(new Counter(1).sum, undefined);
    // A failure inside one reaches the script.
    assert.throws(() => Counter.sum(1, 'two'), (e) => kEngineError.test(e.message));
    class Sub extends Counter {}
    assert.strictEqual(Sub.sum(1, 1), 2);
    assert.strictEqual(Sub.step, 5);
  });

  await t.test('a foreign receiver runs nothing native', () => {
    const counter = new napi.Counter(1);
    const value = Object.getOwnPropertyDescriptor(napi.Counter.prototype, 'value');
    const doubled = Object.getOwnPropertyDescriptor(napi.Counter.prototype, 'doubled');
    const before = napi.stats().nativeCalls;
    for (const receiver of [{}, Object.create(napi.Counter.prototype), napi.Counter.prototype]) {
      assert.throws(() => counter.get.call(receiver), TypeError);
      assert.throws(() => counter.add.call(receiver, 1), TypeError);
      // Accessors have no receiver check of the engine's: the unwrap fails.
      const failedUnwrap = (e) => e instanceof Error && kEngineError.test(e.message);
      assert.throws(() => value.get.call(receiver), failedUnwrap);
      assert.throws(() => value.set.call(receiver, 2), failedUnwrap);
      assert.throws(() => doubled.get.call(receiver), failedUnwrap);
    }
    assert.strictEqual(napi.stats().nativeCalls, before);
  });

  await t.test('a failed conversion inside a method reaches the script', () => {
    const counter = new napi.Counter(1);
    assert.throws(() => counter.add('two'), (e) => {
      const match = kEngineError.exec(e.message);
      return e instanceof Error && match !== null && match[2] !== '0' && e.message.length <= 254;
    });
  });

  await t.test('collection finalizes and deletes the native object', async () => {
    const before = napi.stats();
    (() => {
      for (let i = 0; i < 10; ++i) new napi.Counter(i);
    })();
    assert.strictEqual(napi.stats().live, before.live + 10);
    await collectGarbage(() => napi.stats().finalized >= before.finalized + 10);
    // Objects of earlier cases may go too; each finalized one was deleted.
    const after = napi.stats();
    assert.ok(after.finalized - before.finalized >= 10);
    assert.strictEqual(after.finalized - before.finalized, before.live + 10 - after.live);
  });
});

test('callback arguments', () => {
  const cases = [[], [1], [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6, 7], Array.from({ length: 20 }, (_, i) => `a${i}`)];
  for (const args of cases) {
    const result = napi.echoArgs(...args);
    assert.strictEqual(result.length, args.length);
    assert.strictEqual(result.dataSeen, true);
    // One read past the end answers undefined.
    assert.deepStrictEqual(result.args, [...args, undefined]);
  }
});

test('script errors', async (t) => {
  await t.test('describe the failed engine call within 254 characters', () => {
    assert.throws(() => napi.failNumber('not a number'), (e) => {
      const match = kEngineError.exec(e.message);
      assert.ok(match, e.message);
      assert.notStrictEqual(match[1], 'Error in native callback');
      assert.ok(e.message.length <= 254);
      return e instanceof Error && !(e instanceof TypeError);
    });
    // No platform text: the stand-in text and status 0.
    assert.throws(() => napi.errorAfterOk(), (e) => {
      assert.match(e.message, /^Error in native callback code:0 callstack:( 0x[0-9a-f]+)*( 0?x?)?$/);
      return e.message.length <= 254;
    });
  });

  await t.test('the first exception wins over later failures', () => {
    const first = new RangeError('first');
    assert.throws(() => napi.firstWins(() => { throw first; }), (e) => e === first);
    // Native code carries on with the empty values of failed calls.
    assert.strictEqual(napi.readPath({ a: { b: 3 } }), 3);
    for (const input of [null, {}, { a: null }]) {
      assert.throws(() => napi.readPath(input), { name: 'TypeError', message: /null|undefined/ });
    }
    assert.throws(() => napi.readPath({ a: { b: 'x' } }), kEngineError);
  });

  await t.test('thrown values come back as themselves', () => {
    const object = new Error('object error');
    for (const value of ['boom', 42, null, undefined, Symbol.for('s'), object]) {
      assert.throws(() => napi.catchAndRethrow(() => { throw value; }, true), (e) => e === value);
    }
    assert.strictEqual(napi.catchAndRethrow(() => { throw 'boom'; }, false), 'boom');
    assert.strictEqual(napi.catchAndRethrow(() => { throw object; }, false), 'object error');
  });
});

test('calls through a reference', () => {
  assert.strictEqual(napi.refCall((a, b) => a + b, 2, 3), 5);
  assert.strictEqual(napi.refCall(function () { return this; }), undefined);
  assert.strictEqual(napi.refCall(() => { throw new Error('x'); }), 'answered-function');
});
