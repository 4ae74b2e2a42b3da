// Output collected in a fixed buffer and handed to a drain function when it
// fills: the programs' standard output, and a string in the tests. A full
// buffer is drained up to its last line feed, and the partial line after it
// kept, so that each drain but the last is whole lines (or part of one line
// longer than the buffer).
#ifndef EXTRACTION_OUTPUT_BUFFER_H
#define EXTRACTION_OUTPUT_BUFFER_H

#include <cstddef>
#include <cstring>

// Writes all of `length` bytes, or sets errno and returns false.
typedef bool output_drain_function(void *context, const unsigned char *bytes,
                                   size_t length);

// Once a drain has failed, the buffer records the error and drops all
// further output; the caller stops feeding input. A scan writes `prefix`
// where each value starts (the batch program's label), none when its length
// is 0.
struct output_buffer {
    unsigned char *data;
    size_t capacity;
    size_t used;
    output_drain_function *drain;
    void *context;
    bool failed;
    int error;
    const unsigned char *prefix;
    size_t prefix_length;
};

// An empty buffer over `storage`, draining through `drain(context, ...)`,
// with no prefix.
void output_buffer_init(output_buffer *out, unsigned char *storage,
                        size_t capacity, output_drain_function *drain,
                        void *context);

// Writes out everything buffered. Returns false once any drain has failed.
bool output_flush(output_buffer *out);

// Writes out everything up to and including the last line feed buffered,
// keeping a partial last line back: what a line-buffered stream shows.
bool output_flush_lines(output_buffer *out);

// The length of `bytes` up to and including its last line feed, or 0 where
// it has none: the whole lines a drain may write.
inline size_t whole_lines_length(const unsigned char *bytes, size_t length)
{
    const void *last = length == 0 ? nullptr : memrchr(bytes, '\n', length);
    return last == nullptr ? 0 : (size_t)(static_cast<const unsigned char *>(last) - bytes) + 1;
}

// Appends when the buffer is full or the bytes do not fit: drains whole
// lines until the rest fits. A line longer than the buffer goes out in
// pieces; a run longer than the buffer goes out without being copied.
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

// Where a value starts: its prefix, if any.
inline void output_value_start(output_buffer *out)
{
    if (out->prefix_length != 0)
        output_append(out, out->prefix, out->prefix_length);
}

#endif
