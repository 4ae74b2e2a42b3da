// Reading a child's output up to a point the test waits for, and changing
// the file it reads there.
#pragma once

#include <fcntl.h>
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

// Cuts the file `path` to `at` bytes, or with `grow` appends lines of values
// until `at` bytes are added; `content`, what the file held, follows it.
// False when the file could not be changed.
inline bool change_file(const std::string &path, bool grow, size_t at, std::string *content)
{
    if (!grow) {
        content->resize(at);
        return truncate(path.c_str(), (off_t)at) == 0;
    }
    std::string more;
    for (size_t i = 0; more.size() < at; ++i)
        more += "<a href=\"/w/" + std::to_string(i) + "\">\n";
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return false;
    const bool whole = write(fd, more.data(), more.size()) == (ssize_t)more.size();
    close(fd);
    *content += more;
    return whole;
}
