'use strict';

// Runs s3rver as its own command does, changed where a person's files need it to act as S3 does.
// s3rver comes from tests/node_modules (scripts/bootstrap installs it).
//
// - An object is put in place only whole. A PUT, an uploaded part, a joined multipart upload and
//   a copy are written aside, in a folder of the bucket's own folder that listings skip, and then
//   renamed into place with their metadata; a body that ends short of its Content-Length is
//   refused (IncompleteBody). A stop or a kill at any moment leaves the object as it was before
//   or whole. A PUT is answered once the object is in place, so a HEAD straight after it (rclone
//   makes one after every upload) finds it.
// - A listing with a delimiter gives a common prefix for every folder with anything below it (s3rver
//   missed a folder that holds only folders), and its pages count keys and prefixes alike.
// - For tests: while the file named by S3_SERVER_HOLD_FILE holds "body" or "answer", it holds
//   each object PUT before reading its body, or once the object is in place before answering,
//   and says so once a PUT ("Holding a PUT before its body: <key>"); while it holds "listing",
//   it holds each listing without a delimiter (a read of the whole tree) before answering, and
//   says so once a listing ("Holding a listing of the whole bucket: <bucket>").
// - Requests are authenticated as S3 does it. A request signed with AWS Signature V4 in its
//   Authorization header (as rclone signs) is checked against the account's secret key, and one
//   that does not match is refused (SignatureDoesNotMatch): s3rver only looked its access key id
//   up. A body whose x-amz-content-sha256 names a hash it does not have is refused
//   (XAmzContentSHA256Mismatch) and not stored. A request with no authentication (but a CORS
//   preflight) is refused (AccessDenied), as the bucket is private; so is one presigned with V4
//   query parameters, which nothing here uses. V2 signatures are checked as s3rver checks them.
// - A body sent aws-chunked (x-amz-content-sha256 STREAMING-AWS4-HMAC-SHA256-PAYLOAD, its
//   -TRAILER form, or STREAMING-UNSIGNED-PAYLOAD-TRAILER), to a PUT or an uploaded part, is
//   decoded as S3 decodes it and only its data is kept: each chunk's signature must be the next in
//   the chain from the request's own, and a signed trailer's the next after the last chunk's
//   (SignatureDoesNotMatch); the trailer's checksum (CRC32, CRC32C, CRC64NVME, SHA-1 or SHA-256)
//   must be the data's (BadDigest); the data must be x-amz-decoded-content-length bytes
//   (MissingContentLength without it, IncompleteBody otherwise), and a body framed wrong or cut
//   short is refused too. Other streamed kinds (ECDSA signatures, another checksum) are refused
//   with NotImplemented. A refused body leaves nothing behind, and aws-chunked is not kept as the
//   object's Content-Encoding. A chunk of data under 8 KiB that is not the last is refused
//   (InvalidChunkSizeError, 403 Forbidden), as S3 refuses it.
// - A multipart upload is completed only when every part but the last holds at least 5 MiB
//   (EntityTooSmall otherwise, on S3 and R2 alike); the upload stays, for its client to mend.
// - A multipart upload begun more than 7 days ago and never finished is ended at the start, its
//   parts removed, as R2 ends it; a younger one stays, for its client to go on with. A part for
//   an upload that is not there (completed or ended) is refused (NoSuchUpload).
// - SIGTERM closes it gracefully: it takes no new connection or request, answers the requests it
//   holds (a multipart join goes on even when its client has gone), then exits. SIGINT is left to
//   whoever started it: a terminal's Ctrl+C is not to stop it under an application still saving.

const crypto = require('crypto');
const http = require('http');
const path = require('path');
const { createRequire } = require('module');
const { Readable, Transform } = require('stream');
const { pipeline } = require('stream/promises');

const testsRequire = createRequire(path.join(__dirname, '..', 'tests', 'package.json'));
const fs = testsRequire('fs-extra');
const { pick, pickBy, sortBy } = testsRequire('lodash');
const FilesystemStore = testsRequire('s3rver/lib/stores/filesystem');
const S3Error = testsRequire('s3rver/lib/models/error');
const S3Object = testsRequire('s3rver/lib/models/object');
const AWSAccount = testsRequire('s3rver/lib/models/account');
const { DUMMY_ACCOUNT } = AWSAccount;
const bucketController = testsRequire('s3rver/lib/controllers/bucket');

// S3's encoding of a name or value in a canonical request: everything but A-Z a-z 0-9 - . _ ~.
function uriEncode(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, ch => `%${ch.charCodeAt(0).toString(16).toUpperCase()}`);
}

function uriDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function hmac(key, text) {
  return crypto.createHmac('sha256', key).update(text, 'utf8').digest();
}

function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function s3Error(code, message, status, detail) {
  const err = new S3Error(code, message, detail);
  err.status = status;
  err.expose = true;
  return err;
}

function signatureDoesNotMatch(accessKeyId, canonicalRequest, stringToSign) {
  return new S3Error(
    'SignatureDoesNotMatch',
    'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
    {
      AWSAccessKeyId: accessKeyId,
      StringToSign: stringToSign,
      ...(canonicalRequest === undefined ? {} : { CanonicalRequest: canonicalRequest }),
    },
  );
}

// Checks a request signed with AWS Signature V4 in its Authorization header, whose form, date and
// access key id s3rver has already checked: the signature must be the one the account's secret
// key gives for the request as it came (its path as sent, its query and signed headers put in
// canonical form, and the payload hash it names).
function checkSignatureV4(ctx) {
  const { req } = ctx;
  const authorization = req.headers.authorization;
  const fields = new Map(
    authorization
      .slice(authorization.indexOf(' ') + 1)
      .split(',')
      .map(field => {
        const at = field.indexOf('=');
        return [field.slice(0, at).trim(), field.slice(at + 1).trim()];
      }),
  );
  const [accessKeyId, ...scope] = fields.get('Credential').split('/');
  const signedHeaders = fields.get('SignedHeaders');
  const secret = AWSAccount.registry.get(accessKeyId).accessKeys.get(accessKeyId);

  const at = req.url.indexOf('?');
  const uri = at === -1 ? req.url : req.url.slice(0, at);
  const query = at === -1 ? '' : req.url.slice(at + 1);
  const canonicalQuery = query
    .split('&')
    .filter(Boolean)
    .map(pair => {
      const eq = pair.indexOf('=');
      return eq === -1 ? [uriEncode(uriDecode(pair)), ''] : [uriEncode(uriDecode(pair.slice(0, eq))), uriEncode(uriDecode(pair.slice(eq + 1)))];
    })
    .sort(([a, x], [b, y]) => (a < b ? -1 : a > b ? 1 : x < y ? -1 : x > y ? 1 : 0))
    .map(([name, value]) => `${name}=${value}`)
    .join('&');
  const canonicalHeaders = signedHeaders
    .split(';')
    .map(name => `${name}:${String(req.headers[name] ?? '').trim().replace(/\s+/g, ' ')}\n`)
    .join('');
  const canonicalRequest = [
    req.method,
    uri,
    canonicalQuery,
    canonicalHeaders,
    signedHeaders,
    req.headers['x-amz-content-sha256'],
  ].join('\n');
  const stringToSign = [
    'AWS4-HMAC-SHA256',
    req.headers['x-amz-date'] || req.headers.date,
    scope.join('/'),
    crypto.createHash('sha256').update(canonicalRequest, 'utf8').digest('hex'),
  ].join('\n');

  if (scope.length !== 4 || scope[3] !== 'aws4_request') throw signatureDoesNotMatch(accessKeyId, canonicalRequest, stringToSign);
  const signingKey = scope.reduce((key, part) => hmac(key, part), `AWS4${secret}`);
  const expected = Buffer.from(hmac(signingKey, stringToSign).toString('hex'));
  const given = Buffer.from(fields.get('Signature'));
  if (expected.length !== given.length || !crypto.timingSafeEqual(expected, given)) {
    throw signatureDoesNotMatch(accessKeyId, canonicalRequest, stringToSign);
  }
  return {
    accessKeyId,
    key: signingKey,
    time: req.headers['x-amz-date'] || req.headers.date,
    scope: scope.join('/'),
    seed: expected.toString(),
  };
}

// aws-chunked bodies, as S3 decodes them. Each chunk is "<hex size>[;chunk-signature=<sig>]\r\n",
// its bytes and "\r\n"; a chunk of size 0 ends the data and is followed by the trailer's lines
// and an empty line. A signed chunk's signature chains from the one before it, the first from
// the request's own; a trailer names the body's checksum and, when signed, chains on the last
// chunk's signature.
const STREAMING = {
  'STREAMING-AWS4-HMAC-SHA256-PAYLOAD': { signed: true, trailer: false },
  'STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER': { signed: true, trailer: true },
  'STREAMING-UNSIGNED-PAYLOAD-TRAILER': { signed: false, trailer: true },
};
const EMPTY_SHA256 = sha256Hex('');
// Longer than any chunk's head or trailer line a client sends.
const MAX_LINE = 4096;
// S3 takes a smaller chunk only as the last of the data.
const MIN_CHUNK_SIZE = 8192;

// CRC tables, reflected, as the checksums S3 takes are; CRC-64 as two 32-bit halves.
function crcTable(polyHigh, polyLow) {
  const high = new Uint32Array(256);
  const low = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let h = 0;
    let l = n;
    for (let bit = 0; bit < 8; bit += 1) {
      const odd = l & 1;
      l = ((l >>> 1) | ((h & 1) << 31)) >>> 0;
      h >>>= 1;
      if (odd) {
        l = (l ^ polyLow) >>> 0;
        h = (h ^ polyHigh) >>> 0;
      }
    }
    high[n] = h;
    low[n] = l;
  }
  return { high, low };
}
const CRC32 = crcTable(0, 0xedb88320).low;
const CRC32C = crcTable(0, 0x82f63b78).low;
const CRC64NVME = crcTable(0x9a6c9329, 0xac4bc9b5);

// Node has zlib.crc32 only from 20.15; Debian 12's is 18.
class Crc32Reflected {
  constructor(table) {
    this.table = table;
    this.crc = 0xffffffff;
  }
  update(data) {
    const { table } = this;
    let crc = this.crc;
    for (let i = 0; i < data.length; i += 1) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >>> 8);
    this.crc = crc >>> 0;
  }
  digest() {
    const out = Buffer.alloc(4);
    out.writeUInt32BE((this.crc ^ 0xffffffff) >>> 0);
    return out;
  }
}

class Crc64nvme {
  constructor() {
    this.high = 0xffffffff;
    this.low = 0xffffffff;
  }
  update(data) {
    let { high, low } = this;
    for (let i = 0; i < data.length; i += 1) {
      const at = (low ^ data[i]) & 0xff;
      low = ((low >>> 8) | (high << 24)) ^ CRC64NVME.low[at];
      high = (high >>> 8) ^ CRC64NVME.high[at];
    }
    this.high = high >>> 0;
    this.low = low >>> 0;
  }
  digest() {
    const out = Buffer.alloc(8);
    out.writeUInt32BE((this.high ^ 0xffffffff) >>> 0, 0);
    out.writeUInt32BE((this.low ^ 0xffffffff) >>> 0, 4);
    return out;
  }
}

// The checksums a trailer may name: the header, and what S3 calls it in its error.
const CHECKSUMS = {
  'x-amz-checksum-crc32': { name: 'CRC32', make: () => new Crc32Reflected(CRC32) },
  'x-amz-checksum-crc32c': { name: 'CRC32C', make: () => new Crc32Reflected(CRC32C) },
  'x-amz-checksum-crc64nvme': { name: 'CRC64NVME', make: () => new Crc64nvme() },
  'x-amz-checksum-sha1': { name: 'SHA1', make: () => crypto.createHash('sha1') },
  'x-amz-checksum-sha256': { name: 'SHA256', make: () => crypto.createHash('sha256') },
};

// What a request's body is to be decoded as, when it is aws-chunked: set once its head is
// authenticated, before anything of its body is read.
const streamedBodies = new WeakMap();

function notImplemented(header) {
  return new S3Error('NotImplemented', 'A header you provided implies functionality that is not implemented', { Header: header });
}

function missingContentLength() {
  return new S3Error('MissingContentLength', 'You must provide the Content-Length HTTP header.');
}

// S3 finds a chunk too small when the next one begins, and names that one; it answers 403, not
// the 400 of its other refusals of a body.
function invalidChunkSize(chunk, size) {
  return s3Error('InvalidChunkSizeError', `Only the last chunk is allowed to have a size less than ${MIN_CHUNK_SIZE} bytes`, 403, {
    Chunk: chunk,
    BadChunkSize: size,
  });
}

function malformedTrailer() {
  return s3Error(
    'MalformedTrailerError',
    'The request contained trailing data that was not well-formed or did not conform to our published schema.',
    400,
  );
}

// Checks the head of a request whose x-amz-content-sha256 names an aws-chunked body. `signing`
// is what its V4 signature gave (checkSignatureV4), if it has one.
function expectStreamedBody(req, signing) {
  const mode = STREAMING[req.headers['x-amz-content-sha256']];
  if (!mode) return;
  if (mode.signed && !signing) {
    throw new S3Error('InvalidRequest', 'A signed aws-chunked body needs a request signed with AWS Signature Version 4.');
  }
  const decodedLength = req.headers['x-amz-decoded-content-length'];
  if (!/^\d+$/.test(decodedLength || '')) throw missingContentLength();
  let checksumHeader;
  if (mode.trailer) {
    checksumHeader = String(req.headers['x-amz-trailer'] || '').trim().toLowerCase();
    if (!CHECKSUMS[checksumHeader]) throw notImplemented('x-amz-trailer');
  }
  streamedBodies.set(req, { ...mode, decodedLength: Number(decodedLength), checksumHeader, signing });
}

// Gives an aws-chunked body's data. What it refuses it keeps as `failure` and reads the rest of
// the body past, so that the request is answered with it; whoever writes the data out throws it.
class AwsChunkedDecoder extends Transform {
  constructor(body) {
    super();
    this.body = body;
    this.previous = body.signing && body.signing.seed;
    this.checksum = body.trailer ? CHECKSUMS[body.checksumHeader].make() : undefined;
    this.state = 'head';
    this.line = Buffer.alloc(0);
    this.decoded = 0;
    // How many chunks of data have begun, and the size of the last.
    this.chunks = 0;
    this.lastSize = undefined;
    this.failure = undefined;
  }

  _transform(chunk, encoding, callback) {
    if (!this.failure) {
      try {
        this.take(chunk);
      } catch (err) {
        if (!(err instanceof S3Error)) return callback(err);
        this.failure = err;
      }
    }
    return callback();
  }

  _flush(callback) {
    if (!this.failure && this.state !== 'done') this.failure = incompleteBody();
    callback();
  }

  take(chunk) {
    let at = 0;
    while (at < chunk.length) {
      if (this.state === 'done') throw incompleteBody();
      if (this.state === 'data') {
        const piece = chunk.subarray(at, at + this.remaining);
        at += piece.length;
        this.remaining -= piece.length;
        this.decoded += piece.length;
        if (this.decoded > this.body.decodedLength) throw incompleteBody();
        if (this.chunkHash) this.chunkHash.update(piece);
        if (this.checksum) this.checksum.update(piece);
        this.push(piece);
        if (this.remaining === 0) this.state = 'data end';
        continue;
      }
      const newline = chunk.indexOf(0x0a, at);
      const end = newline === -1 ? chunk.length : newline + 1;
      this.line = Buffer.concat([this.line, chunk.subarray(at, end)]);
      at = end;
      if (this.line.length > MAX_LINE) throw this.state === 'trailer' ? malformedTrailer() : incompleteBody();
      if (newline === -1) continue;
      const line = this.line.toString('latin1');
      this.line = Buffer.alloc(0);
      if (!line.endsWith('\r\n')) throw this.state === 'trailer' ? malformedTrailer() : incompleteBody();
      this.takeLine(line.slice(0, -2));
    }
  }

  takeLine(line) {
    switch (this.state) {
      case 'head': {
        const [size, ...extensions] = line.split(';');
        if (!/^[0-9a-f]{1,15}$/i.test(size)) throw incompleteBody();
        const signature = extensions.find(extension => extension.startsWith('chunk-signature='));
        this.signature = signature && signature.slice('chunk-signature='.length);
        this.remaining = parseInt(size, 16);
        if (this.remaining === 0) {
          this.checkChunk(EMPTY_SHA256);
          this.state = 'trailer';
          this.trailers = [];
        } else {
          if (this.lastSize < MIN_CHUNK_SIZE) throw invalidChunkSize(this.chunks + 1, this.lastSize);
          this.chunks += 1;
          this.lastSize = this.remaining;
          if (this.decoded + this.remaining > this.body.decodedLength) throw incompleteBody();
          this.chunkHash = this.body.signed ? crypto.createHash('sha256') : undefined;
          this.state = 'data';
        }
        return;
      }
      case 'data end':
        if (line !== '') throw incompleteBody();
        this.checkChunk(this.chunkHash && this.chunkHash.digest('hex'));
        this.state = 'head';
        return;
      case 'trailer': {
        if (line !== '') {
          const colon = line.indexOf(':');
          if (colon <= 0) throw malformedTrailer();
          this.trailers.push([line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()]);
          return;
        }
        this.checkTrailer();
        if (this.decoded !== this.body.decodedLength) throw incompleteBody();
        this.state = 'done';
        return;
      }
      default:
        throw incompleteBody();
    }
  }

  // The signature of a chunk whose data has the SHA-256 `hash` (hex), in the chain.
  checkChunk(hash) {
    if (!this.body.signed) return;
    const { signing } = this.body;
    this.previous = this.checkSignature(
      ['AWS4-HMAC-SHA256-PAYLOAD', signing.time, signing.scope, this.previous, EMPTY_SHA256, hash].join('\n'),
      this.signature,
    );
  }

  checkSignature(stringToSign, given) {
    const expected = hmac(this.body.signing.key, stringToSign).toString('hex');
    const matches =
      given !== undefined && given.length === expected.length && crypto.timingSafeEqual(Buffer.from(given), Buffer.from(expected));
    if (!matches) {
      throw signatureDoesNotMatch(this.body.signing.accessKeyId, undefined, stringToSign);
    }
    return expected;
  }

  checkTrailer() {
    if (!this.body.trailer) {
      if (this.trailers.length) throw malformedTrailer();
      return;
    }
    let signature;
    const headers = [];
    for (const [name, value] of this.trailers) {
      if (name === 'x-amz-trailer-signature' && this.body.signed && signature === undefined) signature = value;
      else if (name === this.body.checksumHeader && !headers.length) headers.push([name, value]);
      else throw malformedTrailer();
    }
    if (!headers.length) throw malformedTrailer();
    if (this.body.signed) {
      const { signing } = this.body;
      const canonical = headers.map(([name, value]) => `${name}:${value}\n`).join('');
      this.checkSignature(
        ['AWS4-HMAC-SHA256-TRAILER', signing.time, signing.scope, this.previous, sha256Hex(canonical)].join('\n'),
        signature,
      );
    }
    const { name } = CHECKSUMS[this.body.checksumHeader];
    if (headers[0][1] !== this.checksum.digest().toString('base64')) {
      throw new S3Error('BadDigest', `The ${name} you specified did not match the calculated checksum.`);
    }
  }
}

// s3rver's own check, in front of which a request with no authentication is refused, and after
// which a V4 signature is checked. Put in place before s3rver's routes take the middleware.
const authenticationModule = testsRequire.resolve('s3rver/lib/middleware/authentication');
const s3rverAuthentication = testsRequire(authenticationModule);
require.cache[authenticationModule].exports = () => {
  const s3rverCheck = s3rverAuthentication();
  return async function authentication(ctx, next) {
    // A browser's CORS preflight carries no authentication, on S3 too.
    if (ctx.state.website || ctx.method === 'OPTIONS') return s3rverCheck(ctx, next);
    if ('X-Amz-Algorithm' in ctx.query) {
      throw new S3Error('AccessDenied', 'Query string authentication version 4 is not accepted here.');
    }
    const authorization = ctx.get('authorization');
    if (!authorization && !('Signature' in ctx.query)) throw new S3Error('AccessDenied', 'Access Denied');
    const payload = ctx.get('x-amz-content-sha256');
    if (payload.startsWith('STREAMING-') && !STREAMING[payload]) throw notImplemented('x-amz-content-sha256');
    if (!/^AWS4-HMAC-SHA256 /i.test(authorization) || ctx.app.allowMismatchedSignatures) {
      return s3rverCheck(ctx, () => {
        expectStreamedBody(ctx.req);
        return next();
      });
    }
    return s3rverCheck(ctx, () => {
      expectStreamedBody(ctx.req, checkSignatureV4(ctx));
      return next();
    });
  };
};

const S3rver = testsRequire('s3rver');

const OBJECT_SUFFIX = '._S3rver_object';
const UPLOADS = '._S3rver_uploads';
// "<id>.writing" while an object is written there, renamed to "<id>.ready" once it is whole.
const INCOMING = '._S3rver_incoming';
// Moved in this order: an object is listed once its file is in place, by then with its metadata.
const OBJECT_FILES = ['metadata.json', 'object.md5', 'object'];

function incompleteBody() {
  return new S3Error('IncompleteBody', 'You did not provide the number of bytes specified by the Content-Length HTTP header.');
}

// Writes `content` (a buffer or a stream) to `file`. A request's body counts only when it came
// whole, and an aws-chunked one only when every chunk and its trailer check out; what is written
// is its data.
async function writeCounted(content, file) {
  const md5 = crypto.createHash('md5');
  let size = 0;
  let received = 0;
  const request = content instanceof http.IncomingMessage ? content : null;
  // The body's hash as its signature names it, if it does (not UNSIGNED-PAYLOAD).
  const named = request && /^[0-9a-f]{64}$/i.test(request.headers['x-amz-content-sha256'] || '')
    ? request.headers['x-amz-content-sha256'].toLowerCase()
    : undefined;
  const sha256 = named && crypto.createHash('sha256');
  const streamed = request && streamedBodies.get(request);
  const decoder = streamed && new AwsChunkedDecoder(streamed);
  try {
    await pipeline(
      Buffer.isBuffer(content) ? Readable.from([content]) : content,
      new Transform({
        transform(chunk, encoding, callback) {
          received += chunk.length;
          callback(null, chunk);
        },
      }),
      ...(decoder ? [decoder] : []),
      new Transform({
        transform(chunk, encoding, callback) {
          md5.update(chunk);
          if (sha256) sha256.update(chunk);
          size += chunk.length;
          callback(null, chunk);
        },
      }),
      fs.createWriteStream(file),
    );
  } catch (err) {
    throw request && !request.complete ? incompleteBody() : err;
  }
  if (request) {
    const expected = request.headers['content-length'];
    if (!request.complete || (expected !== undefined && received !== Number(expected))) throw incompleteBody();
    if (decoder && decoder.failure) throw decoder.failure;
    if (sha256 && sha256.digest('hex') !== named) {
      throw s3Error('XAmzContentSHA256Mismatch', "The provided 'x-amz-content-sha256' header does not match what was computed.", 400);
    }
  }
  return { size, md5: md5.digest('hex') };
}

// aws-chunked is how a body was sent, not what the object is: S3 keeps no such encoding.
function storedMetadata(metadata) {
  const stored = {
    ...pick(metadata, S3Object.ALLOWED_METADATA),
    ...pickBy(metadata, (value, key) => key.startsWith('x-amz-meta-')),
  };
  if (stored['content-encoding'] !== undefined) {
    const encodings = String(stored['content-encoding'])
      .split(',')
      .map(encoding => encoding.trim())
      .filter(encoding => encoding && encoding.toLowerCase() !== 'aws-chunked');
    if (encodings.length) stored['content-encoding'] = encodings.join(',');
    else delete stored['content-encoding'];
  }
  return stored;
}

// A rename whose target folder may have just been removed by a delete of the last object in it.
async function renameInto(from, to) {
  try {
    await fs.rename(from, to);
  } catch (err) {
    if (err.code !== 'ENOENT' || !(await fs.pathExists(from))) throw err;
    await fs.mkdirp(path.dirname(to));
    await fs.rename(from, to);
  }
}

// Moves a whole object's files from its "<id>.ready" folder into place; a file already moved (by
// a run stopped halfway through) is skipped.
async function moveIntoPlace(store, bucket, ready) {
  const key = await fs.readFile(path.join(ready, 'key'), 'utf8');
  await fs.mkdirp(path.dirname(store.getResourcePath(bucket, key, 'object')));
  for (const name of OBJECT_FILES) {
    const from = path.join(ready, name);
    if (await fs.pathExists(from)) await renameInto(from, store.getResourcePath(bucket, key, name));
  }
  await fs.remove(ready);
}

// One move at a time per object, so two writes of one key never mix their files.
const moving = new Map();
function moveInTurn(store, bucket, key, ready) {
  const id = `${bucket}/${key}`;
  const turn = (moving.get(id) || Promise.resolve()).catch(() => {}).then(() => moveIntoPlace(store, bucket, ready));
  moving.set(id, turn);
  return turn.finally(() => {
    if (moving.get(id) === turn) moving.delete(id);
  });
}

// Writes an object through `write(file)`, which fills the file and gives {size, md5}, and puts it
// in place with its metadata once it is whole.
FilesystemStore.prototype.putWhole = async function putWhole(bucket, key, metadata, write) {
  const aside = path.join(this.getBucketPath(bucket), INCOMING, crypto.randomBytes(12).toString('hex'));
  const writing = `${aside}.writing`;
  const ready = `${aside}.ready`;
  await fs.mkdirp(writing);
  let result;
  try {
    result = await write(path.join(writing, 'object'));
    await Promise.all([
      fs.writeFile(path.join(writing, 'object.md5'), result.md5),
      fs.writeFile(path.join(writing, 'metadata.json'), JSON.stringify(storedMetadata(metadata), null, 2)),
      fs.writeFile(path.join(writing, 'key'), key),
    ]);
    await fs.rename(writing, ready);
  } catch (err) {
    await fs.remove(writing);
    throw err;
  }
  await moveInTurn(this, bucket, key, ready);
  return result;
};

const HOLD_FILE = process.env.S3_SERVER_HOLD_FILE;
async function holdWhile(stage, message) {
  if (!HOLD_FILE) return;
  let said = false;
  for (;;) {
    let asked;
    try {
      asked = (await fs.readFile(HOLD_FILE, 'utf8')).trim();
    } catch (err) {
      if (err.code === 'ENOENT') return;
      throw err;
    }
    if (asked !== stage) return;
    if (!said) console.log(message);
    said = true;
    await new Promise(resolve => setTimeout(resolve, 20));
  }
}

FilesystemStore.prototype.putObject = async function putObject(object) {
  await holdWhile('body', `Holding a PUT before its body: ${object.key}`);
  const result = await this.putWhole(object.bucket, object.key, object.metadata, file => writeCounted(object.content, file));
  await holdWhile('answer', `Holding a PUT before its answer: ${object.key}`);
  return result;
};

function noSuchUpload(uploadId) {
  return new S3Error('NoSuchUpload', 'The specified upload does not exist.', { UploadId: uploadId });
}

FilesystemStore.prototype.putPart = async function putPart(bucket, uploadId, partNumber, content) {
  const uploadDir = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId);
  // An upload that was completed or ended takes no more parts.
  if (!(await fs.pathExists(path.join(uploadDir, 'key')))) throw noSuchUpload(uploadId);
  const partPath = path.join(uploadDir, partNumber.toString());
  const aside = `${partPath}.${crypto.randomBytes(6).toString('hex')}.writing`;
  try {
    const result = await writeCounted(content, aside);
    await fs.writeFile(`${partPath}.md5`, result.md5);
    await fs.rename(aside, partPath);
    return result;
  } catch (err) {
    await fs.remove(aside);
    throw err;
  }
};

const MIN_PART_SIZE = 5 * 1024 * 1024;

FilesystemStore.prototype.putObjectMultipart = async function putObjectMultipart(bucket, uploadId, parts) {
  const uploadDir = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId);
  if (!(await fs.pathExists(path.join(uploadDir, 'key')))) throw noSuchUpload(uploadId);
  const [key, metadata] = await Promise.all([
    fs.readFile(path.join(uploadDir, 'key'), 'utf8'),
    fs.readFile(path.join(uploadDir, 'metadata')).then(JSON.parse),
  ]);
  const sorted = sortBy(parts, part => part.number);
  const files = sorted.map(part => path.join(uploadDir, part.number.toString()));
  for (const [i, file] of files.entries()) {
    if (!(await fs.pathExists(file))) {
      throw new S3Error('InvalidPart', 'One or more of the specified parts could not be found.');
    }
    // Only the last part may be smaller, on S3 and R2 alike.
    if (i === files.length - 1) continue;
    const { size } = await fs.stat(file);
    if (size < MIN_PART_SIZE) {
      throw new S3Error('EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed object size.', {
        ProposedSize: size,
        MinSizeAllowed: MIN_PART_SIZE,
        PartNumber: sorted[i].number,
        ETag: (await fs.readFile(`${file}.md5`, 'utf8')).trim(),
      });
    }
  }
  async function* joined() {
    for (const file of files) yield* fs.createReadStream(file);
  }
  const result = await this.putWhole(bucket, key, metadata, file => writeCounted(Readable.from(joined()), file));
  await fs.remove(uploadDir);
  return result;
};

FilesystemStore.prototype.copyObject = async function copyObject(srcBucket, srcKey, destBucket, destKey, replacementMetadata) {
  const metadata = replacementMetadata || (await this.getMetadata(srcBucket, srcKey));
  const source = this.getResourcePath(srcBucket, srcKey, 'object');
  await this.putWhole(destBucket, destKey, metadata, file => writeCounted(fs.createReadStream(source), file));
  return this.getMetadata(destBucket, destKey);
};

// S3 orders keys by their UTF-8 bytes.
function compareKeys(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

// A folder's entries; none when a delete of its last object removed it meanwhile.
function entriesOf(folder) {
  try {
    return fs.readdirSync(folder, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return [];
    throw err;
  }
}

function holdsAnObject(folder) {
  for (const entry of entriesOf(folder)) {
    if (entry.isDirectory() ? holdsAnObject(path.join(folder, entry.name)) : entry.name.endsWith(OBJECT_SUFFIX)) return true;
  }
  return false;
}

FilesystemStore.prototype.listObjects = async function listObjects(bucket, options) {
  const { delimiter = '', startAfter = '', prefix = '', maxKeys = Infinity } = options;
  const bucketPath = this.getBucketPath(bucket);

  // The keys and common prefixes below `folder` (whose keys begin with `keyPrefix`) in key order:
  // a key's file "<name>._S3rver_object" sorts as "<name>", a folder as "<name>/", which every
  // key inside it begins with.
  function* walk(folder, keyPrefix) {
    const items = [];
    for (const entry of entriesOf(folder)) {
      if (entry.isDirectory()) {
        if (folder === bucketPath && (entry.name === UPLOADS || entry.name === INCOMING)) continue;
        items.push({ name: `${keyPrefix}${entry.name}/`, folder: path.join(folder, entry.name) });
      } else if (entry.name.endsWith(OBJECT_SUFFIX)) {
        items.push({ name: keyPrefix + entry.name.slice(0, -OBJECT_SUFFIX.length) });
      }
    }
    items.sort((a, b) => compareKeys(a.name, b.name));
    for (const { name, folder: below } of items) {
      if (!below) {
        if (name.startsWith(prefix)) yield name;
        continue;
      }
      if (!name.startsWith(prefix) && !prefix.startsWith(name)) continue;
      // Every key below sorts at or before startAfter.
      if (compareKeys(name, startAfter) <= 0 && !startAfter.startsWith(name)) continue;
      const at = delimiter && name.startsWith(prefix) ? name.indexOf(delimiter, prefix.length) : -1;
      if (at === -1) yield* walk(below, name);
      // Every key below shares one common prefix: only whether there is one matters.
      else if (holdsAnObject(below)) yield { commonPrefix: name.slice(0, at + delimiter.length) };
    }
  }

  const keys = [];
  const commonPrefixes = [];
  let isTruncated = false;
  let last;
  for (const item of walk(bucketPath, '')) {
    let name = item;
    let isPrefix = typeof item !== 'string';
    if (isPrefix) {
      name = item.commonPrefix;
    } else if (delimiter) {
      const at = item.indexOf(delimiter, prefix.length);
      if (at !== -1) {
        name = item.slice(0, at + delimiter.length);
        isPrefix = true;
      }
    }
    if (name === last || compareKeys(name, startAfter) <= 0) continue;
    if (keys.length + commonPrefixes.length >= maxKeys) {
      isTruncated = true;
      break;
    }
    (isPrefix ? commonPrefixes : keys).push(name);
    last = name;
  }

  const metadata = await Promise.all(
    keys.map(key =>
      this.getMetadata(bucket, key).catch(err => {
        if (err.code === 'ENOENT') return undefined;
        throw err;
      }),
    ),
  );
  return {
    objects: keys.flatMap((key, i) => (metadata[i] ? [new S3Object(bucket, key, null, metadata[i])] : [])),
    commonPrefixes,
    isTruncated,
    // The last key or common prefix given: the next page starts after it.
    nextMarker: isTruncated ? last : undefined,
  };
};

// Finishes what a stop left ready and removes what it left half-written.
async function finishInterruptedWrites(store) {
  for (const bucket of await fs.readdir(store.rootDirectory)) {
    const incoming = path.join(store.getBucketPath(bucket), INCOMING);
    if (await fs.pathExists(incoming)) {
      for (const name of await fs.readdir(incoming)) {
        if (name.endsWith('.ready')) await moveIntoPlace(store, bucket, path.join(incoming, name));
        else await fs.remove(path.join(incoming, name));
      }
    }
    const uploads = store.getResourcePath(bucket, undefined, 'uploads');
    if (await fs.pathExists(uploads)) {
      for (const upload of await fs.readdir(uploads, { withFileTypes: true })) {
        if (!upload.isDirectory()) continue;
        for (const name of await fs.readdir(path.join(uploads, upload.name))) {
          if (name.endsWith('.writing')) await fs.remove(path.join(uploads, upload.name, name));
        }
      }
    }
  }
}

// R2 ends a multipart upload left unfinished 7 days after it began, and so its parts stop
// taking room; a younger one stays, for its client to go on with.
const UPLOAD_LIFETIME_MS = 7 * 24 * 60 * 60 * 1000;

// An upload began when its "key" file was written (nothing writes it again); one without it, when
// its folder was made.
async function uploadBegan(folder) {
  for (const file of [path.join(folder, 'key'), folder]) {
    try {
      return (await fs.stat(file)).mtime;
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
  }
  return undefined;
}

async function endOldUploads(store) {
  for (const bucket of await fs.readdir(store.rootDirectory)) {
    const uploads = store.getResourcePath(bucket, undefined, 'uploads');
    if (!(await fs.pathExists(uploads))) continue;
    for (const upload of await fs.readdir(uploads, { withFileTypes: true })) {
      if (!upload.isDirectory()) continue;
      const folder = path.join(uploads, upload.name);
      const began = await uploadBegan(folder);
      if (!began || Date.now() - began.getTime() <= UPLOAD_LIFETIME_MS) continue;
      let key = '';
      try {
        key = await fs.readFile(path.join(folder, 'key'), 'utf8');
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;
      }
      await fs.remove(folder);
      // Said even when --silent: the parts it removes may be a person's large upload.
      console.log(
        'Ended a multipart upload begun %s and never finished: %s (upload %s)',
        began.toISOString(),
        key,
        upload.name,
      );
    }
  }
}

const run = S3rver.prototype.run;
S3rver.prototype.run = async function runAfterRecovery(...args) {
  await finishInterruptedWrites(this.store);
  await endOldUploads(this.store);
  return run.apply(this, args);
};

function encodeToken(bucket, after) {
  return Buffer.from(`${bucket}/${after}`, 'utf8').toString('base64');
}

function decodeToken(bucket, token) {
  const text = Buffer.from(token, 'base64').toString('utf8');
  if (!text.startsWith(`${bucket}/`) || text.length === bucket.length + 1) {
    throw new S3Error('InvalidArgument', 'The continuation token provided is incorrect', { ArgumentName: 'continuation-token' });
  }
  return text.slice(bucket.length + 1);
}

// GET Bucket (ListObjects and ListObjectsV2), its next page named by the last key or common prefix
// of this one.
bucketController.getBucket = async function getBucket(ctx) {
  const { query } = ctx;
  const bucket = ctx.params.bucket;
  // One line per page asked for, even when --silent, for whoever counts the storage's requests.
  if (process.env.S3_SERVER_LOG_LISTINGS) console.log('Listing bucket "%s"', bucket);
  let maxKeys = 1000;
  if (query['max-keys'] !== undefined) {
    const value = Number(query['max-keys']);
    if (!/^\d+$/.test(query['max-keys']) || value > 2147483647) {
      throw new S3Error('InvalidArgument', 'Argument maxKeys must be an integer between 0 and 2147483647', {
        ArgumentName: 'maxKeys',
        ArgumentValue: query['max-keys'],
      });
    }
    maxKeys = Math.min(1000, value);
  }
  const v2 = query['list-type'] === '2';
  let startAfter;
  if (v2) {
    if ('marker' in query) {
      throw new S3Error('InvalidArgument', 'Marker unsupported with REST.GET.BUCKET in list-type=2', { ArgumentName: 'marker' });
    }
    startAfter = query['continuation-token'] ? decodeToken(bucket, query['continuation-token']) : query['start-after'];
  } else {
    if ('continuation-token' in query || 'start-after' in query) {
      throw new S3Error('InvalidArgument', 'continuation-token and start-after are only supported with list-type=2', {
        ArgumentName: 'continuation-token' in query ? 'continuation-token' : 'start-after',
      });
    }
    startAfter = query.marker;
  }
  const options = {
    delimiter: query.delimiter || undefined,
    prefix: query.prefix || undefined,
    startAfter: startAfter || undefined,
    maxKeys,
  };
  if (!options.delimiter) await holdWhile('listing', `Holding a listing of the whole bucket: ${bucket}`);
  const result =
    maxKeys === 0 ? { objects: [], commonPrefixes: [], isTruncated: false } : await ctx.store.listObjects(bucket, options);
  const fetchOwner = v2 ? query['fetch-owner'] === 'true' : true;
  ctx.body = {
    ListBucketResult: {
      '@': { xmlns: 'http://doc.s3.amazonaws.com/2006-03-01/' },
      Name: bucket,
      Prefix: options.prefix || '',
      ...(v2
        ? {
            StartAfter: query['continuation-token'] ? undefined : query['start-after'],
            ContinuationToken: query['continuation-token'] || undefined,
            NextContinuationToken: result.isTruncated ? encodeToken(bucket, result.nextMarker) : undefined,
            KeyCount: result.objects.length + result.commonPrefixes.length,
          }
        : {
            Marker: options.startAfter || '',
            NextMarker: options.delimiter && result.isTruncated ? result.nextMarker : undefined,
          }),
      MaxKeys: query['max-keys'] || 1000,
      Delimiter: options.delimiter,
      IsTruncated: result.isTruncated,
      Contents: result.objects.map(object => ({
        Key: object.key,
        LastModified: object.lastModifiedDate.toISOString(),
        ETag: object.metadata.etag,
        Size: object.size,
        Owner: fetchOwner ? { ID: DUMMY_ACCOUNT.id, DisplayName: DUMMY_ACCOUNT.displayName } : undefined,
        StorageClass: 'STANDARD',
      })),
      CommonPrefixes: result.commonPrefixes.map(commonPrefix => ({ Prefix: commonPrefix })),
    },
  };
};

// The graceful close. A request counts as held until its handler has finished and its answer
// has gone (or its client has).
const servers = [];
let closing = false;
let held = 0;

function exitWhenDone() {
  if (!closing) return;
  for (const server of servers) server.closeIdleConnections();
  if (held === 0) process.exit(0);
}

const callback = S3rver.prototype.callback;
S3rver.prototype.callback = function callbackCountingRequests() {
  const handle = callback.call(this);
  return (req, res) => {
    if (closing) {
      const body = new S3Error('ServiceUnavailable', 'The server is shutting down.').toXML();
      res.writeHead(503, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body), Connection: 'close' });
      res.end(body);
      return;
    }
    held += 1;
    const answered = new Promise(resolve => res.once('close', resolve));
    Promise.allSettled([handle(req, res), answered]).then(() => {
      held -= 1;
      exitWhenDone();
    });
  };
};

const listen = S3rver.prototype.listen;
S3rver.prototype.listen = function listenKeepingServer(...args) {
  const result = listen.apply(this, args);
  Promise.resolve(result).then(server => servers.push(server || this.httpServer));
  return result;
};

process.on('SIGTERM', () => {
  if (closing) return;
  closing = true;
  // Said even when --silent, and only once no new connection is taken: whoever stops it waits
  // for this.
  for (const server of servers) server.close();
  console.log('S3rver closing: requests held: %d', held);
  exitWhenDone();
});

testsRequire('s3rver/bin/s3rver.js');
