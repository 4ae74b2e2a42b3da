#include "scan_input.h"

#include "descriptors.h"

#include <cerrno>

scan_result scan_values(int input_fd, const attribute_pattern *pattern,
                        const scan_path *path, unsigned char *buffer,
                        size_t buffer_size, output_buffer *out,
                        bool line_buffered)
{
    scan_state state = {false, 0};
    for (;;) {
        ssize_t got = read_some(input_fd, buffer, buffer_size);
        if (got < 0)
            return {scan_read_failed, errno};
        if (got == 0)
            return {scan_finished, 0};
        path->scan_block(pattern, &state, buffer, buffer + got, out);
        if (line_buffered)
            output_flush_lines(out);
        if (out->failed)
            return {scan_write_failed, out->error};
    }
}
