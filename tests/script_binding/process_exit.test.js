'use strict';
// Programs that end while the SDK is busy on the network: a synthesis
// mid-stream, the denoise player mid-download from an https URL, a
// recognition streaming audio (process_exit_program.js). Each ends by
// process.exit(0) or by running out of work, many times over, since a
// thread of the SDK still using TLS while the process tears TLS down
// crashes only now and then: every run must end with code 0, and the
// application folder that its exit handler removed must hold no file
// afterwards (no log file or other file of the SDK written after that).
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { filesUnder, makeTempFolder } = require('./temp_folder.js');
const { startSynthesisService } = require('../support/synthesis_service.js');
const { startRecognitionService, makeCertificates } = require('../support/recognition_service.js');

const kProgram = path.join(__dirname, 'process_exit_program.js');
const kWorks = ['synthesis', 'player', 'recognizer'];
const kEnds = ['exit', 'normal'];
// Runs of each (work, end) pair: 102 runs in all.
const kRounds = 17;
// Programs at a time: enough to keep two cores busy while some wait for
// their services.
const kParallel = 4;

const folder = makeTempFolder('mirava-process-exit-');
const services = [];
test.after(() => {
  for (const service of services) service.child.kill('SIGKILL');
});

// Runs the program once; resolves with how it ended and the files found in
// its application folder after it ended.
function runProgram(work, end, index, settings) {
  const root = path.join(folder, `run-${index}`);
  fs.mkdirSync(root);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [kProgram, work, end, root, JSON.stringify(settings)],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-4000); });
    child.on('close', (code, signal) => {
      resolve({ run: `${work} ${end} #${index}`, code, signal, filesLeft: filesUnder(root),
        stderr });
    });
  });
}

test('programs that end mid-synthesis, mid-download or mid-recognition exit cleanly', async () => {
  const serviceFolder = (name) => {
    const made = path.join(folder, name);
    fs.mkdirSync(made);
    return made;
  };
  const synthesis = await startSynthesisService(serviceFolder('synthesis'));
  services.push(synthesis);
  const recognition = await startRecognitionService(serviceFolder('recognition'));
  services.push(recognition);
  const settings = {
    synthesis: { port: synthesis.port, ca: synthesis.ca },
    recognition: { port: recognition.port, ca: recognition.ca },
    tls: makeCertificates(serviceFolder('tls')),
  };

  const runs = [];
  for (let round = 0; round < kRounds; ++round) {
    for (const work of kWorks) {
      for (const end of kEnds) runs.push([work, end, runs.length]);
    }
  }
  const results = [];
  let next = 0;
  const worker = async () => {
    while (next < runs.length) {
      const [work, end, index] = runs[next++];
      results.push(await runProgram(work, end, index, settings));
    }
  };
  await Promise.all(Array.from({ length: kParallel }, worker));

  assert.strictEqual(results.length, runs.length);
  const failed = results.filter(({ code, signal, filesLeft }) =>
    code !== 0 || signal !== null || filesLeft.length > 0);
  assert.deepStrictEqual(failed.map(({ run, code, signal, filesLeft }) =>
    ({ run, code, signal, filesLeft })), [],
    failed.slice(0, 3).map(({ run, stderr }) => `${run}:\n${stderr}`).join('\n'));
});
