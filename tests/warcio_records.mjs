// Lists every record of each WARC archive named as warcio (the npm
// registry's reader, not this project's) reads it, a line a record:
//
//   node warcio_records.mjs WARCIO_PREFIX ARCHIVE...
//   TYPE<TAB>URI<TAB>PAYLOAD_LENGTH
//
// WARCIO_PREFIX is where `npm install --prefix` put warcio. URI is the
// record's WARC-Target-URI without angle brackets; PAYLOAD_LENGTH is for a
// response the bytes warcio's content reader gives (chunked framing and
// Content-Encoding undone), for any other record the bytes of its block.
// warcio does not decode brotli: a br body is undone here, with Node's zlib.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import zlib from "node:zlib";

const [prefix, ...archives] = process.argv.slice(2);
const { WARCParser } = await import(
  pathToFileURL(path.join(prefix, "node_modules/warcio/dist/index.js")).href);

async function bytes(iterable) {
  let count = 0;
  for await (const chunk of iterable) count += chunk.length;
  return count;
}

async function concatenated(iterable) {
  const chunks = [];
  for await (const chunk of iterable) chunks.push(chunk);
  return Buffer.concat(chunks);
}

function dechunked(raw) {
  const parts = [];
  let at = 0;
  for (;;) {
    const end = raw.indexOf("\r\n", at);
    const size = parseInt(raw.subarray(at, end).toString("latin1").split(";")[0], 16);
    if (!size) return Buffer.concat(parts);
    parts.push(raw.subarray(end + 2, end + 2 + size));
    at = end + 2 + size + 2;
  }
}

// The length of a response's payload as warcio decodes it.
async function payloadLength(record) {
  const encoding = (record.httpHeaders?.headers.get("Content-Encoding") || "").toLowerCase();
  if (encoding !== "br") return bytes(record);
  let raw = await concatenated(record.reader);
  if (record.httpHeaders.headers.get("Transfer-Encoding") === "chunked") raw = dechunked(raw);
  return zlib.brotliDecompressSync(raw).length;
}

const out = [];
function emit(line) {
  out.push(line);
  if (out.length >= 4096) process.stdout.write(out.splice(0).join(""));
}

for (const archive of archives) {
  // Blocks whole with the HTTP headers left in (parseHttp off), and
  // responses' payloads decoded (parseHttp on), the two read side by side.
  const blocks = WARCParser.iterRecords(fs.createReadStream(archive), { parseHttp: false });
  const parsed = WARCParser.iterRecords(fs.createReadStream(archive));
  for (;;) {
    const [block, record] = await Promise.all([blocks.next(), parsed.next()]);
    if (block.done || record.done) break;
    const type = block.value.warcType;
    const uri = (block.value.warcTargetURI || "").replace(/^<(.*)>$/, "$1");
    const length =
      type === "response" ? await payloadLength(record.value) : await bytes(block.value);
    emit(`${type}\t${uri}\t${length}\n`);
  }
}
process.stdout.write(out.join(""));
