"""sift-batch --warc on archives written by wget (Debian's), crawling a
server that the test starts on 127.0.0.1: Python's http.server over a small
tree of pages, and a handler that answers in chunks cut inside href=" (with
extensions, a trailer), with gzip, x-gzip, deflate and brotli bodies, and a
304 with href=" in a header. The batch program's output is
compared with a model: a small reader of its own here, which hands each
payload to the real linksift or assetsift through a pipe and labels the
lines it prints with the record's URI.

    python3 sift_warc_test.py SIFT_BATCH LINKSIFT ASSETSIFT
    python3 sift_warc_test.py --crawl ARCHIVE

The second form writes the crawl alone, less the answers that warcio reads
otherwise (see made_responses), for CI's warcio stage.
"""

import functools
import gzip
import http.server
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

try:
    import brotli  # Debian's python3-brotli
except ImportError:
    brotli = None

SIFT_BATCH = LINKSIFT = ASSETSIFT = None

# sift-batch holds this much of a record's values until the record was read
# whole; its index's stage for an archive that broke (the error field: the
# lines it told).
HOLD = 512 * 1024
BROKEN = 6

# The tree http.server serves: links between pages, a directory listing,
# a redirect, a missing page, and bytes a scan must copy unchanged (NUL, CR,
# bytes above 0x7F, an empty value, a value open at the end of its page).
# No value holds a line feed: the model labels linksift's lines.
BIG = b"".join(b'<p data-href="v%d"><x src="i%d">\r\n' % (n, n) for n in range(40000))
PAGES = {
    "index.html": b'<html><a href="sub/">s</a> <a href="sub">no slash</a> '
                  b'<a href="odd.html">o</a> <a href="missing.html">m</a> '
                  b'<a href="big.html">b</a> <a href="empty.html">e</a> '
                  b'<a href="notes.txt">t</a> <img src="pic.png"> '
                  b'<a href="caf\xc3\xa9 menu.html">c</a> <a href="/made/">made</a>\n',
    "odd.html": b'<a href="\x00nul\rcr\x80\xff"> <a href=""> HREF="no" hhref="no" '
                b'hhhref="yes" data-href="z" <a href="x href="y"> <img src="s\x01">\r\n'
                b'<a href="open',
    "big.html": BIG,
    "empty.html": b"",
    "notes.txt": b'text with href="from-text" and src="from-text"',
    "pic.png": b'\x89PNG\r\n\x1a\n\x00src="in-image"\xff',
    "caf\u00e9 menu.html": b'<a href="index.html">\xe9t\xe9</a>',
    "sub/one.html": b'<a href="../index.html">up</a><img src="../pic.png">',
    "sub/two.html": b'<a href="one.html">one</a>',
}

def chunked(parts, extension=b""):
    """PARTS as the chunks of a chunked body, each size line with EXTENSION."""
    return b"".join(b"%x%s\r\n%s\r\n" % (len(part), extension, part)
                    for part in parts) + b"0\r\n\r\n"


def cut_at(body, *cuts):
    """BODY in pieces, cut at each offset of CUTS."""
    edges = [0, *cuts, len(body)]
    return [body[start:stop] for start, stop in zip(edges, edges[1:])]


# The page that every answer under /made/ encodes in its own way, and where
# its chunks are cut: inside each href=" and src=", inside a value and at
# its quote.
PAGE = b'<a href="/made/one"> <a href="two"><img src="three">' * 3
CUTS = [PAGE.index(b'href="') + 2, PAGE.index(b'href="') + 5, PAGE.index(b"/one") + 2,
        PAGE.index(b"two") + 3, PAGE.index(b'src="') + 4, len(PAGE) - 3]


def made_responses(for_warcio=False):
    """The handler's answers by path: (headers, body as sent). FOR_WARCIO
    leaves out what warcio reads otherwise: a chunked body's trailer, which
    it counts as payload, and header values in capitals."""
    chunks = chunked(cut_at(PAGE, *CUTS))
    packed = gzip.compress(PAGE, mtime=0)
    made = {
        "/made/chunked.html": ([("Transfer-Encoding", "chunked")], chunks),
        "/made/chunk-extension.html": ([("Transfer-Encoding", "chunked")],
                                       chunked(cut_at(PAGE, *CUTS), b";name=value")),
        # wget keeps the trailer's first line alone, and leaves the rest
        # on the connection: this one is closed after it.
        "/made/trailer.html": ([("Transfer-Encoding", "chunked"), ("Trailer", "X-Sum"),
                                ("Connection", "close")], chunks[:-2] + b"X-Sum: 1\r\n\r\n"),
        "/made/one-byte-chunks.html": ([("Transfer-Encoding", "chunked")],
                                       chunked([PAGE[n:n + 1] for n in range(len(PAGE))])),
        "/made/gzip.html": ([("Content-Encoding", "gzip")], packed),
        "/made/x-gzip.html": ([("Content-Encoding", "x-gzip")], packed),
        "/made/deflate.html": ([("Content-Encoding", "deflate")], zlib.compress(PAGE)),
        "/made/raw-deflate.html": ([("Content-Encoding", "deflate")], zlib.compress(PAGE)[2:-4]),
        "/made/chunked-gzip.html": ([("Content-Encoding", "gzip"),
                                     ("Transfer-Encoding", "chunked")],
                                    chunked(cut_at(packed, 1, 10, len(packed) // 2))),
        "/made/capitals.html": ([("CONTENT-ENCODING", "GZIP"), ("TRANSFER-ENCODING", "Chunked")],
                                chunked(cut_at(packed, len(packed) // 3))),
    }
    if brotli:
        made["/made/br.html"] = ([("Content-Encoding", "br")], brotli.compress(PAGE))
    # No value comes from a header; a 304 has no body (wget reads on to
    # the end of the connection: it is closed).
    made["/made/not-modified.html"] = ([("X-Note", 'href="from-a-header" src="from-a-header"'),
                                        ("Connection", "close")], b"")
    if for_warcio:
        del made["/made/trailer.html"], made["/made/capitals.html"]
    made["/made/"] = ([], b"".join(b'<a href="%s">' % path.encode() for path in made))
    return {path: ([("Content-Type", "text/html")] + headers, body)
            for path, (headers, body) in made.items()}


class Handler(http.server.SimpleHTTPRequestHandler):
    """The tree's files, and under /made/ the answers made above."""
    protocol_version = "HTTP/1.1"
    made = {}

    def do_GET(self):
        if self.path not in self.made:
            return super().do_GET()
        headers, body = self.made[self.path]
        not_modified = self.path.endswith("/not-modified.html")
        self.send_response(304 if not_modified else 200)
        for name, value in headers:
            self.send_header(name, value)
        if not not_modified and not any(name.lower() == "transfer-encoding" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def crawl(archive, for_warcio=False):
    """Writes ARCHIVE (a name ending in .warc.gz): wget's crawl of the pages
    above, from a server on 127.0.0.1 that lives as long as the crawl."""
    with tempfile.TemporaryDirectory(prefix="sift-warc-crawl.") as scratch:
        root = os.path.join(scratch, "pages")
        for name, content in PAGES.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(content)
        Handler.made = made_responses(for_warcio)
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=root))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            # wget's status is 8 where a page was missing, as one is here.
            run = subprocess.run(
                ["wget", "-q", "--compression=gzip", "-r", "-l", "inf", "--delete-after",
                 "-P", os.path.join(scratch, "fetched"),
                 "--warc-file=" + archive[:-len(".warc.gz")],
                 "http://127.0.0.1:%d/" % server.server_address[1]],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            if run.returncode not in (0, 8) or not os.path.exists(archive):
                raise AssertionError("wget failed (%d): %s" % (run.returncode, run.stderr.decode()))
        finally:
            server.shutdown()
            server.server_close()


# The model: an archive read whole into memory, by zlib and by hand.

def members(data):
    """DATA's gzip members as (offset in DATA, offset of its end, inflated
    bytes), or DATA itself as one piece when it is not gzip."""
    if data[:2] != b"\x1f\x8b":
        return [(0, len(data), data)]
    pieces, offset = [], 0
    while offset < len(data):
        inflater = zlib.decompressobj(31)
        inflated = inflater.decompress(data[offset:]) + inflater.flush()
        if not inflater.eof:
            raise ValueError("member at byte %d: cut" % offset)
        end = len(data) - len(inflater.unused_data)
        pieces.append((offset, end, inflated))
        offset = end
    return pieces


def records(stream):
    """The records of uncompressed archive bytes, in order, each a dict of
    its header fields (names in lower case), with its block as 'block'."""
    found, at = [], 0
    while at < len(stream):
        end = stream.index(b"\r\n\r\n", at)
        lines = stream[at:end].split(b"\r\n")
        if not re.fullmatch(rb"WARC/1\.[01]", lines[0]):
            raise ValueError("byte %d: no record" % at)
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower().decode()] = value.strip().decode("latin-1")
        start = end + 4
        fields["block"] = stream[start:start + int(fields["content-length"])]
        if len(fields["block"]) < int(fields["content-length"]):
            raise ValueError("byte %d: block cut" % at)
        found.append(fields)
        at = start + len(fields["block"])
        if stream[at:at + 4] != b"\r\n\r\n":
            raise ValueError("byte %d: no end of record" % at)
        at += 4
    return found


def dechunked(body):
    """BODY without its chunked framing; extensions and trailers dropped."""
    out, at = b"", 0
    while True:
        line_end = body.index(b"\r\n", at)
        size = int(body[at:line_end].split(b";")[0], 16)
        if size == 0:
            return out
        out += body[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2


def decoded(body, encoding):
    """BODY with its Content-Encoding undone."""
    if encoding in ("gzip", "x-gzip"):
        return zlib.decompress(body, 31)
    if encoding == "deflate":
        try:
            return zlib.decompress(body)
        except zlib.error:
            return zlib.decompress(body, -15)
    if encoding == "br":
        return brotli.decompress(body)
    assert encoding in ("", "identity"), encoding
    return body


def payload(record):
    """What the scan of RECORD sees: for an HTTP response, its body with the
    transfer and content encodings undone; else the block."""
    kind = record["content-type"].split(";")[0].strip().lower() if "content-type" in record else ""
    if record["warc-type"] != "response" or kind != "application/http":
        return record["block"]
    head, _, body = record["block"].partition(b"\r\n\r\n")
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode("latin-1").lower()
    if headers.get("transfer-encoding") == "chunked":
        body = dechunked(body)
    return decoded(body, headers.get("content-encoding", ""))


def uri(record):
    """The record's target URI without wget's angle brackets."""
    target = record.get("warc-target-uri", "")
    return target[1:-1] if target.startswith("<") and target.endswith(">") else target


def scanned(record):
    return record["warc-type"] in ("response", "resource")


@functools.lru_cache(maxsize=None)
def printed(program, content):
    """What PROGRAM prints for CONTENT, given through a pipe."""
    return subprocess.run([program], input=content, capture_output=True, check=True,
                          timeout=60).stdout


def model_output(program, archive_records, form):
    """What sift-batch PROGRAM --warc prints for these records: FORM is
    '' (the values alone: what PROGRAM prints for each payload, one after
    another, an open last value left open as for a file), '-H' (URI:VALUE)
    or '-Z' (URI NUL VALUE), each labelled value a line, an open last one
    included."""
    out = []
    for record in filter(scanned, archive_records):
        values = printed(program, payload(record))
        if not form:
            out.append(values)
            continue
        label = uri(record).encode("latin-1") + {"-H": b":", "-Z": b"\0"}[form]
        lines = values.split(b"\n")
        if lines[-1] == b"":
            lines.pop()
        out.extend(label + value + b"\n" for value in lines)
    return b"".join(out)


def model_listing(archive_records):
    """What sift-batch --warc --records prints: TYPE, URI and payload length."""
    return b"".join(b"%s\t%s\t%d\n" % (record["warc-type"].encode(), uri(record).encode("latin-1"),
                                        len(payload(record)))
                    for record in archive_records)


def run_batch(archives, *options, program=None):
    """sift-batch PROGRAM --warc OPTIONS over ARCHIVES: its status, standard
    output, standard error and index records (length, error, stage)."""
    with tempfile.TemporaryFile() as index:
        run = subprocess.run(
            [SIFT_BATCH, os.path.basename(program or LINKSIFT), "--warc",
             "--index-fd", str(index.fileno()), *options],
            input=b"".join(os.fsencode(name) + b"\0" for name in archives),
            capture_output=True, pass_fds=(index.fileno(),), timeout=120)
        index.seek(0)
        raw = index.read()
    entries = [struct.unpack_from("=Qii", raw, at) for at in range(0, len(raw), 16)]
    return run.returncode, run.stdout, run.stderr, entries


def split_by_index(out, entries):
    """OUT cut into each archive's part by the index's lengths."""
    parts, at = [], 0
    for length, _, _ in entries:
        parts.append(out[at:at + length])
        at += length
    return parts


class Crawl(unittest.TestCase):
    """wget's crawl, made once, read as it is and in other shapes."""

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory(prefix="sift-warc.")
        cls.addClassCleanup(scratch.cleanup)
        cls.root = scratch.name
        cls.archive = os.path.join(cls.root, "crawl.warc.gz")
        crawl(cls.archive)
        with open(cls.archive, "rb") as stream:
            cls.data = stream.read()
        cls.members = members(cls.data)
        cls.records = records(b"".join(inflated for _, _, inflated in cls.members))

    def write(self, name, content):
        path = os.path.join(self.root, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def assertSameLines(self, got, expected, what):
        """GOT and EXPECTED equal, or the first line where they part named."""
        if got == expected:
            return
        got_lines, expected_lines = got.split(b"\n"), expected.split(b"\n")
        line = next((n for n, (a, b) in enumerate(zip(got_lines, expected_lines)) if a != b),
                    min(len(got_lines), len(expected_lines)))
        self.fail("%s: line %d of %d (model: %d): %r, model %r" % (
            what, line + 1, len(got_lines), len(expected_lines),
            got_lines[line] if line < len(got_lines) else None,
            expected_lines[line] if line < len(expected_lines) else None))

    def test_the_crawl_keeps_the_bodies_as_sent(self):
        # What the other tests lean on: a gzip member a record, and each
        # made answer's body stored as it was sent, encoded and chunked.
        self.assertEqual(len(self.members), len(self.records))
        made = made_responses()
        bodies = {uri(record).split("/", 3)[3]: record["block"].partition(b"\r\n\r\n")[2]
                  for record in self.records if record["warc-type"] == "response"}
        for path, (headers, body) in made.items():
            with self.subTest(path=path):
                if path == "/made/trailer.html":
                    body = body[:-2]
                self.assertEqual(bodies[path[1:]], body)
        # And the model undoes each coding to the page that was sent.
        pages = {uri(record).split("/", 3)[3]: payload(record)
                 for record in self.records if record["warc-type"] == "response"}
        for path in made:
            if path not in ("/made/", "/made/not-modified.html"):
                self.assertEqual(pages[path[1:]], PAGE)
        self.assertIn("made/br.html" if brotli else "made/gzip.html", bodies)

    def test_values_as_the_model_reads_them(self):
        for program in (LINKSIFT, ASSETSIFT):
            for form in (["-H"], ["-H", "-Z"], []):
                with self.subTest(program=os.path.basename(program), form=form):
                    status, out, err, entries = run_batch([self.archive], *form, program=program)
                    self.assertEqual((status, err), (0, b""))
                    expected = model_output(program, self.records, (form or [""])[-1])
                    self.assertSameLines(out, expected, "values")
                    self.assertEqual(entries, [(len(out), 0, 0)])

    def test_records_as_the_model_reads_them(self):
        run = subprocess.run([SIFT_BATCH, "linksift", "--warc", "--records"],
                             input=os.fsencode(self.archive) + b"\0", capture_output=True,
                             timeout=120)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertSameLines(run.stdout, model_listing(self.records), "records")

    def test_every_shape_of_the_archive(self):
        # Told apart by their first bytes: the names say the opposite.
        # And as WARC/1.1 writes it: target URIs without angle brackets.
        stream = b"".join(inflated for _, _, inflated in self.members)
        version_1_1 = re.sub(rb"(?m)^WARC-Target-URI: <(.*)>\r$", rb"WARC-Target-URI: \1\r",
                             stream.replace(b"WARC/1.0\r\n", b"WARC/1.1\r\n"))
        shapes = [self.archive, self.write("plain.warc.gz", stream),
                  self.write("one-member.warc", gzip.compress(stream, 1)),
                  self.write("version-1.1.warc", version_1_1)]
        status, out, err, entries = run_batch(shapes, "-H")
        self.assertEqual((status, err), (0, b""))
        expected = model_output(LINKSIFT, self.records, "-H")
        self.assertEqual([(error, stage) for _, error, stage in entries], [(0, 0)] * len(shapes))
        for name, part in zip(shapes, split_by_index(out, entries)):
            with self.subTest(archive=os.path.basename(name)):
                self.assertSameLines(part, expected, "values")

    def broken_cases(self, page):
        """(case, bytes, records wholly before the break, first byte of the
        piece that broke or None): the archive cut or spoilt in the response
        of PAGE, gzip and plain."""
        broken = next(n for n, record in enumerate(self.records)
                      if record["warc-type"] == "response" and uri(record).endswith(page))
        start, end, _ = self.members[broken]
        stream = b"".join(inflated for _, _, inflated in self.members)
        # Where each record starts in the uncompressed stream.
        plain_starts = [m.start() for m in re.finditer(rb"WARC/1\.0\r\n", stream)]
        assert len(plain_starts) == len(self.records)
        at = plain_starts[broken]
        length = int(self.records[broken]["content-length"])
        header_end = stream.index(b"\r\n\r\n", at) + 4
        # The member's first deflate block given the reserved type: an
        # inflater fails on it at once. (A byte flipped anywhere may inflate
        # to other bytes and show only at the CRC: the case after.)
        # wget's members carry an extra field (their length), no other.
        spoilt = bytearray(self.data)
        assert spoilt[start + 3] in (0, 4)
        deflate = start + 10 + (2 + spoilt[start + 10] + 256 * spoilt[start + 11]
                                if spoilt[start + 3] else 0)
        spoilt[deflate] |= 0x06
        crc_wrong = bytearray(self.data)
        crc_wrong[end - 8] ^= 0x55
        longer = stream[:at] + stream[at:header_end].replace(
            b"Content-Length: %d\r\n" % length, b"Content-Length: %d\r\n" % (length + 10 ** 9))
        # The same in its own member, and its member holding half its header.
        own = self.members[broken][2]
        longer_member = self.data[:start] + gzip.compress(own.replace(
            b"Content-Length: %d\r\n" % length, b"Content-Length: %d\r\n" % (length + 10 ** 9),
            1)) + self.data[end:]
        header_cut_member = self.data[:start] + gzip.compress(own[:40]) + self.data[end:]
        return [
            ("inside a member", self.data[:(start + end) // 2], broken, start),
            ("inside a member's gzip header", self.data[:start + 5], broken, start),
            ("at a member's end", self.data[:end], broken + 1, None),
            ("a corrupt member", bytes(spoilt), broken, start),
            ("a member's CRC wrong", bytes(crc_wrong), broken, start),
            ("not gzip after a member", self.data[:end] + b"\0" * 100, broken + 1, end),
            ("Content-Length past its member", longer_member, broken, start),
            ("a member holding half a record header", header_cut_member, broken, start),
            ("plain, inside a block", stream[:at + length // 2], broken, at),
            ("plain, inside a record's header", stream[:at + 20], broken, at),
            ("plain, a bad record header", stream[:at] + b"XARC/1.0" + stream[at + 8:], broken, at),
            ("plain, Content-Length past the end", longer + stream[header_end:], broken, at),
        ]

    def check_broken(self, content, whole, broke_at):
        """CONTENT read between two whole copies of the crawl gives the
        values of its first WHOLE records and one line naming BROKE_AT (or
        none, when None). Of a record whose values outgrow what sift-batch
        holds of a record until it is whole, some may have gone out first."""
        expected = model_output(LINKSIFT, self.records, "-H")
        broken = self.write("broken.warc.gz", content)
        status, out, err, entries = run_batch([self.archive, broken, self.archive], "-H")
        self.assertEqual(status, 0)
        self.assertEqual(len(entries), 3)
        first, middle, last = split_by_index(out, entries)
        self.assertSameLines(first, expected, "the archive before")
        self.assertSameLines(last, expected, "the archive after")
        before = model_output(LINKSIFT, self.records[:whole], "-H")
        cut_record = model_output(LINKSIFT, self.records[whole:whole + 1], "-H")
        spilt = middle[len(before):]
        if broke_at is None or len(cut_record) <= HOLD or not cut_record.startswith(spilt) \
                or spilt[-1:] not in (b"", b"\n"):
            spilt = b""
        self.assertSameLines(middle, before + spilt, "the broken archive")
        if broke_at is None:
            self.assertEqual((err, entries[1][1:]), (b"", (0, 0)))
            return
        said = re.fullmatch(rb"sift-batch: %s: byte (\d+): [^\n]+\n" % re.escape(
            os.fsencode(broken)), err)
        self.assertTrue(said, err)
        self.assertEqual(int(said.group(1)), broke_at, err)
        self.assertEqual(entries[1][1:], (1, BROKEN))  # one line told

    def test_a_broken_archive_gives_its_whole_records_then_one_line(self):
        # odd.html's values are few, big.html's outgrow the hold. A
        # Content-Length past the end lets out nothing of the records after
        # it, whose values (and those of their headers) would outgrow it.
        for page in ("/odd.html", "/big.html"):
            for case, content, whole, broke_at in self.broken_cases(page):
                with self.subTest(page=page, case=case):
                    self.check_broken(content, whole, broke_at)

    def test_an_archive_of_one_member_cut_gives_the_records_inflated_whole(self):
        stream = b"".join(inflated for _, _, inflated in self.members)
        packed = gzip.compress(stream, 6)
        ends = [start + len(record["block"]) for start, record in zip(
            (m.end() for m in re.finditer(rb"WARC/1\.0\r\n(?:.+\r\n)*?\r\n", stream)),
            self.records)]
        for cut in (len(packed) // 3, len(packed) - 100):
            with self.subTest(cut=cut):
                inflated = zlib.decompressobj(31).decompress(packed[:cut])
                whole = sum(1 for end in ends if end + 4 <= len(inflated))
                # Where it broke: the member holds every record, from byte 0.
                self.check_broken(packed[:cut], whole, 0)

    def test_an_undecodable_record_is_told_and_the_rest_goes_on(self):
        stream = b"".join(inflated for _, _, inflated in self.members)
        cases = [("a gzip body that is not gzip", "/made/gzip.html", b"\x1f\x8b", b"<a"),
                 ("a chunk size that is not hex", "/made/chunked.html", b"\r\n\r\n5\r\n",
                  b"\r\n\r\nz\r\n")]
        for case, path, old, new in cases:
            with self.subTest(case=case):
                spoilt = [n for n, record in enumerate(self.records)
                          if record["warc-type"] == "response" and uri(record).endswith(path)]
                record = self.records[spoilt[0]]
                block = record["block"]
                at = block.index(b"\r\n\r\n")
                at = block.index(old, at if old.startswith(b"\r") else at + 4)
                changed = block[:at] + new + block[at + len(old):]
                archive = self.write("spoilt.warc", stream.replace(block, changed, 1))
                status, out, err, entries = run_batch([archive], "-H")
                kept = self.records[:spoilt[0]] + self.records[spoilt[0] + 1:]
                self.assertSameLines(out, model_output(LINKSIFT, kept, "-H"), "values")
                self.assertRegex(err, rb"^sift-batch: %s: %s: [^\n]+\n$" % (
                    re.escape(os.fsencode(archive)), re.escape(uri(record).encode())))
                self.assertEqual((status, entries), (0, [(len(out), 1, 0)]))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--crawl"]:
        crawl(os.path.abspath(sys.argv[2]), for_warcio=True)
        sys.exit(0)
    if not shutil.which("wget"):
        print("sift_warc_test: skipped: no wget to make the archives")
        sys.exit(77)
    SIFT_BATCH, LINKSIFT, ASSETSIFT = (os.path.abspath(path) for path in sys.argv[1:4])
    del sys.argv[1:4]
    probe = subprocess.run([SIFT_BATCH, "linksift", "--warc", "--records"], input=b"",
                           capture_output=True, timeout=60)
    if b"not in this build" in probe.stderr:
        print("sift_warc_test: skipped: " + probe.stderr.decode().strip())
        sys.exit(77)
    unittest.main(verbosity=2)
