// Quoted value scanner: finds each completed match of an attribute pattern
// such as `href="` in raw bytes and copies what follows, up to the next
// double quote, as one output line.
//
// Matching follows a byte-at-a-time state machine with a restart rule: a
// byte that breaks a partial match is consumed and is not compared against
// the first pattern byte again. The scanner takes input a block at a time and
// keeps that machine's state between blocks, so the output does not depend on
// where the blocks are cut. Candidates are found a vector at a time; each is
// then confirmed against the state machine.
#ifndef EXTRACTION_QUOTED_VALUE_SCANNER_H
#define EXTRACTION_QUOTED_VALUE_SCANNER_H

#include <cstddef>
#include <cstring>

// Output collected in a fixed buffer and handed to `drain` when it fills.
// `drain` writes all of `length` bytes, or sets errno and returns false;
// after that the buffer records the error, drops all further output, and
// the caller stops feeding input.
struct output_buffer {
    unsigned char *data;
    size_t capacity;
    size_t used;
    bool (*drain)(void *context, const unsigned char *bytes, size_t length);
    void *context;
    bool failed;
    int error;
};

// Writes out everything buffered. Returns false once any drain has failed.
bool output_flush(output_buffer *out);

// Writes out everything up to and including the last line feed buffered,
// keeping a partial last line back: what a line-buffered stream shows.
bool output_flush_lines(output_buffer *out);

void output_append_slow(output_buffer *out, const unsigned char *bytes,
                        size_t length);

inline void output_append(output_buffer *out, const unsigned char *bytes,
                          size_t length)
{
    if (length <= out->capacity - out->used) {
        memcpy(out->data + out->used, bytes, length);
        out->used += length;
    } else {
        output_append_slow(out, bytes, length);
    }
}

inline void output_byte(output_buffer *out, unsigned char byte)
{
    if (out->used == out->capacity)
        output_append_slow(out, &byte, 1);
    else
        out->data[out->used++] = byte;
}

// The attribute pattern, with what the scanner derives from it once.
struct attribute_pattern {
    unsigned char bytes[64];
    size_t length;            // 1 to 64
    size_t probe[2];          // positions the prefilter tests, ascending
    unsigned long long head;  // the first bytes (up to 8) as one word,
    unsigned long long head_mask;  // and which of its bytes count
    bool in_pattern[256];     // bytes that can extend a partial match
};

// Prepares `text` (a NUL-terminated pattern of 1 to 64 bytes). Returns false
// if it is empty or too long.
bool attribute_pattern_init(attribute_pattern *pattern, const char *text);

// The scanner's state between blocks: copying a value, or matching with
// `stage` bytes of the pattern seen.
struct scan_state {
    bool copying;
    size_t stage;
};

// The ways of finding candidates; every one gives byte-identical output.
enum scan_path {
    scan_path_scalar,
    scan_path_sse2,
    scan_path_avx2,
    scan_path_neon,
};

// True if this build and this processor can run `path`.
bool scan_path_available(scan_path path);

// The fastest path available on this processor.
scan_path scan_path_best();

const char *scan_path_name(scan_path path);

// Scans one block of input, continuing from `state`, appending the values
// found (each closed value followed by a line feed) to `out`. `path` must be
// available.
void scan_block(scan_path path, const attribute_pattern *pattern,
                scan_state *state, const unsigned char *begin,
                const unsigned char *end, output_buffer *out);

// How a whole scan ended; on a failure `error` holds the errno.
enum scan_outcome {
    scan_finished,      // end of input met, all output handed to `out`
    scan_read_failed,
    scan_write_failed,
};

struct scan_result {
    scan_outcome outcome;
    int error;
};

// Reads `input_fd` to its end through `buffer`, scanning each block as it
// arrives. With `line_buffered`, every complete line is written out before
// the next read, so values show while the input is still open. Output still
// buffered at the end is left in `out` for the caller to flush.
scan_result scan_values(int input_fd, const attribute_pattern *pattern,
                        scan_path path, unsigned char *buffer,
                        size_t buffer_size, output_buffer *out,
                        bool line_buffered);

#endif
