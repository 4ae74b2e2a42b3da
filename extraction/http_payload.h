// A response record's block as HTTP sent it: the status line and headers,
// then the body, maybe chunked, maybe compressed. The decoder is fed the
// block a piece at a time, as the archive gives it, and hands on the
// payload: the body with its transfer coding and content coding undone.
// Each layer is a state machine over fixed storage, so a body of any size
// costs the same memory.
#ifndef EXTRACTION_HTTP_PAYLOAD_H
#define EXTRACTION_HTTP_PAYLOAD_H

#include "inflate.h"

#include <cstddef>
#include <cstdint>

// Whether [begin, end) equals `word`, whatever the case of either: header
// names and codings are case-blind.
bool same_word(const unsigned char *begin, const unsigned char *end, const char *word);

// A header line [line, line_end) split at its first colon: the value
// without the blanks and CR around it. False when the line has no colon.
bool header_field(const unsigned char *line, const unsigned char *line_end,
                  const unsigned char **colon, const unsigned char **value,
                  const unsigned char **value_end);

// A header block (a record's, a response's) gathered from pieces, a line
// at a time, up to its empty line (a line feed alone, or CR LF).
struct header_gathering {
    unsigned char *bytes;
    size_t capacity;
    size_t used;
    size_t line_start;  // where the line under way starts
};

enum header_progress { header_needs_more, header_complete, header_too_long };

// Takes from [*at, end) what belongs to the header, moving *at on.
header_progress gather_header(header_gathering *h, const unsigned char **at,
                              const unsigned char *end);

// Takes payload bytes.
typedef void payload_function(void *context, const unsigned char *bytes, size_t length);

// The headers a response may have: longer ones make the record undecoded.
enum { http_header_limit = 64 * 1024 };

enum http_phase {
    http_in_headers,
    http_in_body,
    http_failed,  // `failure` says why; the rest of the block is passed over
};

enum content_coding { coding_identity, coding_gzip, coding_deflate, coding_brotli };

enum chunk_step {
    chunk_size,       // hexadecimal digits of a chunk's size
    chunk_extension,  // the rest of a size line, to its line feed
    chunk_data,
    chunk_data_end,   // the CRLF after a chunk's data
    chunk_trailer,    // the trailer's lines, to an empty one
    chunk_done,
};

struct http_decoder {
    http_phase phase;
    const char *failure;
    payload_function *deliver;
    void *context;

    unsigned char header[http_header_limit];
    header_gathering gathering;

    bool chunked;
    chunk_step chunk;
    uint64_t chunk_left;    // size digits read, then the data bytes to come
    bool chunk_digits;      // a digit of the size seen
    bool line_empty;        // in the trailer: the line holds nothing yet

    content_coding coding;
    bool coding_started, coding_ended;
    bool coding_closed;     // ended, and nothing after it can be read
    unsigned char first_byte;  // deflate: the first byte, until the second tells zlib from raw
    bool have_first_byte;
    stream_inflater inflater;
    brotli_stream *brotli;
};

// Starts decoding a block whose first byte is the status line's.
void http_start(http_decoder *decoder, payload_function *deliver, void *context);

void http_feed(http_decoder *decoder, const unsigned char *bytes, size_t length);

// The block has ended: a chunked body or a compressed stream cut short
// fails here. A block that ends within the headers has an empty payload.
void http_finish(http_decoder *decoder);

#endif
