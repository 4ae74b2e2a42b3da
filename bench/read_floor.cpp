// What any scan must pay beyond cat's reading: the file read as the
// programs read it, 128 KiB at a time, with each block's bytes looked at
// once more and nothing written. Two floors, below which no version of the
// programs can go on the processor at hand:
//
//   read_floor touch FILE    every byte loaded once more
//   read_floor pairs FILE    every position tested for two bytes, as the
//                            prefilter does (`c=`, the pair it tests for
//                            src=")
//   read_floor map FILE      every byte loaded once, in place: the file
//                            mapped 4 MiB at a time, as the programs map
//                            it, with their prefetch 4 KiB ahead
//
// Written as plain loops, which the compiler makes vector code of, for
// AVX2 where the processor has it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#define FLOOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FLOOR_CLONES
#endif

// The OR of the bytes: each loaded, nothing else.
FLOOR_CLONES static unsigned char touch(const unsigned char *at, size_t size)
{
    unsigned char any = 0;
    for (size_t i = 0; i < size; ++i)
        any |= at[i];
    return any;
}

// Whether `c=` stands anywhere: two compares a position.
FLOOR_CLONES static unsigned char pairs(const unsigned char *at, size_t size)
{
    unsigned char any = 0;
    for (size_t i = 0; i + 1 < size; ++i)
        any |= (unsigned char)((at[i] == 'c') & (at[i + 1] == '='));
    return any;
}

// The OR of the bytes, asking for the bytes 4 KiB ahead every 256.
FLOOR_CLONES static unsigned char touch_prefetching(const unsigned char *at, size_t size)
{
    unsigned char any = 0;
    size_t i = 0;
    for (; i + 256 <= size; i += 256) {
        for (size_t k = 0; k < 256; k += 64)
            __builtin_prefetch(at + i + 4096 + k);
        for (size_t k = 0; k < 256; ++k)
            any |= at[i + k];
    }
    for (; i < size; ++i)
        any |= at[i];
    return any;
}

// The file mapped a window at a time and each window touched in place.
static int touch_mapped(int fd, const char *name)
{
    struct stat status;
    if (fstat(fd, &status) != 0) {
        fprintf(stderr, "read_floor: %s: %s\n", name, strerror(errno));
        return 2;
    }
    const size_t window = 4 << 20;
    const size_t size = (size_t)status.st_size;
    unsigned char seen = 0;
    for (size_t offset = 0; offset < size; offset += window) {
        const size_t length = size - offset < window ? size - offset : window;
        void *mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, (off_t)offset);
        if (mapped == MAP_FAILED) {
            fprintf(stderr, "read_floor: %s: %s\n", name, strerror(errno));
            return 2;
        }
        seen |= touch_prefetching(static_cast<const unsigned char *>(mapped), length);
        munmap(mapped, length);
    }
    printf("%d\n", seen);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "touch") != 0 && strcmp(argv[1], "pairs") != 0 &&
                      strcmp(argv[1], "map") != 0)) {
        fprintf(stderr, "usage: read_floor touch|pairs|map FILE\n");
        return 2;
    }
    unsigned char (*look)(const unsigned char *, size_t) = argv[1][0] == 't' ? touch : pairs;
    const int fd = open(argv[2], O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "read_floor: %s: %s\n", argv[2], strerror(errno));
        return 2;
    }
    if (argv[1][0] == 'm')
        return touch_mapped(fd, argv[2]);
    static unsigned char buffer[128 * 1024];
    unsigned char seen = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "read_floor: %s: %s\n", argv[2], strerror(errno));
            return 2;
        }
        if (got == 0)
            break;
        seen |= look(buffer, (size_t)got);
    }
    close(fd);
    // Printed, so that the loops are not left out.
    printf("%d\n", seen);
    return 0;
}
