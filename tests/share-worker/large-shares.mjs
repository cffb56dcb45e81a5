// Shares too large for the local Workers runtime's bucket: the worker's own request handler
// answers from a plain HTTP server on loopback, over a bucket of files in a scratch folder, and
// the browser's renderers' peak resident sizes can be watched while the page saves one.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Readable } from 'node:stream';

import './web-crypto.mjs';
import { handle } from '../../share-worker/worker.js';

const MiB = 1024 * 1024;

// The part of an R2 bucket the worker uses to serve a link, over files below `objects`.
function folderBucket(objects) {
  return {
    async get(key, { range } = {}) {
      const file = path.join(objects, key);
      if (!fs.existsSync(file)) return null;
      const size = fs.statSync(file).size;
      const etag = String(fs.statSync(file).mtimeMs);
      const stream = () => Readable.toWeb(fs.createReadStream(file, range ? { start: range.offset, end: range.offset + range.length - 1 } : {}));
      return { size, etag, get body() { return stream(); }, text: async () => fs.readFileSync(file, 'utf8') };
    },
    async put(key, value, { onlyIf } = {}) {
      const file = path.join(objects, key);
      if (onlyIf?.etagMatches !== undefined && String(fs.statSync(file).mtimeMs) !== onlyIf.etagMatches) return null;
      fs.writeFileSync(file, value);
      return {};
    },
  };
}

// The link page over the objects below `folder`/objects: { url, seal(size), remove(link), stop() }.
// seal(size) seals a plain file of `size` random bytes named "large.bin" with the application's
// share format (the share-fixture program `fixture`) and gives the link { id, secret }.
export async function startFolderLinkPage(folder, fixture) {
  const objects = path.join(folder, 'objects');
  const bucket = folderBucket(objects);
  const server = http.createServer(async (incoming, outgoing) => {
    const headers = new Headers();
    for (const [name, value] of Object.entries(incoming.headers)) if (typeof value === 'string') headers.set(name, value);
    const request = new Request(new URL(incoming.url, 'http://127.0.0.1'), { method: incoming.method, headers });
    const response = await handle(request, bucket, Math.floor(Date.now() / 1000));
    outgoing.writeHead(response.status, Object.fromEntries(response.headers));
    if (response.body) Readable.fromWeb(response.body).pipe(outgoing);
    else outgoing.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seal(size) {
      const source = path.join(folder, `plain-${crypto.randomUUID()}`);
      const out = fs.openSync(source, 'w');
      for (let written = 0; written < size; written += 64 * MiB) fs.writeSync(out, crypto.randomBytes(Math.min(64 * MiB, size - written)));
      fs.closeSync(out);
      const input = { folder: path.join(objects, 'ovra-shares'), title: 'Large', rounds: 1000, chunkSize: MiB,
        createdAt: Math.floor(Date.now() / 1000), files: [{ path: 'large.bin', source }] };
      try {
        return JSON.parse(execFileSync(fixture, { input: JSON.stringify(input) }).toString());
      } finally {
        fs.rmSync(source);
      }
    },
    remove(link) {
      fs.rmSync(path.join(objects, 'ovra-shares', link.id), { recursive: true, force: true });
    },
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The browser's processes below `pid`, each with its type and peak resident size in MiB.
function processes(pid) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {} // gone meanwhile
  }
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const parent = queue.shift();
    for (const [child, of] of parents) {
      if (of !== parent) continue;
      queue.push(child);
      found.push(child);
    }
  }
  return found.flatMap((child) => {
    try {
      const type = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').match(/--type=([a-z-]+)/)?.[1] ?? 'browser';
      const peak = Number(fs.readFileSync(`/proc/${child}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1]) / 1024;
      return [{ pid: child, type, peak }];
    } catch {
      return [];
    }
  });
}

// Watches the peak resident size of each renderer of `browser` (of tests/support/browser.mjs)
// every 50 ms, since chromium resets the peaks now and then; stop() gives renderer pid -> peak
// in MiB.
function watchRendererPeaks(browser) {
  const highest = new Map();
  const watch = () => {
    for (const { pid, type, peak } of processes(browser.browser.process().pid)) {
      if (type === 'renderer') highest.set(pid, Math.max(peak, highest.get(pid) ?? 0));
    }
  };
  const watching = setInterval(watch, 50);
  return {
    stop() {
      clearInterval(watching);
      watch();
      return highest;
    },
  };
}

// Opens `link` of the link page at `url` in `browser` and saves its file through the page:
// { saved: the saved file's path, seconds, peaks: renderer pid -> peak resident MiB meanwhile }.
export async function saveWatched(browser, url, link, timeout) {
  const tab = await browser.newPage();
  await tab.goto(`${url}/s/${link.id}#${link.secret}`);
  await tab.waitForSelector('li button');
  const start = Date.now();
  const watching = watchRendererPeaks(browser);
  let saved;
  let peaks;
  try {
    await tab.click('li button');
    saved = await browser.downloaded('large.bin', timeout);
  } finally {
    peaks = watching.stop();
  }
  return { saved, seconds: (Date.now() - start) / 1000, peaks };
}
