/*
 * Passes each message as an array of string pieces to writev, without joining them first. File
 * names go through quoted_name, which returns either the caller's own pointer or one shared static
 * buffer, so a message can hold only one quoted name and must be written before the next name is
 * quoted.
 */
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

void write_message(int fd, const char *const *pieces, int count)
{
    struct iovec parts[8];
    for (int i = 0; i < count; ++i) {
        parts[i].iov_base = const_cast<char *>(pieces[i]);
        parts[i].iov_len = strlen(pieces[i]);
    }
    // EINTR means the signal came before anything was written, so repeating the call cannot print
    // a piece twice.
    while (writev(fd, parts, count) < 0 && errno == EINTR) {
    }
}

// Linux limits one argument to 128 KiB, so the longest escape fits.
static char quoted_storage[4 * 128 * 1024 + 8];

static bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f;
}

const char *quoted_name(const char *name, bool always)
{
    bool control = false, quote = false;
    for (const char *p = name; *p != '\0'; ++p) {
        control |= is_control((unsigned char)*p);
        quote |= *p == '\'';
    }
    if (!control && name[0] != '\0' && !always)
        return name;

    char *out = quoted_storage;
    // The 8 bytes kept back cover the worst case: a four-byte escape begun at last - 1 ends at
    // last + 3, then the dots, the closing quote and the NUL fill the buffer exactly.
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
        // Inside plain quotes a backslash stands for itself; only the $'...' form needs it
        // escaped.
        if (!escaped || (!is_control(byte) && byte != '\\' && byte != '\'')) {
            *out++ = (char)byte;
            continue;
        }
        *out++ = '\\';
        // The octal fallback has a fixed three digits, so a digit following in the name is not
        // taken into the escape: 0x7f gives 1, 7, 7.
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

void report(const char *name, const char *what, int error)
{
    const char *pieces[] = {name, ": ", what, ": ", strerror(error), "\n"};
    write_message(STDERR_FILENO, pieces, 6);
}

void report_open_failed(const char *name, const char *file, int error,
                        const char *manual)
{
    if (file[0] == '-' && error == ENOENT) {
        const char *pieces[] = {name, ": ", quoted_name(file, false), ": ",
                                strerror(error),
                                " (every argument is a file name: see man ",
                                manual, ")\n"};
        write_message(STDERR_FILENO, pieces, 8);
    } else {
        report(name, quoted_name(file, false), error);
    }
}

void report_extra_operands(const char *name, int count, const char *first)
{
    char number[24];
    char *digits = number + sizeof number;
    *--digits = '\0';
    // Fills the array from its end, and the test comes last so that 0 still gives one digit.
    do
        *--digits = (char)('0' + count % 10);
    while ((count /= 10) > 0);
    const char *pieces[] = {name,   ": extra operand ", quoted_name(first, true),
                            " ignored (", digits,
                            " in all): one file is read per run\n"};
    write_message(STDERR_FILENO, pieces, 6);
}

char *put_decimal(char *at, uint64_t value)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The digits were stored lowest first, 120 as 0, 2, 1, so they are copied backwards; no NUL is
    // added.
    while (count > 0)
        *at++ = digits[--count];
    return at;
}
