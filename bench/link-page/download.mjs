// The link page's save of one file against a plain fetch of the same sealed bytes from the same
// worker: Debian's chromium opens the link in the Workers runtime (miniflare) and saves the file
// through the page, which fetches, decrypts and hands it to the browser's download; then, in the
// same page, a plain fetch reads the file's sealed object in one request. The plain fetch comes
// second so that it meets the connection and the runtime as warm as the save left them: a first
// request of a fresh browser is slower, and would flatter the page. For the same reason the save
// starts only once the fresh browser has settled, as a person's click would: for half a second
// or so after the page first shows, the browser's own start-up work keeps one or two cores busy,
// which would slow the save and not the fetch. DevTools' network recording is off, as a user's
// browser has no DevTools. Goal: the save at least half as fast as the fetch.
//
// Each stage of the save is also timed on its own in the same page, so that the slowest shows:
// the range requests as the page makes them, read to their ends; the decryption of every chunk
// in the page's decryption workers; and the hand-over of the plain chunks, already in memory,
// to the page's service worker and the browser's download of them. Last, the browser's download
// of as many bytes held in the page's memory, which no save to disk can beat.
//
// Run by hand after a build:  node bench/link-page/download.mjs [runs] [MB ...]
// (default 5 runs of 64 MiB and of 200 MB; SHARE_FIXTURE names the share-fixture program, by
// default the one in build/.)
import fs from 'node:fs/promises';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));
process.env.SHARE_FIXTURE ??= path.join(root, 'build/tests/share-worker/share-fixture');

const { startBrowser } = await import('../../tests/support/browser.mjs');
const { startLinkPage } = await import('../../tests/support/link-page.mjs');
const { makeShare, plainFiles, putShare, scratchFolder } = await import('../../tests/share-worker/shares.mjs');

const MiB = 1024 * 1024;
const runs = Number(process.argv[2] ?? 5);
const sizes = process.argv.length > 3 ? process.argv.slice(3).map((mb) => Number(mb) * 1e6) : [64 * MiB, 200e6];

// From the page's first showing to the save: the fresh browser's start-up work is over by then,
// also on a loaded machine.
const SETTLE_MS = 2000;

const folder = scratchFolder();
const linkPage = await startLinkPage();
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const label = (size) => (size % MiB ? `${size / 1e6} MB` : `${size / MiB} MiB`);

// In the page: the seconds the range requests and the decryption of file 0 take, each on its
// own; the plain chunks stay in the page for handOver().
async function fetchAndOpen(id, access, secret, size, chunkSize) {
  const format = await import('/assets/format.js');
  const seconds = (since) => (performance.now() - since) / 1000;
  const count = format.chunkCount(size, chunkSize);
  const ranges = [];
  for (let first = 0; first < count; first += 16) {
    const last = format.chunkRange(size, chunkSize, Math.min(count, first + 16) - 1);
    ranges.push(`bytes=${format.chunkRange(size, chunkSize, first).offset}-${last.offset + last.length - 1}`);
  }
  const ticket = (await (await fetch(`/api/s/${id}/ticket`, { method: 'POST', headers: { 'X-Ovra-Access': access } })).json()).ticket;
  const get = (range) => fetch(`/api/s/${id}/f/0`, { headers: { 'X-Ovra-Ticket': ticket, Range: range }, cache: 'no-store' });
  const times = {};

  let since = performance.now();
  let next = get(ranges[0]);
  for (let n = 0; n < ranges.length; n++) {
    const response = await next;
    if (n + 1 < ranges.length) next = get(ranges[n + 1]);
    const reader = response.body.getReader();
    for (;;) if ((await reader.read()).done) break;
  }
  times.fetches = seconds(since);

  const sealed = new Uint8Array(await (await fetch(`/api/s/${id}/f/0`, { headers: { 'X-Ovra-Ticket': ticket }, cache: 'no-store' })).arrayBuffer());
  const keys = await format.deriveKeys(id, format.base64urlDecode(secret), null, 1000);
  const key = await format.aesKey(await format.fileKey(keys.contentKey, 0));
  const workers = [new Worker('/assets/open.js'), new Worker('/assets/open.js')];
  const opened = new Map();
  for (const worker of workers) worker.onmessage = ({ data }) => opened.get(data.id)(data);
  const chunks = Array.from({ length: count }, (_, k) => {
    const { offset, length } = format.chunkRange(size, chunkSize, k);
    return sealed.slice(offset, offset + length);
  });
  const open = (k, chunk = chunks[k]) => new Promise((resolve) => {
    opened.set(k, resolve);
    workers[k % 2].postMessage({ id: k, key, sealed: chunk, index: k, last: k === count - 1 }, [chunk.buffer]);
  });
  await open(0, chunks[0].slice()); // the workers' script loaded
  since = performance.now();
  const plains = [];
  for (let k = 0; k < count; k += 6) {
    const batch = await Promise.all(Array.from({ length: Math.min(6, count - k) }, (_, n) => open(k + n)));
    if (batch.some(({ plain }) => !plain)) throw new Error('a chunk did not open');
    plains.push(...batch.map(({ plain }) => plain));
  }
  times.decryption = seconds(since);
  for (const worker of workers) worker.terminate();
  window.plains = plains;
  return times;
}

// In the page: hands the plain chunks fetchAndOpen() left to the page's service worker as the
// page's streamed save does, no more than 4 on their way, for a download named handed.bin, and
// returns once the download has read it to its end.
async function handOver(size) {
  const registration = await navigator.serviceWorker.getRegistration('/assets/save/');
  const saveID = crypto.randomUUID();
  const { port1: port, port2 } = new MessageChannel();
  let onTheirWay = 0;
  let ended = null; // 'ended' or 'cancelled'
  let wake = null;
  let ready;
  const started = new Promise((resolve) => (ready = resolve));
  port.onmessage = ({ data }) => {
    if (data.ready) ready();
    if (data.taken) onTheirWay--;
    if (data.ended) ended = 'ended';
    if (data.cancelled) ended = 'cancelled';
    wake?.();
  };
  registration.active.postMessage({ save: { id: saveID, name: 'handed.bin', size } }, [port2]);
  await started;
  const frame = Object.assign(document.createElement('iframe'), { src: `/assets/save/${saveID}`, hidden: true });
  document.body.append(frame);
  for (const plain of window.plains.splice(0)) {
    while (onTheirWay >= 4 && !ended) await new Promise((resolve) => (wake = resolve));
    onTheirWay++;
    port.postMessage({ bytes: plain }, [plain.buffer]);
  }
  port.postMessage({ done: true });
  while (!ended) await new Promise((resolve) => (wake = resolve));
  if (ended === 'cancelled') throw new Error('the browser cancelled the download');
}

try {
  for (const size of sizes) {
    const files = plainFiles(folder, { 'bench.bin': size });
    const made = makeShare(folder, files, { chunkSize: MiB, title: 'Bench' });
    await putShare(linkPage.bucket, made);
    const link = new URL(`/s/${made.id}#${made.secret}`, linkPage.url).href;
    const rate = (seconds) => `${(size / MiB / seconds).toFixed(1)} MiB/s`;
    const plain = [];
    const page = [];
    const stages = { fetches: [], decryption: [], handOver: [], floor: [] };
    for (let run = 0; run < runs; run++) {
      // A fresh browser each time, so that every run's download has the file's own name.
      const browser = await startBrowser({ watchNetwork: false });
      try {
        const tab = await browser.newPage();
        await tab.goto(link);
        await tab.waitForSelector('li button');
        await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));

        const start = performance.now();
        await tab.click('li button');
        const saved = await browser.downloaded('bench.bin', 600_000);
        page.push((performance.now() - start) / 1000);
        if ((await fs.stat(saved)).size !== size) throw new Error('the saved file has the wrong size');
        await fs.rm(saved);

        plain.push(await tab.evaluate(async (id, access) => {
          const ticket = (await (await fetch(`/api/s/${id}/ticket`, { method: 'POST', headers: { 'X-Ovra-Access': access } })).json()).ticket;
          const began = performance.now();
          const response = await fetch(`/api/s/${id}/f/0`, { headers: { 'X-Ovra-Ticket': ticket }, cache: 'no-store' });
          const reader = response.body.getReader();
          for (;;) if ((await reader.read()).done) break;
          return (performance.now() - began) / 1000;
        }, made.id, made.accessToken));

        const times = await tab.evaluate(fetchAndOpen, made.id, made.accessToken, made.secret, size, MiB);
        stages.fetches.push(times.fetches);
        stages.decryption.push(times.decryption);
        const handing = performance.now();
        await tab.evaluate(handOver, size);
        await fs.rm(await browser.downloaded('handed.bin', 600_000));
        stages.handOver.push((performance.now() - handing) / 1000);

        await tab.evaluate((bytes) => {
          window.held = URL.createObjectURL(new Blob([new Uint8Array(bytes)]));
        }, size);
        const holding = performance.now();
        await tab.evaluate(() => {
          const anchor = Object.assign(document.createElement('a'), { href: window.held, download: 'held.bin' });
          document.body.append(anchor);
          anchor.click();
        });
        await fs.rm(await browser.downloaded('held.bin', 600_000));
        stages.floor.push((performance.now() - holding) / 1000);
      } finally {
        await browser.close();
      }
      console.log(`${label(size)} run ${run + 1}: page save ${page.at(-1).toFixed(2)} s, warm plain fetch ${plain.at(-1).toFixed(2)} s;` +
        ` alone: range fetches ${stages.fetches.at(-1).toFixed(2)} s, decryption ${stages.decryption.at(-1).toFixed(2)} s,` +
        ` hand-over and download ${stages.handOver.at(-1).toFixed(2)} s; a download from memory ${stages.floor.at(-1).toFixed(2)} s`);
    }
    const [p, d] = [median(plain), median(page)];
    console.log(`${label(size)}, median of ${runs}: warm plain fetch ${p.toFixed(2)} s (${rate(p)}), page save ${d.toFixed(2)} s (${rate(d)})`);
    console.log(`${label(size)}, stages alone, medians: range fetches ${median(stages.fetches).toFixed(2)} s,` +
      ` decryption ${median(stages.decryption).toFixed(2)} s, hand-over and download ${median(stages.handOver).toFixed(2)} s;` +
      ` a download from memory ${median(stages.floor).toFixed(2)} s`);
    console.log(`${label(size)}: the page saves at ${((p / d) * 100).toFixed(0)} % of a warm plain fetch's speed (goal: at least 50 %)`);
  }
} finally {
  await linkPage.stop();
}
