// The batch program: one process scans many files with the programs' own
// scan, each file's output exactly what the program prints for it, and
// writes an index saying how many bytes of output and which failure belong
// to each file. sift-dask's workers run it instead of a process a file.
//
//     sift-batch PROGRAM --index-fd N [-H [-Z]] [--stdin LABEL]
//     sift-batch PROGRAM --index-fd N [--stdin LABEL] --out-dir DIR --temporary PREFIX
//
// PROGRAM (linksift or assetsift) chooses the pattern. The names come on
// standard input, each ended by a NUL byte; with --stdin, standard input
// is the one file, labelled LABEL. With -H each value is written as
// LABEL:VALUE (LABEL NUL VALUE with -Z) and a line feed, an open last value
// included. With --out-dir each name is followed by its output's name
// under DIR, and a file's values go to that output instead, written to a
// temporary file named PREFIX... beside it and renamed only once the file
// was scanned whole; no directory below DIR is reached through a symbolic
// link, and missing ones are made. With both, LABEL is the output's name.
//
// Crawl archives and gzip files (in builds with the inflaters):
//
//     sift-batch PROGRAM --warc --index-fd N [-H [-Z]]
//     sift-batch PROGRAM --warc --index-fd N [-Z] --out-dir DIR --temporary PREFIX
//     sift-batch PROGRAM --warc --records [--index-fd N]
//     sift-batch PROGRAM --gunzip --index-fd N [-H [-Z] | --out-dir DIR --temporary PREFIX]
//
// With --warc each file is a WARC archive (1.0 or 1.1; uncompressed, gzip
// a member a record, or one member; told by its first bytes), and the
// payload of each response and resource record is scanned as a file is:
// without -H its values go out as the program prints them for that file
// (a value open where the payload ends has no line feed, and the next
// record's values follow it). With -H each value is written as URI:VALUE
// (URI NUL VALUE with -Z) and a line feed, an open last value included,
// URI the record's WARC-Target-URI without the angle brackets some writers
// put around it. With --out-dir an archive's output holds that labelled
// form (NUL-separated with -Z). A record's values go out only once its
// block was read and decoded whole (in a gzip archive, its member checked
// too, unless the member holds the start of the next record): those of a
// record cut short or undecodable are dropped. A record whose values pass
// 512 KiB is read to its end first (its bytes, not decoded), then again
// for its values, which go out as they come: one undecodable keeps those
// before the failure, a value left open ended as above; in an archive that
// is not a regular file (a pipe) it is read once, so that one cut short
// keeps those too. A record whose Content-Length runs past the end of an
// uncompressed archive that is a regular file, or past its gzip member
// into one that starts with a record's header, is cut short there: no
// record after it is read as its block. With --records, each record is
// listed instead, as TYPE TAB URI TAB PAYLOAD_LENGTH and a line feed,
// PAYLOAD_LENGTH the bytes the scan sees (after the HTTP headers, the
// chunked coding and the content coding; for a record undecodable, those
// decoded before the failure), or the block's length for types not
// scanned; a record cut short is not listed. Without --index-fd the status
// is then 2 if any archive could not be opened
// (told as "sift-batch: ARCHIVE: reason") or broke, else 0.
//
// With --gunzip each file is gzip (one member or several) and is scanned
// decompressed, as the program scans the decompressed bytes; a file that
// is not gzip fails.
//
// Lines on standard error, in file order, each once, as the file is read:
//     sift-batch: ARCHIVE: URI: REASON
// for a record whose payload could not be decoded (the rest goes on), and
//     sift-batch: ARCHIVE: byte OFFSET: REASON
// where an archive (or a --gunzip file) broke, its last line: nothing after
// the break is read, and OFFSET is where the broken record begins (in a
// gzip file, the start of the member holding its start, or of the member
// that failed). Names and URIs are quoted as in every message of the
// programs, so the line after "sift-batch: " is what the runner prints
// after its own name. The REASONs: "record cut short", "record header cut
// short", "gzip member cut short", "corrupt gzip member", "not a gzip
// member", "not a WARC record", "record header too long", "record header
// without Content-Length", "bad Content-Length", "not in gzip format", or
// a read error's strerror text; for records, "unknown Content-Encoding",
// "corrupt gzip content", "corrupt deflate content", "corrupt brotli
// content", "corrupt content", "brotli window too large", "gzip content
// cut short", "deflate content cut short", "brotli content cut short",
// "chunked body cut short", "bad chunk size", "bad chunk end", "HTTP
// headers too long".
//
// A write to a pipe whose reader is gone, or past a file size limit, is a
// write error (the broken-pipe and file-size signals are ignored), told as
// any other. A temporary output is removed on every failure, and with
// --out-dir a hangup, interrupt, quit or termination signal (unless
// ignored when the batch starts) removes the one being written before it
// ends the batch, as does a bus error that is not a scan's.
//
// The index record of such a file: stage batch_file_ok or
// batch_archive_failed, `error` the number of lines told for it on
// standard error (the last of them, with batch_archive_failed, the break),
// `length` its share of standard output (with --out-dir, 0); a file that
// cannot be opened is batch_open_failed with its errno, as a page is.
#ifndef EXTRACTION_BATCH_MAIN_H
#define EXTRACTION_BATCH_MAIN_H

#include <cstdint>

// One index record a file, in input order, in the machine's byte order.
struct batch_index_record {
    uint64_t length;  // bytes of standard output that belong to the file
    // 0, or the errno of the failure; with --warc or --gunzip, for a file
    // opened, the number of lines told for it on standard error
    int32_t error;
    int32_t stage;    // a batch_stage
};

enum batch_stage {
    batch_file_ok = 0,
    batch_open_failed = 1,  // nothing read
    batch_read_failed = 2,  // the values before the failure are kept
    // With --out-dir, no output written. `length` counts the directories
    // of the output's name below DIR reached, the one in the way last
    // (0: DIR itself).
    batch_output_directory_failed = 3,
    batch_output_directory_link = 4,  // that directory is a symbolic link
    batch_output_failed = 5,          // the output could not be written
    // --warc or --gunzip: the file broke (cut short, corrupt, a bad record
    // header, a read error), told in the last of its lines on standard
    // error; the values before are kept, and with --out-dir no output is
    // written.
    batch_archive_failed = 6,
};

// Exit statuses: 0 once all output and the index are written, whatever
// files failed; 2 after a write error, an index error or a usage error,
// each told in one line on standard error.
enum {
    batch_ok = 0,
    batch_failed = 2,
};

int batch_main(int argc, char **argv);

#endif
