// Reading a child's output up to a point the test waits for.
#pragma once

#include <poll.h>
#include <string>
#include <unistd.h>

// Reads `fd` until `marker` has come; false after a minute without a byte.
inline bool read_until(int fd, const std::string &marker, std::string *into)
{
    while (into->find(marker) == std::string::npos) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 60000) <= 0)
            return false;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        into->append(chunk, (size_t)got);
    }
    return true;
}
