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

bool output_flush_lines(output_buffer *out)
{
    if (out->failed)
        return false;
    size_t end = out->used;
    while (end > 0 && out->data[end - 1] != '\n')
        --end;
    if (end == 0)
        return true;
    if (!output_drain(out, out->data, end))
        return false;
    memmove(out->data, out->data + end, out->used - end);
    out->used -= end;
    return true;
}

void output_append_slow(output_buffer *out, const unsigned char *bytes,
                        size_t length)
{
    if (!output_flush(out))
        return;
    if (length >= out->capacity) {
        output_drain(out, bytes, length);
        return;
    }
    memcpy(out->data, bytes, length);
    out->used = length;
}
