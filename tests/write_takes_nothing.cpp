// Preloaded into a program under test: every write to standard output
// returns 0, as a device that takes nothing would. A program that keeps
// retrying is ended with status 99 so that the test fails instead of hanging.
#include <cstddef>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *bytes, size_t length)
{
    static int tries;
    if (fd != STDOUT_FILENO)
        return syscall(SYS_write, fd, bytes, length);
    if (++tries > 1000)
        _exit(99);
    return 0;
}
