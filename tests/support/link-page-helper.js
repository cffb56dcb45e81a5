// The tests' own worker beside the link page in the same runtime, bound to the link page's bucket
// and to the link page itself: the test process reaches both through it with plain HTTP requests
// (see link-page.mjs), one call a request.
//
//   POST /_tests/bucket/<get|head|put|delete|list>   X-Call: the call's arguments, JSON, URI-encoded;
//                                                    a put's value is the body
//   POST /_tests/scheduled                           runs the link page's daily schedule to its end
//
// An object read comes back as its bytes, with X-Object (its key, size and etag as URI-encoded
// JSON); every other answer, and a read of no object, is JSON. A call the bucket refuses answers
// 500 {error}.

const described = (object) => object && { key: object.key, size: object.size, etag: object.etag };

async function bucketCall(method, call, request, bucket) {
  switch (method) {
    case 'get': {
      const object = await bucket.get(call.key, call.options);
      if (!object) return Response.json(null);
      return new Response(object.body, { headers: { 'X-Object': encodeURIComponent(JSON.stringify(described(object))) } });
    }
    case 'head':
      return Response.json(described(await bucket.head(call.key)));
    case 'put':
      return Response.json(described(await bucket.put(call.key, request.body, call.options)));
    case 'delete':
      await bucket.delete(call.keys);
      return Response.json(null);
    case 'list': {
      const { objects, delimitedPrefixes, truncated, cursor } = await bucket.list(call.options);
      return Response.json({ objects: objects.map(described), delimitedPrefixes, truncated, cursor });
    }
  }
  return Response.json({ error: `no bucket call "${method}"` }, { status: 400 });
}

export default {
  async fetch(request, env) {
    const path = new URL(request.url).pathname;
    try {
      if (path === '/_tests/scheduled') return Response.json(await env.LINK_PAGE.scheduled({ cron: '17 3 * * *' }));
      const method = path.match(/^\/_tests\/bucket\/([a-z]+)$/)?.[1];
      if (!method) return Response.json({ error: `no such path: ${path}` }, { status: 400 });
      return await bucketCall(method, JSON.parse(decodeURIComponent(request.headers.get('X-Call') ?? '{}')), request, env.BUCKET);
    } catch (error) {
      return Response.json({ error: String(error?.message ?? error) }, { status: 500 });
    }
  },
};
