// The link page's fixture (tests/support/link-page.mjs) stays usable however long this process
// was busy between two calls of its bucket or its schedule: the runtime closes a connection idle
// for 5 seconds, and a test process held up past that (sealing a share with share-fixture on a
// loaded machine, say) must not send its next call down a connection the runtime has closed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startLinkPage } from '../support/link-page.mjs';

let linkPage;

before(async () => {
  linkPage = await startLinkPage();
});
after(async () => {
  await linkPage?.stop();
});

// Blocks this process's event loop as a synchronous child process does, past the runtime's 5 idle
// seconds.
function holdBusy() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 6000);
}

test('the bucket and the daily schedule answer after this process was held busy', async () => {
  const { bucket } = linkPage;
  const key = 'ovra-shares/held/meta.json';
  const calls = [
    ['put', async () => assert.ok(await bucket.put(key, '0123456789'))],
    ['get', async () => assert.equal(await (await bucket.get(key, { range: { offset: 2, length: 3 } })).text(), '234')],
    ['head', async () => assert.equal((await bucket.head(key)).size, 10)],
    ['list', async () => assert.deepEqual((await bucket.list({ prefix: 'ovra-shares/', delimiter: '/' })).delimitedPrefixes, ['ovra-shares/held/'])],
    ['scheduled', async () => assert.equal((await linkPage.scheduled()).outcome, 'ok')],
    ['delete', async () => assert.equal(await bucket.delete([key]), undefined)],
  ];
  for (const [what, call] of calls) {
    holdBusy();
    await assert.doesNotReject(call, what);
  }
  assert.equal(await bucket.head(key), null);
});
