'use strict';
// Temporary folders of the script tests, removed when the test process
// exits (after the SDK's own threads are done writing into them).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const folders = [];
process.on('exit', () => {
  for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
});

// A new folder named |prefix| plus a random suffix under the system's
// temporary folder.
function makeTempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.push(folder);
  return folder;
}

module.exports = { makeTempFolder };
