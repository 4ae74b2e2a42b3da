#include "extraction_main.h"

#include "descriptors.h"
#include "mapped_input.h"
#include "messages.h"
#include "scan_input.h"

#include <cerrno>
#include <unistd.h>

alignas(64) static unsigned char input_buffer[read_block_size];
alignas(64) static unsigned char output_storage[output_buffer_size];

// Where the input comes from, as decided by the command line and standard
// input.
enum input_kind {
    input_ready,          // `fd` is open for reading
    input_none,           // no argument, and standard input is a terminal
    input_open_failed,    // the named file could not be opened: `error`
};

struct input_choice {
    input_kind kind;
    int fd;
    const char *label;    // the file name, or "standard input"
    int error;
};

// The first argument names the input file; none is an option. With no
// argument the input is standard input, unless that is a terminal. Further
// arguments are not read (the program body reports them).
static input_choice select_input(int argc, char **argv)
{
    if (argc < 2) {
        if (isatty(STDIN_FILENO))
            return {input_none, -1, nullptr, 0};
        return {input_ready, STDIN_FILENO, "standard input", 0};
    }
    const int fd = open_for_reading(argv[1]);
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
    // Only the first operand is read; the others are named once at the end.
    const int extra_operands = argc > 2 ? argc - 2 : 0;

    input_choice input = select_input(argc, argv);
    if (input.kind == input_none) {
        // On a terminal the message is for the user; into a file or a pipe
        // it would pass for a value, so it goes to standard error there.
        const char *pieces[] = {name, ": no file specified and no input from a pipe\n"};
        write_message(isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDERR_FILENO,
                      pieces, 2);
        return extraction_no_input;
    }
    if (input.kind == input_open_failed) {
        report_open_failed(name, input.label, input.error, program_name);
        if (extra_operands > 0)
            report_extra_operands(name, extra_operands, argv[2]);
        return extraction_io_error;
    }

    attribute_pattern pattern;
    attribute_pattern_init(&pattern, pattern_text);
    int output_fd = STDOUT_FILENO;
    const output_kind kind = output_kind_of(output_fd);
    output_buffer out;
    output_buffer_init(&out, output_storage, sizeof output_storage, kind.drain,
                       &output_fd);

    // A file named is mapped where that pays; standard input is read as it
    // comes, whatever it is.
    scan_result result =
        argc < 2
            ? scan_values(input.fd, &pattern, scan_path_best(), input_buffer,
                          sizeof input_buffer, &out, kind.line_buffered)
            : scan_opened_file(input.fd, &pattern, scan_path_best(), input_buffer,
                               sizeof input_buffer, &out, kind.line_buffered);

    int status = extraction_ok;
    if (result.outcome == scan_read_failed) {
        report(name, quoted_name(input.label, false), result.error);
        status = extraction_io_error;
    }
    // The values found before a read error are still written.
    if (!output_flush(&out) ||
        (close(output_fd) != 0 && errno != EINTR && errno != EBADF)) {
        report(name, "write error", out.failed ? out.error : errno);
        status = extraction_io_error;
    }
    if (extra_operands > 0) {
        report_extra_operands(name, extra_operands, argv[2]);
        status = extraction_io_error;
    }
    return status;
}
