"""Two archives for the memory bound, in DIR: one-record.warc.gz, a 1 GiB
page as one response record (a chunked, gzip-encoded body, the record a
gzip member), and one-member.warc.gz, 2 GiB of records in one gzip member.

    python3 bench/make_big_archives.py DIR
"""
import os
import sys
import zlib

GIB = 1 << 30
UNIT = b"".join(b'<li><a href="/page/%d.html">p</a> <img src="/i/%d.png">\n' % (i, i)
                for i in range(2000))
HTTP_TYPE = b"Content-Type: application/http; msgtype=response\r\n"


def gzip_writer(path):
    out = open(path, "wb")
    packer = zlib.compressobj(1, zlib.DEFLATED, 31)
    return out, packer


def one_record(path):
    # The body: 1 GiB of the page, gzip, in chunks with an extension, then
    # a trailer. Its length is needed before the record: made first.
    body = zlib.compressobj(1, zlib.DEFLATED, 31)
    pieces = [body.compress(UNIT) for _ in range(GIB // len(UNIT))]
    pieces.append(body.compress(UNIT[:GIB % len(UNIT)]))
    pieces.append(body.flush())
    gz = b"".join(pieces)
    chunks = [b"%x;ext=1\r\n%s\r\n" % (len(gz[i:i + 65000]), gz[i:i + 65000])
              for i in range(0, len(gz), 65000)]
    http = (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
            + b"".join(chunks) + b"0\r\nX-Trailer: y\r\n\r\n")
    out, packer = gzip_writer(path)
    out.write(packer.compress(b"WARC/1.1\r\nWARC-Type: response\r\nWARC-Target-URI: <http://big/>\r\n"
                              + HTTP_TYPE + b"Content-Length: %d\r\n\r\n" % len(http)))
    out.write(packer.compress(http + b"\r\n\r\n"))
    out.write(packer.flush())
    out.close()


def one_member(path):
    out, packer = gzip_writer(path)
    block = b"HTTP/1.1 200 OK\r\n\r\n" + UNIT * 4
    total = number = 0
    while total < 2 * GIB:
        record = (b"WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://one/%d\r\n"
                  % number + HTTP_TYPE + b"Content-Length: %d\r\n\r\n" % len(block)
                  + block + b"\r\n\r\n")
        out.write(packer.compress(record))
        total += len(record)
        number += 1
    out.write(packer.flush())
    out.close()


def main():
    folder = sys.argv[1]
    one_record(os.path.join(folder, "one-record.warc.gz"))
    one_member(os.path.join(folder, "one-member.warc.gz"))


if __name__ == "__main__":
    main()
