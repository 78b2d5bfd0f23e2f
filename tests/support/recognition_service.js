'use strict';
// Running the scripted recognition service (recognition_service.py beside
// this file) from JavaScript: a throwaway certificate authority for it, the
// service process on 127.0.0.1, and reading the WAV files fed to it. Used by
// the recognizer's tests and by the examples.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const kServiceProgram = path.join(__dirname, 'recognition_service.py');
const kPython = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';

// The environment for the tools started here: without the sanitizer runtime
// that a sanitizer build of the module preloads into this process
// (espeak-ng hangs under it).
function toolEnvironment() {
  const { LD_PRELOAD, ASAN_OPTIONS, ...rest } = process.env;
  return rest;
}

const runTool = (tool, args) => execFileSync(tool, args, { stdio: 'pipe', env: toolEnvironment() });

// A CA and a server certificate for 127.0.0.1 and localhost, made with the
// openssl tool in |folder| (no shell: paths go as arguments).
function makeCertificates(folder) {
  const file = (name) => path.join(folder, name);
  const openssl = (...args) => runTool('openssl', args);
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=Mirava Test Recognition CA', '-keyout', file('ca.key'),
    '-out', file('ca.pem'), '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  fs.writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' +
      'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', '/CN=mirava-test-recognition', '-keyout', file('server.key'),
    '-out', file('server.csr'));
  openssl('x509', '-req', '-days', '2', '-in', file('server.csr'), '-CA', file('ca.pem'),
    '-CAkey', file('ca.key'), '-CAcreateserial', '-extfile', file('server.ext'),
    '-out', file('server.pem'));
  return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

// Starts the Python service |program| with certificates made in |folder|
// (or the given |certificates|, as makeCertificates answers them), its
// records in |folder|/records and |extraArgs|. Resolves once it serves
// with { child, port, ca, stderr() }; the child does not keep this process
// alive, and the caller ends it by its process id (child.kill()). It also
// ends by itself once this process has ended, however that ends. |onSpawn|,
// when given, gets the child as soon as it runs: a caller that must end it
// on a signal arriving while the service starts (it makes its records
// folder, parents included, as it starts) ends it from there.
async function startPythonService(program, folder, extraArgs = [],
  { onSpawn = null, certificates = null } = {}) {
  const { ca, cert, key } = certificates || makeCertificates(folder);
  const args = [program, '--cert', cert, '--key', key,
    '--records', path.join(folder, 'records'), '--parent-pid', String(process.pid), ...extraArgs];
  const child = spawn(kPython, args, { stdio: ['ignore', 'pipe', 'pipe'], env: toolEnvironment() });
  if (onSpawn) onSpawn(child);
  const name = path.basename(program, '.py');
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const firstLine = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${name} exited with ${code}: ${stderr}`)));
  });
  const port = Number(firstLine);
  if (!(port > 0)) {
    child.kill('SIGKILL');
    throw new Error(`${name} printed no port: ${stderr}`);
  }
  child.unref();
  child.stdout.destroy();
  child.stderr.unref?.();
  return { child, port, ca, stderr: () => stderr };
}

// The recognition service, optionally with a |scenario| file; |onSpawn| and
// |certificates| as startPythonService says.
function startRecognitionService(folder,
  { scenario = null, onSpawn = null, certificates = null } = {}) {
  return startPythonService(kServiceProgram, folder, scenario ? ['--scenario', scenario] : [],
    { onSpawn, certificates });
}

// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE after its leading format
// code: the code of integer PCM is 1.
const kExtensibleGuidTail = '000000001000800000aa00389b71';
const kPcm = 1;
const kExtensible = 0xfffe;
// What the caller can do about a file this reader refuses: sox writes plain
// 16-bit PCM with -t wavpcm (without it, a file of more than two channels
// gets the extensible header again).
const kConvertAdvice = 'convert it: sox in.wav -t wavpcm -b 16 out.wav';

// The PCM format code of a 'fmt ' chunk body: its format tag, or for
// WAVE_FORMAT_EXTENSIBLE the code of its sub-format (-1 when that is not one
// of the standard codes).
function formatCode(bytes, body, size) {
  const tag = bytes.readUInt16LE(body);
  if (tag !== kExtensible) return tag;
  if (size < 40) return -1;
  const guidTail = bytes.toString('hex', body + 26, body + 40);
  return guidTail === kExtensibleGuidTail ? bytes.readUInt16LE(body + 24) : -1;
}

// A WAV file's 16-bit PCM: { rate, channels, samples (interleaved) }. Plain
// PCM and WAVE_FORMAT_EXTENSIBLE with the PCM sub-format are read; anything
// else is refused with advice that converts it.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${file} is not a WAV file`);
  }
  let format = null;
  for (let offset = 12; offset + 8 <= bytes.length;) {
    const id = bytes.toString('ascii', offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ' && size >= 16 && body + size <= bytes.length) {
      format = { code: formatCode(bytes, body, size), channels: bytes.readUInt16LE(body + 2),
        rate: bytes.readUInt32LE(body + 4), bits: bytes.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      if (!format || format.code !== kPcm || format.bits !== 16) {
        const what = format ? `format ${format.code}, ${format.bits}-bit` : 'no format chunk';
        throw new Error(`${file} is not 16-bit PCM (${what}); ${kConvertAdvice}`);
      }
      if (format.channels < 1 || format.rate < 1) {
        throw new Error(`${file} has ${format.channels} channels at ${format.rate} Hz`);
      }
      const length = Math.min(size, bytes.length - body) >> 1;
      const samples = new Int16Array(length);
      for (let i = 0; i < length; ++i) samples[i] = bytes.readInt16LE(body + 2 * i);
      return { rate: format.rate, channels: format.channels, samples };
    }
    offset = body + size + (size & 1);
  }
  throw new Error(`${file} has no data chunk`);
}

// Points the recognizers of the process at { host, port, ca }, and model
// downloads at no server (an empty model table), through the private
// configuration of |asr| (process-wide; read at every connection).
// |primaryHost|, for application ids from 1400000000, defaults to |host|.
function configureRecognition(asr, { host, port, ca = '', primaryHost = host }) {
  const configs = [
    // No content server of models: recognition's denoiser asks for a model
    // at every start (model_service.js points downloads at a local server).
    { key: 'com.mirava.model.table.enabled', value: 0 },
    { key: 'com.mirava.sonaric.asr.primary.host', value: primaryHost },
    { key: 'com.mirava.sonaric.asr.international.host', value: host },
    { key: 'com.mirava.sonaric.asr.port', value: port },
    { key: 'com.mirava.sonaric.asr.ca.bundle', value: ca },
  ];
  return asr.callExperimentalAPI(JSON.stringify({ api: 'setPrivateConfig', params: { configs } }));
}

module.exports = {
  toolEnvironment, runTool, makeCertificates, startPythonService, startRecognitionService, readWav,
  configureRecognition,
};
