// One descriptor's input read to its end and scanned a block at a time,
// the values going into an output buffer.
#ifndef EXTRACTION_SCAN_INPUT_H
#define EXTRACTION_SCAN_INPUT_H

#include "output_buffer.h"
#include "quoted_value_scanner.h"

#include <cstddef>

// How a whole scan ended; on a failure `error` holds the errno.
enum scan_outcome {
    scan_finished,      // end of input met, all output handed to `out`
    scan_read_failed,
    scan_write_failed,
};

struct scan_result {
    scan_outcome outcome;
    int error;
    bool value_open;    // the scan stopped inside a value
};

// Reads `input_fd` to its end through `buffer`, scanning each block as it
// arrives. With `line_buffered`, every complete line is written out before
// the next read, so values show while the input is still open. Output still
// buffered at the end is left in `out` for the caller to flush.
scan_result scan_values(int input_fd, const attribute_pattern *pattern,
                        const scan_path *path, unsigned char *buffer,
                        size_t buffer_size, output_buffer *out,
                        bool line_buffered);

// The same, going on from `state`, where an earlier scan of the same input
// stopped.
scan_result scan_values_from(int input_fd, scan_state state,
                             const attribute_pattern *pattern, const scan_path *path,
                             unsigned char *buffer, size_t buffer_size,
                             output_buffer *out, bool line_buffered);

#endif
