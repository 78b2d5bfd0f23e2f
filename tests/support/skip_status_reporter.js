'use strict';
// A `node --test` reporter that prints nothing and sets the exit status: a
// run where some test was skipped (t.skip(), { skip }) and none failed ends
// with 77, which CTest shows as skipped (SKIP_RETURN_CODE, see
// MIRAVA_TEST_SKIPPED_EXIT_CODE in tests/CMakeLists.txt). A failure keeps the
// test runner's own status. The reporters run in the runner's process, after
// the runner's own handling of each event.
const kSkippedExitCode = 77;

module.exports = async function* skipStatus(source) {
  let failed = false;
  let skipped = false;
  for await (const event of source) {
    // A failing { todo } test is no failure to the runner either.
    if (event.type === 'test:fail' && !event.data.todo) failed = true;
    if (event.type === 'test:pass' && event.data.skip !== undefined && event.data.skip !== false) {
      skipped = true;
    }
  }
  if (!failed && skipped && !process.exitCode) process.exitCode = kSkippedExitCode;
};
