'use strict';
// A long recognition: four minutes of 44.1 kHz stereo speech fed at about
// ten times real time against the service's demo answers. Everything fed
// reaches the service, results keep coming, and memory stays flat once warmed
// up: the allocator's count of live bytes (testing.memory), which sanitizer
// bookkeeping does not distort, and loosely the resident size (under
// AddressSanitizer the test runs without the allocator's quarantine, which
// would otherwise hold freed memory).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { addon, loadApplication } = require('./classes_support.js');
const {
  RecognitionService, configureRecognition, setExtraParams, RecordingListener, makeSpeech, sleep,
} = require('./recognition_support.js');

loadApplication();
const { memory } = addon.testing;

const kTotalMs = 240000;
// 200 ms of audio every 20 ms.
const kBuffersPerTick = 10;
// The heap is sampled at every tick; its lowest value in the window after
// the warm-up and in the last one are compared. Holding on to the audio
// (32 kB per second at 16 kHz) or to per-frame work would show as megabytes.
const kWarmUpWindowMs = [30000, 60000];
const kLastWindowMs = [kTotalMs - 30000, kTotalMs];
const kAllowedHeapGrowthBytes = 1024 * 1024;
// The resident size also moves with allocator caches: a loose bound only.
const kAllowedRssGrowthBytes = 32 * 1024 * 1024;

function settledRss() {
  global.gc();
  return process.memoryUsage().rss;
}

// Live bytes once the script engine has collected its garbage: the buffers
// this test slices for every 20 ms are malloc'ed and stay counted until a
// collection frees them (their release may follow on another thread, hence
// the pause), which on a loaded machine can lag by a megabyte or more.
async function settledAllocatedBytes() {
  global.gc();
  await sleep(100);
  return memory.allocatedBytes();
}

test('four minutes of audio faster than real time: all delivered, memory flat', async () => {
  const service = await RecognitionService.start();
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-long-run-'));
  try {
    const { input } = makeSpeech(folder,
      'A long recognition keeps streaming audio and receiving results while memory stays flat.');
    const asr = new addon.KQRealtimeASRNapi();
    configureRecognition(asr, service);
    setExtraParams(asr, { clientDenoiseStrategy: 0 });
    const recording = new RecordingListener();
    asr.setListener(recording.listener);
    service.setScenario('long-run', ['demo']);
    asr.startRealtimeASR({ sdkAppId: '1400000003', userSig: 'long-run-signature',
      voiceId: 'long-run', sourceLanguage: 'en', enableCustomCapture: true });
    await recording.waitFor('onRealtimeASRStarted');

    // The speech again and again, one 20 ms buffer (882 stereo frames) at a
    // time.
    const chunk = 882 * 2;
    const chunks = Math.floor(input.samples.length / chunk);
    const lowest = { warmUp: Infinity, last: Infinity };
    let rssAfterWarmUp = 0;
    for (let fedMs = 0; fedMs < kTotalMs;) {
      const start = ((fedMs / 20) % chunks) * chunk;
      asr.feedPcmData(input.samples.slice(start, start + chunk).buffer, 44100, 2);
      fedMs += 20;
      if (fedMs % (20 * kBuffersPerTick) !== 0) continue;
      await sleep(20);
      const bytes = memory.allocatedBytes();
      if (fedMs > kWarmUpWindowMs[0] && fedMs <= kWarmUpWindowMs[1]) {
        lowest.warmUp = Math.min(lowest.warmUp, bytes);
      } else if (fedMs > kLastWindowMs[0]) {
        lowest.last = Math.min(lowest.last, bytes);
      }
      if (fedMs === kWarmUpWindowMs[0]) rssAfterWarmUp = settledRss();
      if (fedMs === kWarmUpWindowMs[1]) {
        // Audio fed faster than the connection takes it is held until sent:
        // each floor includes a sample taken once the service has it all,
        // so a slow machine's backlog does not read as growth.
        await service.waitForRecords('long-run', (r) => r[0]?.audio_ms >= fedMs - 1000,
          'the warm-up audio at the service', 60000);
        lowest.warmUp = Math.min(lowest.warmUp, await settledAllocatedBytes());
      }
    }
    await service.waitForRecords('long-run', (r) => r[0]?.audio_ms >= kTotalMs - 1000,
      'all audio at the service', 60000);
    lowest.last = Math.min(lowest.last, await settledAllocatedBytes());
    asr.stopRealtimeASR();
    await recording.waitFor('onRealtimeASRStopped', 1, 15000);
    const [record] = await service.waitForRecords('long-run', (r) => r[0]?.closed, 'the close');
    asr.destroy();
    await sleep(200);
    const rssAtEnd = settledRss();

    assert.deepStrictEqual(record.violations, []);
    assert.ok(Math.abs(record.audio_ms - kTotalMs) <= 40, `${record.audio_ms} ms received`);
    assert.deepStrictEqual(recording.named('onRealtimeASRError'), []);
    // The demo completes a sentence every 2 s of audio.
    const completed = recording.messages().filter(([, , isCompleted]) => isCompleted);
    assert.ok(completed.length >= kTotalMs / 2000 - 2, `${completed.length} completed sentences`);
    assert.ok(recording.volumeCount >= kTotalMs / 20, `${recording.volumeCount} volume events`);
    const mib = (bytes) => `${(bytes / 1048576).toFixed(2)} MiB`;
    assert.ok(lowest.last - lowest.warmUp < kAllowedHeapGrowthBytes,
      `heap floor ${mib(lowest.warmUp)} after the warm-up, ${mib(lowest.last)} at the end`);
    assert.ok(memory.allocatedBytes() - lowest.warmUp < kAllowedHeapGrowthBytes,
      `heap ${mib(memory.allocatedBytes())} after the recognizer is gone`);
    assert.ok(rssAtEnd - rssAfterWarmUp < kAllowedRssGrowthBytes,
      `RSS grew by ${mib(rssAtEnd - rssAfterWarmUp)} after the warm-up`);
  } finally {
    service.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
