// A regular file scanned in place: mapped a window at a time, scanned
// without the copy read() makes, and read() again from where it is safe
// once the file changes under the mapping.
//
// A file truncated while mapped gives what the read() loop gives on the
// truncated file: a page past the new end raises SIGBUS, which a handler
// turns into a return to the last checkpoint; bytes of a last page past
// the new end read as zeros without a fault, so the file's size is checked
// again before any output leaves the buffer, and at the end of each
// window. Output is written only at those checks, and each checkpoint is
// taken right after one (scan state, file offset and the buffer's fill),
// so going back to it drops what the scan found since and nothing else;
// from there the file is read with read() to its end. A size unchanged
// under a new status change time (a cut and a regrowth between two checks)
// counts as a cut. A file that grew is read with read() past its size at
// the start. Any other SIGBUS (sent, or for an address outside the window)
// takes its default action.
#ifndef EXTRACTION_MAPPED_INPUT_H
#define EXTRACTION_MAPPED_INPUT_H

#include "descriptors.h"
#include "output_buffer.h"
#include "quoted_value_scanner.h"
#include "scan_input.h"

#include <cstddef>

// How a mapped file is taken: `window` bytes mapped at a time (a multiple
// of the page size, and of 2 MiB where the page cache holds large folios),
// scanned `block` bytes at a time. With `large_pages_only`, a window of 2
// MiB or more is scanned in place only where its first 2 MiB come mapped as
// one page, and the rest of the file is read once one does not; a window
// of less is scanned in place only after one that did.
struct mapping_shape {
    size_t window;
    size_t block;
    bool large_pages_only;
};

// The programs' blocks: the output buffer holds one block's values beside
// a line of read_block_size bytes, so that such a line is never cut.
enum {
    mapped_block_size = 64 * 1024,
    output_buffer_size = read_block_size + mapped_block_size + 64,
};

// The programs' shape.
extern const mapping_shape program_mapping;

// Scans the regular file `fd`, open at its start, of `size` bytes when it
// was opened, mapped as `shape` says; `buffer` serves the read() loop that
// takes over after a change, past the mapped size, or where the file cannot
// be mapped. Outcome and output as scan_values gives them.
scan_result scan_mapped(int fd, unsigned long long size, const attribute_pattern *pattern,
                        const scan_path *path, unsigned char *buffer, size_t buffer_size,
                        output_buffer *out, bool line_buffered, const mapping_shape *shape);

// A last act (async-signal-safe) before a SIGBUS that is not the guard's
// ends the process: the batch program removes the output it was writing.
void set_fatal_fault_action(void (*last_act)());

// Whether a scan in place is running under its fault guard, when output
// must never be drained (a fault would take back what was written). For
// the tests.
bool scanning_in_place();

// Scans a file the program opened itself: mapped where that pays (a
// regular file, big enough, on a file system where mapping is cheaper than
// read()), else read. Standard input is never mapped: use scan_values.
scan_result scan_opened_file(int fd, const attribute_pattern *pattern, const scan_path *path,
                             unsigned char *buffer, size_t buffer_size, output_buffer *out,
                             bool line_buffered);

#endif
