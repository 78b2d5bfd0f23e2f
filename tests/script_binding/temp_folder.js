'use strict';
// Temporary folders of the script tests, removed when the test process
// exits, and the removal that the exit tests' applications make of their
// own folders when they end.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Removes |folder| and everything in it. A thread of the SDK that is still
// running (its threads go quiet only after the process's 'exit' listeners)
// may create one of its folders while the walk is under way, which makes a
// folder's removal fail as not empty: the walk then starts again.
function removeFolder(folder) {
  for (let attempt = 1; ; attempt++) {
    try {
      fs.rmSync(folder, { recursive: true, force: true });
      return;
    } catch (error) {
      if (error.code !== 'ENOTEMPTY' || attempt === 10) throw error;
    }
  }
}

// The files (not folders) under |folder|, by their paths within it; none
// when it is gone. An application's folder that its exit handler removed
// may come back as empty folders: an SDK thread that resolves one of its
// paths creates the folders on the way, and the SDK's threads run until the
// process winds down, after the 'exit' listeners. A file there would be
// something the SDK wrote after the application ended.
function filesUnder(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { recursive: true })
    .filter((entry) => !fs.statSync(path.join(folder, entry)).isDirectory());
}

const folders = [];
process.on('exit', () => {
  for (const folder of folders) removeFolder(folder);
});

// A new folder named |prefix| plus a random suffix under the system's
// temporary folder.
function makeTempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.push(folder);
  return folder;
}

module.exports = { filesUnder, makeTempFolder, removeFolder };
