/*
 * Alternates between reading a block and scanning it until the input ends or a read or write
 * fails. The scan state is carried from one block to the next, so a pattern or value cut between
 * two reads goes on where it stopped.
 */
#include "scan_input.h"

#include "descriptors.h"

#include <cerrno>

scan_result scan_values_from(int input_fd, scan_state state,
                             const attribute_pattern *pattern, const scan_path *path,
                             unsigned char *buffer, size_t buffer_size,
                             output_buffer *out, bool line_buffered)
{
    for (;;) {
        ssize_t got = read_some(input_fd, buffer, buffer_size);
        if (got < 0)
            return {scan_read_failed, errno, state.copying};
        if (got == 0)
            return {scan_finished, 0, state.copying};
        path->scan_block(pattern, &state, buffer, buffer + got, out);
        // Flushing before the test below lets a failed flush end the scan at once, not after
        // another read that may wait.
        if (line_buffered)
            output_flush_lines(out);
        if (out->failed)
            return {scan_write_failed, out->error, state.copying};
    }
}

scan_result scan_values(int input_fd, const attribute_pattern *pattern,
                        const scan_path *path, unsigned char *buffer,
                        size_t buffer_size, output_buffer *out,
                        bool line_buffered)
{
    return scan_values_from(input_fd, {false, 0}, pattern, path, buffer, buffer_size, out,
                            line_buffered);
}
