'use strict';
// Run by skip_status_test.cc through the script tests' `node --test`
// command: MIRAVA_SKIP_STATUS_CASES names the tests this file holds
// ("pass", "skip", "fail", separated by commas).
const test = require('node:test');

const cases = (process.env.MIRAVA_SKIP_STATUS_CASES || '').split(',');
if (cases.includes('pass')) test('passes', () => {});
if (cases.includes('skip')) test('skips', (t) => t.skip('nothing here to run it on'));
if (cases.includes('fail')) {
  test('fails', () => {
    throw new Error('fails on purpose');
  });
}
