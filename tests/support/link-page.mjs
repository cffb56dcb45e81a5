// The link page (share-worker/) in the real Workers runtime: npm miniflare, whose workerd
// runs the three modules under the names the application uploads them with, on a free
// loopback port, with a local in-memory R2 bucket bound as BUCKET. stop() ends workerd.
//
// The tests reach that bucket and the daily schedule through a worker of their own in the same
// runtime (link-page-helper.js, under /_tests/ of the same port), one plain HTTP request a call,
// rather than through miniflare's proxies of runtime objects: those settle a call over a
// kept-alive connection, and one that the runtime closed while this process was busy (sealing a
// share, say) fails the call ("fetch failed") after a write may have landed.
import { Miniflare } from 'miniflare';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const shareWorkerFolder = fileURLToPath(new URL('../../share-worker/', import.meta.url));
export const moduleNames = ['worker.js', 'format.js', 'assets.js'];
const helperFile = fileURLToPath(new URL('link-page-helper.js', import.meta.url));

// The newest date this workerd knows; the application deploys with a later one.
const compatibilityDate = '2025-07-18';
const bucketID = 'link-page';

// Each call on a connection of its own: the runtime closes an idle connection after 5 seconds
// and Node's fetch keeps one for 4, so a request sent on a kept one after this process was busy
// (sealing a share, say) may meet it closing.
async function helperCall(base, route, args = {}, body = undefined) {
  const response = await fetch(new URL(`_tests/${route}`, base), {
    method: 'POST',
    headers: { Connection: 'close', 'X-Call': encodeURIComponent(JSON.stringify(args)) },
    body,
  });
  if (response.status === 200) return response;
  const text = await response.text();
  let message = text;
  try {
    message = JSON.parse(text).error ?? text;
  } catch {} // not the helper's own answer
  throw new Error(`${route} failed in the runtime (${response.status}): ${message}`);
}

// The part of an R2 bucket that the tests and the link page's request handler use, over the
// link page's bucket in the runtime. An object read is held whole in memory: the tests read
// metadata and small ranges.
function runtimeBucket(base) {
  const call = async (method, args, body) => (await helperCall(base, `bucket/${method}`, args, body)).json();
  return {
    async get(key, options = {}) {
      const response = await helperCall(base, 'bucket/get', { key, options });
      const found = response.headers.get('X-Object');
      if (found === null) return response.json(); // null
      const object = JSON.parse(decodeURIComponent(found));
      const bytes = new Uint8Array(await response.arrayBuffer());
      return {
        ...object, // key, size (the whole object's), etag
        get body() {
          return new Blob([bytes]).stream();
        },
        async text() {
          return new TextDecoder().decode(bytes);
        },
      };
    },
    // Null when `onlyIf` does not hold.
    put: (key, value, options = {}) => call('put', { key, options }, value),
    head: (key) => call('head', { key }),
    delete: (keys) => call('delete', { keys }).then(() => undefined),
    list: (options = {}) => call('list', { options }),
  };
}

export async function startLinkPage() {
  const modules = await Promise.all(
    moduleNames.map(async (name) => {
      const file = path.join(shareWorkerFolder, name);
      return { type: 'ESModule', path: file, contents: await fs.readFile(file, 'utf8') };
    }),
  );
  const runtime = new Miniflare({
    host: '127.0.0.1',
    port: 0,
    workers: [
      {
        name: 'link-page',
        modules,
        modulesRoot: shareWorkerFolder,
        r2Buckets: { BUCKET: bucketID },
        compatibilityDate,
      },
      {
        name: 'tests',
        modules: [{ type: 'ESModule', path: helperFile, contents: await fs.readFile(helperFile, 'utf8') }],
        modulesRoot: path.dirname(helperFile),
        r2Buckets: { BUCKET: bucketID },
        serviceBindings: { LINK_PAGE: 'link-page' },
        routes: ['*/_tests/*'],
        compatibilityDate,
        compatibilityFlags: ['service_binding_extra_handlers'],
      },
    ],
  });
  try {
    const url = await runtime.ready;
    return {
      url, // http://127.0.0.1:<port>/
      bucket: runtimeBucket(url),
      // Runs the daily schedule once and waits until it is done.
      async scheduled() {
        return (await helperCall(url, 'scheduled')).json();
      },
      async stop() {
        await runtime.dispose();
      },
    };
  } catch (error) {
    await runtime.dispose();
    throw error;
  }
}
