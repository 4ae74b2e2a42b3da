// Runs the scanner over strings in memory, for the tests and the fuzzer.
#ifndef TESTS_SCAN_HARNESS_H
#define TESTS_SCAN_HARNESS_H

#include "mapped_input.h"
#include "quoted_value_scanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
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
    bool drained_in_place = false;  // while a mapped scan was guarded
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
        self->drained_in_place |= scanning_in_place();
        self->written.append(reinterpret_cast<const char *>(bytes), length);
        self->split_a_line |= self->last_ended_inside_a_line;
        self->last_ended_inside_a_line = length > 0 && bytes[length - 1] != '\n' &&
                                         memchr(bytes, '\n', length) != nullptr;
        return true;
    }
};

// Scans `input` fed as blocks of the sizes in `pieces` (the rest, if any,
// as one more block), with an output buffer of `capacity` bytes, writing
// `prefix` where each value starts.
inline std::string scan_pieces(const scan_path *path, const char *pattern_text,
                               const std::string &input,
                               const std::vector<size_t> &pieces,
                               size_t capacity, const std::string &prefix = "")
{
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, pattern_text);
    captured_output sink(capacity);
    sink.out.prefix = reinterpret_cast<const unsigned char *>(prefix.data());
    sink.out.prefix_length = prefix.size();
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
                              const std::string &input, const std::string &prefix = "")
{
    return scan_pieces(path, pattern_text, input, {}, 1 << 16, prefix);
}

// A file in memory holding `input`, open at its start: one for the whole
// run, emptied and filled again each call.
inline int memory_file_of(const std::string &input)
{
    static const int fd = memfd_create("scan-harness", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, input.data(), input.size(), 0) != (ssize_t)input.size() ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    return fd;
}

// Scans `input` as a file mapped in place, `window_pages` pages a window
// and `block` bytes a block, with an output buffer of `capacity` bytes and
// a read() buffer of `read_size` for whatever is read.
inline std::string scan_mapped_file(const scan_path *path, const char *pattern_text,
                                    const std::string &input, size_t window_pages,
                                    size_t block, size_t capacity,
                                    const std::string &prefix = "", size_t read_size = 4096)
{
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, pattern_text);
    captured_output sink(capacity);
    sink.out.prefix = reinterpret_cast<const unsigned char *>(prefix.data());
    sink.out.prefix_length = prefix.size();
    const int fd = memory_file_of(input);
    const mapping_shape shape = {window_pages * (size_t)sysconf(_SC_PAGESIZE), block, false};
    std::vector<unsigned char> buffer(read_size);
    const scan_result result = scan_mapped(fd, input.size(), &pattern, path, buffer.data(),
                                           buffer.size(), &sink.out, false, &shape);
    output_flush(&sink.out);
    if (result.outcome != scan_finished)
        return sink.written + "\n(the scan failed)";
    if (sink.drained_in_place)
        return sink.written + "\n(output drained during a guarded scan)";
    if (sink.split_a_line)
        return sink.written + "\n(a drain before the last split a line)";
    return sink.written;
}

#endif
