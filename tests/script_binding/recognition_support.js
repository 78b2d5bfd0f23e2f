'use strict';
// The recognition service of the end-to-end recognizer tests: the scripted
// service of tests/support/recognition_service.py run over TLS with a
// throwaway CA, its scenarios and per-connection records, the recognizer's
// configuration to reach it, a recording listener and test audio.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { waitFor } = require('./wait_for');
const {
  runTool: run, startRecognitionService, readWav, configureRecognition: configureEndpoint,
} = require('../support/recognition_service.js');

const kAsrEvents = ['onRealtimeASRStarted', 'onReceiveRealtimeASRMessage', 'onRealtimeASRStopped',
  'onRealtimeASRError', 'onRealtimeASRVolume'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One running service. start() resolves once it serves; stop() kills it by
// its process id and removes its folder (also done when the process exits).
class RecognitionService {
  static async start() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-recognition-'));
    const service = new RecognitionService(folder);
    try {
      await service.spawn();
    } catch (error) {
      service.stop();
      throw error;
    }
    return service;
  }

  constructor(folder) {
    this.folder = folder;
    this.recordsFolder = path.join(folder, 'records');
    this.scenarioPath = path.join(folder, 'scenario.json');
    this.voices = {};
    this.released = [];
    this.parsed = new Map();  // record file -> { mtimeMs, size, record }
    this.writeScenario();
    this.onExit = () => this.stop();
    process.on('exit', this.onExit);
  }

  async spawn() {
    const { child, port, ca, stderr } =
        await startRecognitionService(this.folder, { scenario: this.scenarioPath });
    this.child = child;
    this.port = port;
    this.ca = ca;
    this.serviceStderr = stderr;
  }

  get stderr() {
    return this.serviceStderr ? this.serviceStderr() : '';
  }

  stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      try { process.kill(this.child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    this.child = null;
    process.removeListener('exit', this.onExit);
    fs.rmSync(this.folder, { recursive: true, force: true });
  }

  // Connection plans for |voiceId| (see the service's description).
  setScenario(voiceId, plans) {
    this.voices[voiceId] = plans;
    this.writeScenario();
  }

  // Lets the service's answers that wait for |name| go (a "released" wait
  // of the scenario).
  release(name) {
    this.released.push(name);
    this.writeScenario();
  }

  writeScenario() {
    const temporary = `${this.scenarioPath}.tmp`;
    fs.writeFileSync(temporary, JSON.stringify({ voices: this.voices, released: this.released }));
    fs.renameSync(temporary, this.scenarioPath);
  }

  // Every record of |voiceId| (all records without one), by connection.
  records(voiceId) {
    if (!fs.existsSync(this.recordsFolder)) return [];
    const records = [];
    for (const name of fs.readdirSync(this.recordsFolder).sort()) {
      if (!/^conn-\d+\.json$/.test(name)) continue;
      const file = path.join(this.recordsFolder, name);
      const { mtimeMs, size } = fs.statSync(file);
      let entry = this.parsed.get(file);
      if (!entry || entry.mtimeMs !== mtimeMs || entry.size !== size) {
        entry = { mtimeMs, size, record: JSON.parse(fs.readFileSync(file, 'utf8')) };
        this.parsed.set(file, entry);
      }
      if (voiceId === undefined || entry.record.voice_id === voiceId) records.push(entry.record);
    }
    return records;
  }

  // Waits until |predicate|(records of |voiceId|) holds; answers the records.
  async waitForRecords(voiceId, predicate, what, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const records = this.records(voiceId);
      if (predicate(records)) return records;
      if (Date.now() > deadline) {
        throw new Error(`timed out waiting for ${what}; records: ${JSON.stringify(
            records.map(({ frames, sent, ...rest }) => ({ ...rest, frames: frames.length })))}; ` +
            `service errors: ${this.stderr.slice(-2000)}`);
      }
      await sleep(20);
    }
  }

  // The samples a connection received.
  pcm(record) {
    const bytes = fs.readFileSync(path.join(this.recordsFolder, record.pcm));
    return new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1);
  }
}

// Points every recognizer of the process at |service|: private configuration
// is process-wide and read at every connection attempt. The two hosts may
// differ (to see which one an application id picks).
function configureRecognition(asr, service, { primaryHost = '127.0.0.1',
  internationalHost = '127.0.0.1' } = {}) {
  return configureEndpoint(asr,
    { host: internationalHost, primaryHost, port: service.port, ca: service.ca });
}

function setExtraParams(asr, params) {
  return asr.callExperimentalAPI(JSON.stringify({ api: 'setExtraParams', params }));
}

// A listener that records every event with its arrival time; volume events
// (one per 20 ms of audio) are only counted.
class RecordingListener {
  constructor() {
    this.events = [];
    this.volumeCount = 0;
    this.listener = {};
    for (const name of kAsrEvents) {
      this.listener[name] = (...args) => {
        if (name === 'onRealtimeASRVolume') ++this.volumeCount;
        else this.events.push({ name, args, at: Date.now() });
      };
    }
  }

  named(name) {
    return this.events.filter((event) => event.name === name);
  }

  // Messages as [segmentId, sourceText, isCompleted, speakerId, startTime,
  // endTime].
  messages() {
    return this.named('onReceiveRealtimeASRMessage').map(({ args: [m] }) =>
      [m.segmentId, m.sourceText, m.isCompleted, m.speakerId, m.startTime, m.endTime]);
  }

  async waitFor(name, count = 1, timeoutMs = 30000) {
    await waitFor(() => this.named(name).length >= count, `${count} x ${name}`, timeoutMs);
    return this.named(name)[count - 1];
  }
}

// Speech made with espeak-ng, converted by sox to |rate| and |channels|, in
// a folder of its own; also the reference at 16 kHz mono as sox makes it.
function makeSpeech(folder, text, { rate = 44100, channels = 2 } = {}) {
  const spoken = path.join(folder, 'spoken.wav');
  const input = path.join(folder, `speech-${rate}-${channels}.wav`);
  const reference = path.join(folder, 'reference-16k.wav');
  run('espeak-ng', ['-w', spoken, '--', text]);
  run('sox', [spoken, '-r', String(rate), '-c', String(channels), input]);
  run('sox', [input, '-r', '16k', '-c', '1', reference]);
  return { input: readWav(input), reference: readWav(reference).samples };
}

// 16 kHz mono pseudo-random test audio without zero samples: any 20 ms of
// it is found at one place only, so received audio can be placed exactly in
// what was fed (and told apart from silence).
function patternAudio(ms) {
  const samples = new Int16Array(ms * 16);
  let state = 12345;
  for (let i = 0; i < samples.length; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    samples[i] = ((state >>> 16) % 20001) - 10000 || 1;
  }
  return samples;
}

// Feeds |samples| (interleaved at |rate| and |channels|) in 20 ms buffers,
// all at once, from |fromMs| for |durationMs|.
function feed(asr, samples, rate, channels, { fromMs = 0, durationMs = Infinity } = {}) {
  const chunk = (rate / 50) * channels;
  const first = Math.round(fromMs / 20) * chunk;
  const end = Math.min(samples.length, first + Math.ceil(durationMs / 20) * chunk);
  for (let offset = first; offset < end; offset += chunk) {
    asr.feedPcmData(samples.slice(offset, Math.min(end, offset + chunk)).buffer, rate, channels);
  }
}

// Where |part| first occurs in |whole| (by its first |probe| samples), or -1.
function indexOfSamples(whole, part, probe = 320) {
  const n = Math.min(probe, part.length);
  outer: for (let start = 0; start + n <= whole.length; ++start) {
    for (let i = 0; i < n; ++i) if (whole[start + i] !== part[i]) continue outer;
    return start;
  }
  return -1;
}

// |samples| without the 20 ms blocks of silence the recognizer sends while
// it is connected and has had no audio for a second (test audio from
// patternAudio() is never zero).
function withoutSilence(samples) {
  const blocks = [];
  for (let start = 0; start < samples.length; start += 320) {
    const block = samples.subarray(start, start + 320);
    if (block.some((sample) => sample !== 0)) blocks.push(block);
  }
  const out = new Int16Array(blocks.reduce((sum, block) => sum + block.length, 0));
  let offset = 0;
  for (const block of blocks) {
    out.set(block, offset);
    offset += block.length;
  }
  return out;
}

// The index of the first sample where |a| and |b| differ (the shorter
// length when one is a prefix of the other), or -1 when they are equal.
function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// Signal to noise ratio in dB of |actual| against |reference|, leaving out
// the first and last 50 ms.
function snrDb(reference, actual) {
  let signal = 0;
  let noise = 0;
  for (let i = 800; i < Math.min(reference.length, actual.length) - 800; ++i) {
    const difference = reference[i] - actual[i];
    signal += reference[i] * reference[i];
    noise += difference * difference;
  }
  return 10 * Math.log10(signal / Math.max(noise, 1e-9));
}

// Windowed-sinc FIR of |taps| taps with |tap(n)| for n = -(taps-1)/2 ...;
// out[i] = sum over n of tap(n) * samples[i + n + shift].
function filter(samples, taps, tap, shift = 0) {
  const kernel = Float64Array.from({ length: taps }, (_, k) => tap(k - (taps - 1) / 2));
  const out = new Float64Array(samples.length);
  for (let i = 0; i < samples.length; ++i) {
    let sum = 0;
    for (let k = 0; k < taps; ++k) {
      const j = i + k - (taps - 1) / 2 + shift;
      if (j >= 0 && j < samples.length) sum += kernel[k] * samples[j];
    }
    out[i] = sum;
  }
  return out;
}

const sinc = (x) => (x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x));

// Linear-phase low-pass at |cutoffHz| (16 kHz audio), Blackman window.
function lowPass(samples, cutoffHz) {
  const fc = cutoffHz / 16000;
  const taps = 255;
  const blackman = (n) => 0.42 + 0.5 * Math.cos(2 * Math.PI * n / (taps - 1)) +
      0.08 * Math.cos(4 * Math.PI * n / (taps - 1));
  return filter(samples, taps, (n) => 2 * fc * sinc(2 * fc * n) * blackman(n));
}

// |samples| read |delay| samples later: out[i] = samples(i + delay), by
// band-limited interpolation.
function shift(samples, delay) {
  const whole = Math.floor(delay);
  const fraction = delay - whole;
  const taps = 64;
  const hann = (x) => 0.5 + 0.5 * Math.cos(Math.PI * x / (taps / 2 + 1));
  return filter(samples, taps, (n) => sinc(n + 0.5 - fraction) * hann(n + 0.5 - fraction),
    whole + 0.5);
}

// The resamplers delay differently, by a fraction of a sample too: the
// received audio is moved by the delay (whole samples by correlation, then
// the fraction that matches best below |cutoffHz|) before it is compared.
function alignedSnr(reference, actual, cutoffHz) {
  let lag = 0;
  let best = -Infinity;
  for (let candidate = -64; candidate <= 64; ++candidate) {
    let correlation = 0;
    for (let i = 800; i < reference.length - 800; ++i) {
      correlation += reference[i] * (actual[i + candidate] || 0);
    }
    if (correlation > best) [lag, best] = [candidate, correlation];
  }
  const referenceLow = lowPass(reference, cutoffHz);
  const actualLow = lowPass(actual, cutoffHz);
  const bandSnr = (delay) => snrDb(referenceLow, shift(actualLow, delay));
  // Golden-section search over one sample either side.
  const ratio = (Math.sqrt(5) - 1) / 2;
  let [low, high] = [lag - 1, lag + 1];
  while (high - low > 1e-3) {
    const a = high - ratio * (high - low);
    const b = low + ratio * (high - low);
    if (bandSnr(a) > bandSnr(b)) high = b; else low = a;
  }
  const delay = (low + high) / 2;
  return { delay, fullBand: snrDb(reference, shift(actual, delay)), belowCutoff: bandSnr(delay) };
}

module.exports = {
  RecognitionService, configureRecognition, setExtraParams, RecordingListener, makeSpeech,
  patternAudio, feed, indexOfSamples, firstDifference, withoutSilence, alignedSnr, sleep,
};
