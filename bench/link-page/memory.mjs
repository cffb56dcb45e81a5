// The link page's peak memory while it saves one large file, for several file sizes: Debian's
// chromium opens the link and saves the file through the page, and the renderer processes'
// peak resident sizes (VmHWM) are read every 50 ms while it does, since chromium resets them
// now and then. A page that keeps only a window of chunks has the same peak whatever the
// file's size. The browser's network is left unwatched: DevTools would otherwise keep copies
// of the responses' bodies in the page's process.
//
// The local Workers runtime cannot hold objects of these sizes, so the worker's own request
// handler answers here from a plain HTTP server, over a bucket of files in a scratch folder.
// The link page's tests keep a check of two sizes of this (ShareLinkPageMemoryTest).
//
// Run by hand after a build:  node bench/link-page/memory.mjs [MiB ...]   (default 128 512 2048)
// (SHARE_FIXTURE names the share-fixture program; by default the one in build/.)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));
const fixture = process.env.SHARE_FIXTURE ?? path.join(root, 'build/tests/share-worker/share-fixture');

const { startBrowser } = await import('../../tests/support/browser.mjs');
const { scratchFolder } = await import('../../tests/share-worker/shares.mjs');
const { saveWatched, startFolderLinkPage } = await import('../../tests/share-worker/large-shares.mjs');

const MiB = 1024 * 1024;
const sizes = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [128, 512, 2048];
const linkPage = await startFolderLinkPage(scratchFolder(), fixture);

const peaks = [];
try {
  for (const size of sizes) {
    const link = linkPage.seal(size * MiB);
    const browser = await startBrowser({ watchNetwork: false });
    try {
      const { saved, seconds, peaks: highest } = await saveWatched(browser, linkPage.url, link, 3_600_000);
      if (fs.statSync(saved).size !== size * MiB) throw new Error('the saved file has the wrong size');
      const peak = Math.max(...highest.values());
      peaks.push(peak);
      console.log(`${size} MiB in ${seconds.toFixed(1)} s: peak of the page's renderer ${peak.toFixed(0)} MiB` +
        ` (all renderers: ${[...highest.values()].map((p) => p.toFixed(0)).join(', ')} MiB)`);
      fs.rmSync(saved);
    } finally {
      await browser.close();
      linkPage.remove(link);
    }
  }
  console.log(`peak from ${sizes[0]} to ${sizes.at(-1)} MiB: ${(peaks.at(-1) - peaks[0]).toFixed(0)} MiB more (goal: a few chunks, 1 MiB each)`);
} finally {
  await linkPage.stop();
}
