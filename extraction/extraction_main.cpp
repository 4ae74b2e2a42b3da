#include "extraction_main.h"

#include "quoted_value_scanner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

// Sized to stay in the core's cache between the kernel's copy and the scan.
alignas(64) static unsigned char input_buffer[128 * 1024];
alignas(64) static unsigned char output_storage[128 * 1024];

static const char *const no_input_text =
    ": no file specified and no input from a pipe\n";

// Writes the pieces as one message; a failure to report has nowhere to go.
static void write_message(int fd, const char *const *pieces, int count)
{
    struct iovec parts[8];
    for (int i = 0; i < count; ++i) {
        parts[i].iov_base = const_cast<char *>(pieces[i]);
        parts[i].iov_len = strlen(pieces[i]);
    }
    while (writev(fd, parts, count) < 0 && errno == EINTR) {
    }
}

// "name: what: reason" on standard error.
static void report(const char *name, const char *what, int error)
{
    const char *pieces[] = {name, ": ", what, ": ", strerror(error), "\n"};
    write_message(STDERR_FILENO, pieces, 6);
}

static bool write_all(void *context, const unsigned char *bytes, size_t length)
{
    int fd = *static_cast<int *>(context);
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += put;
        length -= (size_t)put;
    }
    return true;
}

input_choice select_input(int argc, char **argv)
{
    if (argc < 2) {
        if (isatty(fileno(stdin)))
            return {input_none, -1, nullptr, 0};
        return {input_ready, STDIN_FILENO, "standard input", 0};
    }
    int fd;
    do
        fd = open(argv[1], O_RDONLY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return {input_open_failed, -1, argv[1], errno};
    return {input_ready, fd, argv[1], 0};
}

int extraction_main(int argc, char **argv, const char *pattern_text,
                    const char *program_name)
{
    const char *name =
        argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0]
                                                             : program_name;

    input_choice input = select_input(argc, argv);
    if (input.kind == input_none) {
        const char *pieces[] = {name, no_input_text};
        write_message(STDOUT_FILENO, pieces, 2);
        return extraction_no_input;
    }
    if (input.kind == input_open_failed) {
        report(name, input.label, input.error);
        return extraction_io_error;
    }

    attribute_pattern pattern;
    attribute_pattern_init(&pattern, pattern_text);

    int output_fd = STDOUT_FILENO;
    output_buffer out;
    output_buffer_init(&out, output_storage, sizeof output_storage, write_all,
                       &output_fd);
    bool line_buffered = isatty(output_fd);

    scan_result result =
        scan_values(input.fd, &pattern, scan_path_best(), input_buffer,
                    sizeof input_buffer, &out, line_buffered);

    int status = extraction_ok;
    if (result.outcome == scan_read_failed) {
        report(name, input.label, result.error);
        status = extraction_io_error;
    }
    // The values found before a read error are still written.
    if (!output_flush(&out) ||
        (close(output_fd) != 0 && errno != EINTR && errno != EBADF)) {
        report(name, "write error", out.failed ? out.error : errno);
        status = extraction_io_error;
    }
    return status;
}
