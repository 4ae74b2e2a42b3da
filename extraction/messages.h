// The programs' messages on standard error, each written in one call:
// "name: what: reason", with file names quoted so that a name holding
// control bytes cannot forge the terminal's output.
#ifndef EXTRACTION_MESSAGES_H
#define EXTRACTION_MESSAGES_H

#include <cstdint>

// Writes the decimal digits of `value` at `at`; returns the end.
char *put_decimal(char *at, uint64_t value);

// Writes the pieces (at most 8) as one message; a failure to report has
// nowhere to go.
void write_message(int fd, const char *const *pieces, int count);

// A file name as messages show it. Empty names and names holding control
// bytes are quoted as a shell would read them back: '' for the empty name,
// $'...' with \t, \n, \r, \\, \' and three-digit octal escapes (\033) for
// the rest. Other names are shown as they are, or, with `always`, in single
// quotes ($'...' if they hold one). Bytes above 0x7f pass unchanged. The
// result lives in one static buffer, valid until the next call; a name
// longer than the longest argument Linux takes (128 KiB) is cut and marked
// with "...".
const char *quoted_name(const char *name, bool always);

// "name: what: reason" on standard error, the reason strerror(error).
void report(const char *name, const char *what, int error);

// A file that could not be opened, as "name: file: reason". A missing file
// named like an option was most likely meant as one: the same line then
// says why it was taken as a file, pointing to `manual`'s page.
void report_open_failed(const char *name, const char *file, int error,
                        const char *manual);

// "name: extra operand 'first' ignored (N in all): one file is read per run",
// N counting every operand after the one read.
void report_extra_operands(const char *name, int count, const char *first);

#endif
