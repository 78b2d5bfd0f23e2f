// Times one ONNX model on ONNX Runtime's CPU provider (npm onnxruntime-node),
// graph optimisation on: the median run after warm-up, in milliseconds (wall
// time, and the process's CPU time, which other processes on a busy core do
// not inflate).
// bench/nn_networks_peers.py installs the package and runs this per network.
//
//   node nn_networks_onnxruntime.js <onnxruntime-node dir> <model.onnx> <threads>
//        <warmup> <runs> <name>=<file>:<d0>,<d1>,...  [...]
//
// An input file holds raw little-endian float32 of the given shape. Prints
// one JSON line: {"median_ms": m, "min_ms": m, "max_ms": m, "median_cpu_ms": m}.
'use strict';

const fs = require('fs');

async function main() {
  const [ortDir, modelPath, threadText, warmupText, runsText, ...inputSpecs] =
    process.argv.slice(2);
  const ort = require(ortDir);
  const threads = Number(threadText);
  const session = await ort.InferenceSession.create(modelPath, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
  const feeds = {};
  for (const spec of inputSpecs) {
    const eq = spec.indexOf('=');
    const colon = spec.lastIndexOf(':');
    const dims = spec.slice(colon + 1).split(',').map(Number);
    const bytes = fs.readFileSync(spec.slice(eq + 1, colon));
    // A copy: a small file's Buffer may sit at an offset of the shared pool
    // that is no multiple of 4.
    const values = new Float32Array(
        bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    feeds[spec.slice(0, eq)] = new ort.Tensor('float32', values, dims);
  }
  for (let i = 0; i < Number(warmupText); i++)
    await session.run(feeds);
  const ms = [];
  const cpuMs = [];
  for (let i = 0; i < Number(runsText); i++) {
    const cpuStart = process.cpuUsage();
    const start = process.hrtime.bigint();
    await session.run(feeds);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    const cpu = process.cpuUsage(cpuStart);
    cpuMs.push((cpu.user + cpu.system) / 1e3);
  }
  const medianOf = (values) => {
    values.sort((a, b) => a - b);
    const n = values.length;
    return n % 2 ? values[(n - 1) / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  const median = medianOf(ms);
  console.log(JSON.stringify({median_ms: median, min_ms: ms[0], max_ms: ms[ms.length - 1],
                              median_cpu_ms: medianOf(cpuMs)}));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
