// Crawl archives (WARC/1.0 and 1.1) as the batch program reads them:
// uncompressed, gzip one member a record, or the whole file one member,
// told apart by the first bytes. The payload of each response and resource
// record is scanned as one file is, labelled with the record's target URI;
// every other record is passed over. A response whose Content-Type is
// application/http loses its status line and headers, its chunked transfer
// coding and its content coding (gzip, x-gzip, deflate zlib-wrapped or raw,
// br). Everything is streamed through fixed buffers: no record, member or
// body is ever held whole, so memory stays flat whatever their sizes.
//
// What comes out:
// - each value of a record, as the programs print it for the payload as a
//   file: unlabelled, a value still open where the payload ends has no line
//   feed, as a file's last one; with a label, LABEL SEPARATOR before each
//   value and a line feed after every one, an open last value's included;
// - or, listing records, `TYPE TAB URI TAB PAYLOAD_LENGTH` a record, the
//   length the payload bytes the scan sees (the block's for records passed
//   over).
// A record's values go out only once its block was read and decoded whole
// (and in a gzip archive its member checked, unless the member goes on
// with another record): those of a record cut short or undecodable are
// dropped. They are held up to record_hold_size bytes; in a regular file,
// a record whose values outgrow that is read on to its end without them
// (its bytes, not decoded) and, found whole, read again from its start (its
// member's, in a gzip archive), its values then going out as they come,
// so that one undecodable keeps those before the failure. Read from
// anything else, such a record's values go out past the hold as they come,
// and one cut short keeps those too. A record
// whose block runs past the end of an uncompressed regular file, or (one
// member a record) on into a member that starts with a record's header, is
// cut short there: the records after it are never read as its payload.
//
// Told on standard error, each in one line:
// - "PROGRAM: ARCHIVE: URI: REASON" for a record whose payload cannot be
//   decoded (an unknown or corrupt content coding, a bad chunk); the
//   archive goes on;
// - "PROGRAM: ARCHIVE: byte OFFSET: REASON" where the archive breaks: cut
//   short, a corrupt gzip member, a bad record header, a read error. Nothing
//   after it is read. OFFSET is where the broken record begins in the file
//   (in a gzip archive, where the member holding its start begins): all
//   before it was read whole.
#ifndef EXTRACTION_WARC_INPUT_H
#define EXTRACTION_WARC_INPUT_H

#include "output_buffer.h"
#include "quoted_value_scanner.h"

#include <cstddef>
#include <cstdint>

// The output buffer an archive is read into holds the values of the record
// under way beside those before it: at least archive_output_size bytes.
enum {
    record_hold_size = 512 * 1024,
    archive_output_size = record_hold_size + 256 * 1024,
};

struct archive_options {
    const char *program;  // names the messages
    const attribute_pattern *pattern;
    const scan_path *path;
    bool with_names;          // each value labelled with its record's URI
    unsigned char separator;  // after the label: ':' or NUL
    bool list_records;        // the records' lines instead of values
};

struct archive_outcome {
    bool broken;        // the archive broke, told in its last line
    bool write_failed;  // the output failed (see out->error)
    uint32_t lines;     // lines told on standard error
};

// Reads the archive open on `fd`, named `name` in messages, into `out`.
archive_outcome scan_archive(int fd, const char *name, const archive_options *options,
                             output_buffer *out);

// Reads the gzip file open on `fd` decompressed (all its members, one
// after another) and scans it as one file, as the programs would scan the
// decompressed bytes; a value open at its end is left open. Where it
// breaks (not gzip, corrupt, cut short, a read error), a line as an
// archive's says where; the values before are kept.
archive_outcome scan_gzip_file(int fd, const char *name, const archive_options *options,
                               output_buffer *out, bool *value_open);

#endif
