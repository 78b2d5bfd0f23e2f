'use strict';
// Shared set-up of the script-class tests: the module loaded as an
// application loads it, napiOnLoad with plain context and bridge objects
// over temporary application folders, a log capture, and polling helpers.
const { waitFor: waitForShared } = require('./wait_for');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { loadApplication: loadApplicationFolders } = require('../../examples/application.js');

const addon = require(process.env.MIRAVA_TESTING_ADDON);
const hooks = addon.testing.classes;

// Calls napiOnLoad once per process, as the examples' application does;
// answers the application's folders.
let loaded = null;
function loadApplication() {
  if (loaded) return loaded;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-classes-'));
  const { folders } = loadApplicationFolders(addon, root);
  process.on('exit', () => fs.rmSync(root, { recursive: true, force: true }));
  loaded = { root, directories: folders };
  return loaded;
}

const tick = (ms = 2) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until |predicate| holds; fails after |timeoutMs|.
const waitFor = (predicate, what, timeoutMs = 15000) => waitForShared(predicate, what, timeoutMs);

// Lets queued JS-thread work run for |ms| (for "never arrives" checks).
async function settle(ms = 100) {
  const end = Date.now() + ms;
  while (Date.now() < end) await tick(5);
}

// Collects the SDK's log lines through the script log callback.
class LogCapture {
  constructor() {
    this.lines = [];
    this.logger = new addon.KQSonaricLogNapi();
    // Lines arrive with their line end; it is dropped here.
    this.logger.setLogCallback({
      onLog: (line, level) => this.lines.push({ line: line.replace(/\n$/, ''), level }),
    });
  }
  find(pattern) {
    return this.lines.find(({ line }) => pattern.test(line));
  }
  async waitForLine(pattern) {
    await waitFor(() => this.find(pattern), `a log line ${pattern}`);
    return this.find(pattern);
  }
  stop() {
    this.logger.setLogCallback(null);
  }
}

// A listener object that records every event as [name, ...args].
function recorder(names) {
  const events = [];
  const listener = {};
  for (const name of names) listener[name] = (...args) => events.push([name, ...args]);
  return { events, listener };
}

module.exports = { addon, hooks, loadApplication, waitFor, settle, LogCapture, recorder };
