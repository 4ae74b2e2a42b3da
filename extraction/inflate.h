// The archive reader's decompressors, each over fixed storage: streaming
// inflate of gzip, zlib and raw deflate (ISA-L), whole-member inflate of a
// gzip member held in memory (libdeflate, faster on the small members
// crawlers write, one a record), and streaming brotli.
#ifndef EXTRACTION_INFLATE_H
#define EXTRACTION_INFLATE_H

#include <isa-l/igzip_lib.h>

#include <cstddef>

enum inflate_wrapper {
    wrapper_gzip,  // RFC 1952: one member
    wrapper_zlib,  // RFC 1950
    wrapper_raw,   // RFC 1951 alone
};

enum inflate_step {
    inflate_going,    // all input taken or all output room filled
    inflate_ended,    // the stream (its checksum checked) ended; the input after it is left
    inflate_corrupt,
};

struct stream_inflater {
    inflate_state state;
};

void inflater_start(stream_inflater *inflater, inflate_wrapper wrapper);

// Inflates what it can of [*in, *in + *in_left) into [*out, *out + *out_left),
// moving both on. Where the stream ends, *in may move back by up to
// inflate_read_ahead bytes, onto input given to an earlier call: the bytes
// after the stream, read ahead.
enum { inflate_read_ahead = 8 };
inflate_step inflater_run(stream_inflater *inflater, const unsigned char **in, size_t *in_left,
                          unsigned char **out, size_t *out_left);

// Inflates the whole gzip member at `in` into `out` if it ends within
// `in_length` bytes and fits in `out_capacity`: true, with the bytes taken
// and made. False says only that this way did not do it (the member is
// longer, larger or corrupt): the stream inflater then tells which.
bool inflate_whole_member(const unsigned char *in, size_t in_length, unsigned char *out,
                          size_t out_capacity, size_t *in_used, size_t *out_made);

// Whether the two bytes at `at` begin a zlib stream of deflate data.
inline bool zlib_header_at(const unsigned char *at)
{
    return (at[0] & 0x0f) == 8 && (at[0] >> 4) <= 7 && ((at[0] << 8) | at[1]) % 31 == 0;
}

// --- Brotli ---------------------------------------------------------------------------------

struct brotli_stream;

// A brotli decoder working in a fixed arena of brotli_arena_size bytes: a
// stream whose window needs more is told as corrupt with "brotli window
// too large". Returns null when it cannot start. The arena takes windows up
// to 2 MiB (lgwin 21; a body smaller than its window needs only its size),
// which keeps the batch program within 8 MiB: 6.2 MiB at most, measured
// (4 MiB windows would take it past 8).
enum { brotli_arena_size = 2304 * 1024 };
brotli_stream *brotli_start();
// As inflater_run.
inflate_step brotli_run(brotli_stream *stream, const unsigned char **in, size_t *in_left,
                        unsigned char **out, size_t *out_left);
// Why the last brotli_run gave inflate_corrupt.
const char *brotli_failure(brotli_stream *stream);
void brotli_end(brotli_stream *stream);

#endif
