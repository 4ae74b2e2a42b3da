#include "extraction_main.h"

#include "quoted_value_scanner.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

// A file name as messages show it. Empty names and names holding control
// bytes are quoted as a shell would read them back: '' for the empty name,
// $'...' with \t, \n, \r, \\, \' and three-digit octal escapes (\033) for
// the rest. Other names are shown as they are, or, with `always`, in single
// quotes ($'...' if they hold one). Bytes above 0x7f pass unchanged.
// Linux limits one argument to 128 KiB, so the longest escape fits; a
// longer name is cut and marked with "...".
static char quoted_storage[4 * 128 * 1024 + 8];

static bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f;
}

static const char *quoted_name(const char *name, bool always)
{
    bool control = false, quote = false;
    for (const char *p = name; *p != '\0'; ++p) {
        control |= is_control((unsigned char)*p);
        quote |= *p == '\'';
    }
    if (!control && name[0] != '\0' && !always)
        return name;

    char *out = quoted_storage;
    char *const last = quoted_storage + sizeof quoted_storage - 8;
    bool escaped = control || quote;
    if (escaped)
        *out++ = '$';
    *out++ = '\'';
    for (const unsigned char *p = (const unsigned char *)name; *p != 0; ++p) {
        if (out >= last) {
            memcpy(out, "...", 3);
            out += 3;
            break;
        }
        unsigned char byte = *p;
        if (!escaped || (!is_control(byte) && byte != '\\' && byte != '\'')) {
            *out++ = (char)byte;
            continue;
        }
        *out++ = '\\';
        if (byte == '\t')
            *out++ = 't';
        else if (byte == '\n')
            *out++ = 'n';
        else if (byte == '\r')
            *out++ = 'r';
        else if (byte == '\\' || byte == '\'')
            *out++ = (char)byte;
        else {
            *out++ = (char)('0' + (byte >> 6));
            *out++ = (char)('0' + ((byte >> 3) & 7));
            *out++ = (char)('0' + (byte & 7));
        }
    }
    *out++ = '\'';
    *out = '\0';
    return quoted_storage;
}

// "name: what: reason" on standard error.
static void report(const char *name, const char *what, int error)
{
    const char *pieces[] = {name, ": ", what, ": ", strerror(error), "\n"};
    write_message(STDERR_FILENO, pieces, 6);
}

// "name: extra operand 'first' ignored (N in all): one file is read per run",
// N counting every operand after the one read.
static void report_extra_operands(const char *name, int count, const char *first)
{
    char number[24];
    char *digits = number + sizeof number;
    *--digits = '\0';
    do
        *--digits = (char)('0' + count % 10);
    while ((count /= 10) > 0);
    const char *pieces[] = {name,   ": extra operand ", quoted_name(first, true),
                            " ignored (", digits,
                            " in all): one file is read per run\n"};
    write_message(STDERR_FILENO, pieces, 6);
}

// Writes all of `length` bytes. A write that takes nothing is a failure,
// reported as a full device, never a reason to try again.
static bool write_all(int fd, const unsigned char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, POLLOUT))
                continue;
            return false;
        }
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += put;
        length -= (size_t)put;
    }
    return true;
}

// The output buffer's drain into a file, a device or a terminal: writes on
// one open file are serialised, so whole lines in a write of any size stay
// whole beside other runs' writes.
static bool drain_to_file(void *context, const unsigned char *bytes, size_t length)
{
    return write_all(*static_cast<int *>(context), bytes, length);
}

// The drain into a pipe or a socket, which other runs may share: writes of
// up to PIPE_BUF bytes are never interleaved with others', so each write is
// the longest run of whole lines that fits in PIPE_BUF. A line longer than
// that goes out in one write of its own, as whole as the pipe allows.
static bool drain_to_pipe(void *context, const unsigned char *bytes, size_t length)
{
    const int fd = *static_cast<int *>(context);
    while (length > PIPE_BUF) {
        size_t piece = whole_lines_length(bytes, PIPE_BUF);
        if (piece == 0) {
            // One line longer than PIPE_BUF: up to its end.
            const void *line_end = memchr(bytes + PIPE_BUF, '\n', length - PIPE_BUF);
            piece = line_end == nullptr
                        ? length
                        : (size_t)(static_cast<const unsigned char *>(line_end) - bytes) + 1;
        }
        if (!write_all(fd, bytes, piece))
            return false;
        bytes += piece;
        length -= piece;
    }
    return write_all(fd, bytes, length);
}

input_choice select_input(int argc, char **argv)
{
    if (argc < 2) {
        if (isatty(STDIN_FILENO))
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
        // On a terminal the message is for the user; into a file or a pipe
        // it would pass for a value, so it goes to standard error there.
        const char *pieces[] = {name, no_input_text};
        write_message(isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDERR_FILENO,
                      pieces, 2);
        return extraction_no_input;
    }
    // Only the first operand is read; the others are named once at the end.
    const int extra_operands = argc > 2 ? argc - 2 : 0;
    if (input.kind == input_open_failed) {
        // A missing file named like an option was most likely meant as one:
        // the same line says why it was taken as a file.
        if (input.label[0] == '-' && input.error == ENOENT) {
            const char *pieces[] = {name, ": ", quoted_name(input.label, false), ": ",
                                    strerror(input.error),
                                    " (every argument is a file name: see man ",
                                    program_name, ")\n"};
            write_message(STDERR_FILENO, pieces, 8);
        } else {
            report(name, quoted_name(input.label, false), input.error);
        }
        if (extra_operands > 0)
            report_extra_operands(name, extra_operands, argv[2]);
        return extraction_io_error;
    }

    attribute_pattern pattern;
    attribute_pattern_init(&pattern, pattern_text);

    int output_fd = STDOUT_FILENO;
    struct stat output_status;
    const bool shared_pipe =
        fstat(output_fd, &output_status) == 0 &&
        (S_ISFIFO(output_status.st_mode) || S_ISSOCK(output_status.st_mode));
    output_buffer out;
    output_buffer_init(&out, output_storage, sizeof output_storage,
                       shared_pipe ? drain_to_pipe : drain_to_file, &output_fd);
    bool line_buffered = !shared_pipe && isatty(output_fd);

    scan_result result =
        scan_values(input.fd, &pattern, scan_path_best(), input_buffer,
                    sizeof input_buffer, &out, line_buffered);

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
