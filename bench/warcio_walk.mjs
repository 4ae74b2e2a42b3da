// warcio (the npm registry's WARC reader) walking every record of a WARC
// archive, each response's payload decoded as warcio decodes it (chunked
// framing and Content-Encoding undone) and every other block read whole;
// prints the records and payload bytes seen:
//
//   node warcio_walk.mjs WARCIO_PREFIX ARCHIVE
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [prefix, archive] = process.argv.slice(2);
const { WARCParser } = await import(
  pathToFileURL(path.join(prefix, "node_modules/warcio/dist/index.js")).href);

let records = 0;
let bytes = 0;
for await (const record of WARCParser.iterRecords(fs.createReadStream(archive))) {
  records++;
  for await (const chunk of record) bytes += chunk.length;
}
console.log(`${records} records, ${bytes} payload bytes`);
