// "Download all" of a share of 10 small files, again and again, in several browsers at once that
// allow every download: each repeat opens the link in a new tab, presses "Download all", waits
// until every row says how its file ended, then waits for the download of every row that says
// "Sent to your browser". Counts the rows that say so for a file the browser never saved (the
// browser took the file whole, so the page lost it), and the rows that say "Not saved". Its goal
// is no file lost at all; "Not saved" is honest, but should be rare too. Best run on few cores
// with something else busy, where the browser is slow to act on what the page asks of it:
//
//   taskset -c 0,1 node bench/link-page/download-all.mjs [repeats per browser] [browsers]
//
// (default 100 repeats in each of 2 browsers; SHARE_FIXTURE names the share-fixture program, by
// default the one in build/.)
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));
process.env.SHARE_FIXTURE ??= path.join(root, 'build/tests/share-worker/share-fixture');

const { startBrowser } = await import('../../tests/support/browser.mjs');
const { startLinkPage } = await import('../../tests/support/link-page.mjs');
const { makeShare, plainFiles, putShare, scratchFolder } = await import('../../tests/share-worker/shares.mjs');

const repeats = Number(process.argv[2] ?? 100);
const browsers = Number(process.argv[3] ?? 2);
const FILES = 10;
// How long a sent row's download may take to finish before it counts as never saved.
const DOWNLOAD_LIMIT_MS = 60_000;

const folder = scratchFolder();
const linkPage = await startLinkPage();
const totals = { repeats: 0, files: 0, lost: 0, notSaved: 0, seconds: [] };

// One repeat: a share of its own, so that every download has names of its own in the browser.
async function repeat(browser, label) {
  const sizes = Object.fromEntries(Array.from({ length: FILES }, (_, n) => [`${label}-${n}.bin`, 200 + n * 5000]));
  const files = plainFiles(folder, sizes);
  const made = makeShare(folder, files, { chunkSize: 1024 * 1024, title: 'Stress' });
  await putShare(linkPage.bucket, made);
  const tab = await browser.newPage();
  try {
    await tab.goto(new URL(`/s/${made.id}#${made.secret}`, linkPage.url).href);
    await tab.waitForSelector('main > button');
    const began = performance.now();
    await tab.click('main > button');
    await tab.waitForFunction(() => [...document.querySelectorAll('li .state')].every((state) =>
      ['sent', 'damaged', 'failed'].includes(state.dataset.state)), { timeout: 300_000 });
    totals.seconds.push((performance.now() - began) / 1000);
    const states = await tab.$$eval('li .state', (nodes) => nodes.map((node) => node.dataset.state));
    const lost = [];
    for (const [n, file] of files.entries()) {
      if (states[n] !== 'sent') {
        totals.notSaved++;
        continue;
      }
      const bytes = await browser.downloaded(file.path, DOWNLOAD_LIMIT_MS).then((saved) => fs.readFile(saved), () => null);
      if (!bytes || !bytes.equals(file.bytes)) lost.push(file.path);
    }
    totals.repeats++;
    totals.files += files.length;
    totals.lost += lost.length;
    const notSaved = states.filter((state) => state !== 'sent').length;
    if (lost.length || notSaved)
      console.log(`${label}: ${lost.length} sent but not saved (${lost.join(', ')}), ${notSaved} said not saved`);
  } finally {
    await tab.close();
    await Promise.all(files.map((file) => fs.rm(file.source, { force: true })));
  }
}

try {
  await Promise.all(Array.from({ length: browsers }, async (_, b) => {
    const browser = await startBrowser({ watchNetwork: false });
    try {
      for (let r = 0; r < repeats; r++) await repeat(browser, `b${b}r${r}`);
    } finally {
      await browser.close();
    }
  }));
} finally {
  await linkPage.stop();
  const sorted = totals.seconds.sort((a, b) => a - b);
  console.log(`${totals.repeats} repeats of "Download all" of ${FILES} files in ${browsers} browsers at once: ` +
    `${totals.lost} of ${totals.files} files said "Sent to your browser" but were not saved (goal: 0), ` +
    `${totals.notSaved} said not saved; median run ${sorted[Math.floor(sorted.length / 2)]?.toFixed(2)} s`);
}
