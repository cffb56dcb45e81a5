// The link page's memory does not grow with the file it saves: chromium saves a file of 128 MiB
// and one of 1 GiB through the page, with DevTools' network recording off (it would keep the
// bodies), and the peak resident size of the busiest renderer must be about the same for both.
// The save worker frees the chunks the download took only through V8's heuristics for when to
// collect young objects, so this is where a change of them shows; without those collections the
// 1 GiB save peaked near 100 MiB higher.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { startBrowser } from '../support/browser.mjs';
import { saveWatched, startFolderLinkPage } from './large-shares.mjs';
import { scratchFolder } from './shares.mjs';

const MiB = 1024 * 1024;
let linkPage;

before(async () => {
  linkPage = await startFolderLinkPage(scratchFolder(), process.env.SHARE_FIXTURE);
});
after(async () => {
  await linkPage?.stop();
});

async function peakWhileSaving(size) {
  const link = linkPage.seal(size);
  const browser = await startBrowser({ watchNetwork: false });
  try {
    const { saved, peaks } = await saveWatched(browser, linkPage.url, link, 600_000);
    assert.equal(fs.statSync(saved).size, size);
    fs.rmSync(saved);
    return Math.max(...peaks.values());
  } finally {
    await browser.close();
    linkPage.remove(link);
  }
}

test('saving 1 GiB through the link page peaks at about the memory of saving 128 MiB', async () => {
  const small = await peakWhileSaving(128 * MiB);
  const large = await peakWhileSaving(1024 * MiB);
  assert.ok(large - small < 32, `the renderer peaked at ${small.toFixed(0)} MiB for 128 MiB and ${large.toFixed(0)} MiB for 1 GiB`);
});
