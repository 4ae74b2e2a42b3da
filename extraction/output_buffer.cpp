#include "output_buffer.h"

#include <cerrno>

void output_buffer_init(output_buffer *out, unsigned char *storage,
                        size_t capacity, output_drain_function *drain,
                        void *context)
{
    out->data = storage;
    out->capacity = capacity;
    out->used = 0;
    out->drain = drain;
    out->context = context;
    out->failed = false;
    out->error = 0;
    out->prefix = nullptr;
    out->prefix_length = 0;
}

static bool output_drain(output_buffer *out, const unsigned char *bytes,
                         size_t length)
{
    if (out->drain(out->context, bytes, length))
        return true;
    out->failed = true;
    out->error = errno;
    return false;
}

bool output_flush(output_buffer *out)
{
    if (out->failed)
        return false;
    if (out->used == 0)
        return true;
    if (!output_drain(out, out->data, out->used))
        return false;
    out->used = 0;
    return true;
}

// Writes out everything up to and including the last line feed buffered and
// moves the partial line after it to the front. A buffer without a line feed
// is written whole when `whole_if_no_line`, else kept.
static bool drain_lines(output_buffer *out, bool whole_if_no_line)
{
    if (out->failed)
        return false;
    const size_t end = whole_lines_length(out->data, out->used);
    if (end == 0)
        return whole_if_no_line ? output_flush(out) : true;
    if (!output_drain(out, out->data, end))
        return false;
    memmove(out->data, out->data + end, out->used - end);
    out->used -= end;
    return true;
}

bool output_flush_lines(output_buffer *out)
{
    return drain_lines(out, false);
}

// Each drain while appending ends in a line feed, so that runs sharing one
// output never split each other's lines; only a line longer than the buffer
// goes out in pieces. An empty buffer and a run longer than it drain the
// run's whole lines straight from the caller's bytes, without a copy.
void output_append_slow(output_buffer *out, const unsigned char *bytes,
                        size_t length)
{
    while (!out->failed) {
        const size_t room = out->capacity - out->used;
        if (length <= room) {
            memcpy(out->data + out->used, bytes, length);
            out->used += length;
            return;
        }
        if (out->used == 0) {
            const size_t lines = whole_lines_length(bytes, length);
            const size_t whole = lines != 0 ? lines : length;
            if (!output_drain(out, bytes, whole))
                return;
            bytes += whole;
            length -= whole;
            continue;
        }
        memcpy(out->data + out->used, bytes, room);
        out->used = out->capacity;
        bytes += room;
        length -= room;
        drain_lines(out, true);
    }
}
