// Runs the scanner over strings in memory, for the tests and the fuzzer.
#ifndef TESTS_SCAN_HARNESS_H
#define TESTS_SCAN_HARNESS_H

#include "quoted_value_scanner.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// An output buffer of a chosen size that drains into a string, or fails
// with `fail_with` when that is set. Every drain but the last must end in a
// line feed or hold none (part of a line longer than the buffer);
// `split_a_line` records one that did not.
struct captured_output {
    std::vector<unsigned char> storage;
    std::string written;
    int fail_with = 0;
    bool last_ended_inside_a_line = false;
    bool split_a_line = false;
    output_buffer out;

    explicit captured_output(size_t capacity) : storage(capacity)
    {
        output_buffer_init(&out, storage.data(), capacity, drain, this);
    }
    captured_output(const captured_output &) = delete;

    static bool drain(void *context, const unsigned char *bytes, size_t length)
    {
        captured_output *self = static_cast<captured_output *>(context);
        if (self->fail_with != 0) {
            errno = self->fail_with;
            return false;
        }
        self->written.append(reinterpret_cast<const char *>(bytes), length);
        self->split_a_line |= self->last_ended_inside_a_line;
        self->last_ended_inside_a_line = length > 0 && bytes[length - 1] != '\n' &&
                                         memchr(bytes, '\n', length) != nullptr;
        return true;
    }
};

// Scans `input` fed as blocks of the sizes in `pieces` (the rest, if any,
// as one more block), with an output buffer of `capacity` bytes.
inline std::string scan_pieces(const scan_path *path, const char *pattern_text,
                               const std::string &input,
                               const std::vector<size_t> &pieces,
                               size_t capacity)
{
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, pattern_text);
    captured_output sink(capacity);
    scan_state state = {false, 0};
    // Each block is copied to a buffer of its own size, so reading past its
    // end is caught by the address sanitizer.
    size_t at = 0;
    std::vector<size_t> sizes = pieces;
    sizes.push_back(input.size());
    for (size_t size : sizes) {
        size = std::min(size, input.size() - at);
        std::vector<unsigned char> block(input.begin() + (long)at,
                                         input.begin() + (long)(at + size));
        path->scan_block(&pattern, &state, block.data(),
                         block.data() + block.size(), &sink.out);
        at += size;
    }
    output_flush(&sink.out);
    // Unlike any output of the model.
    if (sink.split_a_line)
        return sink.written + "\n(a drain before the last split a line)";
    return sink.written;
}

inline std::string scan_whole(const scan_path *path, const char *pattern_text,
                              const std::string &input)
{
    return scan_pieces(path, pattern_text, input, {}, 1 << 16);
}

#endif
