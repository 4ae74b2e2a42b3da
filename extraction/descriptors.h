// Reading and writing file descriptors as the programs do: retried after a
// signal, waited on when a descriptor is non-blocking, and a write that
// takes nothing counted as a failure. The drains here are the output
// buffer's way out to a descriptor.
#ifndef EXTRACTION_DESCRIPTORS_H
#define EXTRACTION_DESCRIPTORS_H

#include "output_buffer.h"

#include <cstddef>
#include <sys/types.h>

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT): what a
// descriptor left non-blocking by whoever opened it needs before the next
// try. Its flags belong to the open file, shared with other processes, so
// they stay as they are. Returns false, with errno set, if waiting fails.
bool wait_until_ready(int fd, short events);

// Opens `path` for reading, retried after a signal: the descriptor, or -1
// with errno set.
int open_for_reading(const char *path);

// Reads up to `size` bytes: the count, 0 at the end of input, or -1 with
// errno set.
ssize_t read_some(int fd, void *buffer, size_t size);

// Writes all of `length` bytes, or sets errno and returns false. A write
// that takes nothing is a failure, reported as a full device (ENOSPC),
// never a reason to try again.
bool write_all(int fd, const unsigned char *bytes, size_t length);

// The output buffer's drain into a file, a device or a terminal; `context`
// points to the descriptor. Writes on one open file are serialised, so
// whole lines in a write of any size stay whole beside other runs' writes.
bool drain_to_file(void *context, const unsigned char *bytes, size_t length);

// The drain into a pipe or a socket, which other runs may share; `context`
// points to the descriptor. Writes of up to PIPE_BUF bytes are never
// interleaved with others', so each write is the longest run of whole lines
// that fits in PIPE_BUF; a longer line goes out in one write of its own.
bool drain_to_pipe(void *context, const unsigned char *bytes, size_t length);

// How output to a descriptor is drained.
struct output_kind {
    output_drain_function *drain;  // drain_to_pipe or drain_to_file
    bool line_buffered;            // a terminal: lines show as they are found
};

// The drain `fd` wants (a pipe's or a socket's, else a file's), and whether
// output to it is line buffered.
output_kind output_kind_of(int fd);

#endif
