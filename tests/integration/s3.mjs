// An S3-compatible service on loopback (s3rver) behind a proxy that checks
// the AWS Signature Version 4 of every request against the known secret:
// s3rver itself does not verify version 4 signatures.
import crypto from 'node:crypto';
import http from 'node:http';

import S3rver from 's3rver';

export const accessKey = 'S3RVER'; // the account s3rver knows
export const secretKey = 'S3RVER';
const emptyHash = crypto.createHash('sha256').update('').digest('hex');

const hmac = (key, text) => crypto.createHmac('sha256', key).update(text).digest();
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

// Why the request's signature is wrong, or null when it is right.
export function checkSignature(req) {
  const auth = req.headers.authorization ?? '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return `unexpected Authorization ${auth}`;
  const [, key, date, region, signedList, signature] = m;
  if (key !== accessKey) return `access key ${key}`;
  const signed = signedList.split(';');
  for (const need of ['host', 'x-amz-date', 'x-amz-content-sha256']) if (!signed.includes(need)) return `${need} not signed`;
  const payload = req.headers['x-amz-content-sha256'];
  if (req.method === 'PUT' ? payload !== 'UNSIGNED-PAYLOAD' && !/^[0-9a-f]{64}$/.test(payload) : payload !== emptyHash) {
    return `payload hash ${payload} for ${req.method}`;
  }
  const u = new URL(req.url, 'http://x');
  const query = [...u.searchParams].map(([k, v]) => [encodeURIComponent(k), encodeURIComponent(v)]).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : 1));
  const canonical = [
    req.method,
    u.pathname,
    query.map(([k, v]) => `${k}=${v}`).join('&'),
    signed.map((h) => `${h}:${String(req.headers[h] ?? '').trim().replace(/\s+/g, ' ')}\n`).join(''),
    signedList,
    payload,
  ].join('\n');
  const amzDate = req.headers['x-amz-date'];
  if (!amzDate?.startsWith(date)) return `x-amz-date ${amzDate}`;
  const scope = `${date}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let k = hmac(`AWS4${secretKey}`, date);
  k = hmac(k, region);
  k = hmac(k, 's3');
  k = hmac(k, 'aws4_request');
  const want = hmac(k, toSign).toString('hex');
  return want === signature ? null : `signature mismatch for ${req.method} ${req.url}\n${canonical}`;
}

// Starts s3rver with the named buckets and the checking proxy in front.
// `requests` lists what came through: method, url, region and the problem
// with the signature (null when none).
export async function startS3(directory, buckets = ['pelmar']) {
  const s3 = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory, configureBuckets: buckets.map((name) => ({ name })) });
  const { port: s3Port } = await s3.run();
  const requests = [];
  const proxy = http.createServer((req, res) => {
    const region = /Credential=[^/]+\/\d{8}\/([^/]+)\//.exec(req.headers.authorization ?? '')?.[1];
    const entry = { method: req.method, url: req.url, region, problem: checkSignature(req), bytes: 0 };
    requests.push(entry);
    const up = http.request({ host: '127.0.0.1', port: s3Port, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.on('data', (c) => (entry.bytes += c.length));
    req.pipe(up);
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  return {
    endpoint: `http://127.0.0.1:${proxy.address().port}`,
    host: `127.0.0.1:${proxy.address().port}`,
    requests,
    async close() {
      proxy.closeAllConnections?.();
      await new Promise((r) => proxy.close(r));
      await s3.close();
    },
  };
}
