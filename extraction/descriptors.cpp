/*
 * Repeats calls that a signal interrupts and waits out descriptors that are not ready. Both drains
 * end in write_all, which carries on after short writes; the pipe drain first cuts its bytes at
 * line ends. output_kind_of picks between them by the descriptor's type.
 */
#include "descriptors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

bool wait_until_ready(int fd, short events)
{
    struct pollfd ready = {fd, events, 0};
    // An error or hang-up also ends the wait with true; the repeated read or write then reports
    // it.
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Whether a call that failed with errno should be made again: after a
// signal, or once a non-blocking `fd` is ready for `events`.
static bool try_again(int fd, short events)
{
    if (errno == EINTR)
        return true;
    // If the wait itself fails, errno is poll's, and the caller reports that.
    return (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, events);
}

int open_for_reading(const char *path)
{
    int fd;
    do
        fd = open(path, O_RDONLY);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t read_some(int fd, void *buffer, size_t size)
{
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0 || !try_again(fd, POLLIN))
            return got;
    }
}

bool write_all(int fd, const unsigned char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (put < 0) {
            if (try_again(fd, POLLOUT))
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

bool drain_to_file(void *context, const unsigned char *bytes, size_t length)
{
    return write_all(*static_cast<int *>(context), bytes, length);
}

bool drain_to_pipe(void *context, const unsigned char *bytes, size_t length)
{
    const int fd = *static_cast<int *>(context);
    while (length > PIPE_BUF) {
        size_t piece = whole_lines_length(bytes, PIPE_BUF);
        if (piece == 0) {
            // One line longer than PIPE_BUF: up to its end.
            const void *line_end = memchr(bytes + PIPE_BUF, '\n', length - PIPE_BUF);
            // The first PIPE_BUF bytes hold no line end, so the search starts after them. With
            // PIPE_BUF 4096 and the line feed at index 4999, the piece is 5000 bytes; with none,
            // everything left goes.
            piece = line_end == nullptr
                        ? length
                        : (size_t)(static_cast<const unsigned char *>(line_end) - bytes) + 1;
        }
        if (!write_all(fd, bytes, piece))
            return false;
        bytes += piece;
        length -= piece;
    }
    // At most PIPE_BUF bytes remain, perhaps ending in an open line; zero writes nothing.
    return write_all(fd, bytes, length);
}

output_kind output_kind_of(int fd)
{
    struct stat status;
    // A failed fstat counts as not shared, which selects drain_to_file.
    const bool shared_pipe = fstat(fd, &status) == 0 &&
                             (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    if (shared_pipe)
        return {drain_to_pipe, false};
    return {drain_to_file, isatty(fd) == 1};
}
