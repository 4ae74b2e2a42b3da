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
// touch and map load with the widest vectors the processor has (512 bits
// where it has AVX-512, as the programs' widest path does), four loads in
// flight; pairs is a plain loop, which the compiler makes AVX2 code of
// where the processor has it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define FLOOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FLOOR_CLONES
#endif

// The OR of the bytes, each loaded once: for a tail.
static unsigned char or_bytes_plain(const unsigned char *at, size_t size)
{
    unsigned char any = 0;
    for (size_t i = 0; i < size; ++i)
        any |= at[i];
    return any;
}

// Each loop takes 256 bytes a turn into four registers, asking with
// `prefetch` for the bytes 4 KiB ahead.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) static unsigned char or_bytes_512(const unsigned char *at,
                                                                    size_t size, bool prefetch)
{
    __m512i r[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
    size_t i = 0;
    for (; i + 256 <= size; i += 256) {
        if (prefetch)
            for (size_t k = 0; k < 256; k += 64)
                __builtin_prefetch(at + i + 4096 + k);
        for (int k = 0; k < 4; ++k)
            r[k] = _mm512_or_si512(r[k], _mm512_loadu_si512(at + i + 64 * k));
    }
    alignas(64) unsigned char lanes[64];
    _mm512_store_si512(lanes, _mm512_or_si512(_mm512_or_si512(r[0], r[1]),
                                              _mm512_or_si512(r[2], r[3])));
    return or_bytes_plain(lanes, 64) | or_bytes_plain(at + i, size - i);
}

__attribute__((target("avx2"))) static unsigned char or_bytes_256(const unsigned char *at,
                                                                 size_t size, bool prefetch)
{
    __m256i r[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
    size_t i = 0;
    for (; i + 256 <= size; i += 256) {
        if (prefetch)
            for (size_t k = 0; k < 256; k += 64)
                __builtin_prefetch(at + i + 4096 + k);
        for (int k = 0; k < 8; ++k)
            r[k % 4] = _mm256_or_si256(r[k % 4],
                                       _mm256_loadu_si256((const __m256i *)(at + i + 32 * k)));
    }
    alignas(32) unsigned char lanes[32];
    _mm256_store_si256((__m256i *)lanes, _mm256_or_si256(_mm256_or_si256(r[0], r[1]),
                                                         _mm256_or_si256(r[2], r[3])));
    return or_bytes_plain(lanes, 32) | or_bytes_plain(at + i, size - i);
}

static unsigned char or_bytes_128(const unsigned char *at, size_t size, bool prefetch)
{
    __m128i r[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                    _mm_setzero_si128()};
    size_t i = 0;
    for (; i + 256 <= size; i += 256) {
        if (prefetch)
            for (size_t k = 0; k < 256; k += 64)
                __builtin_prefetch(at + i + 4096 + k);
        for (int k = 0; k < 16; ++k)
            r[k % 4] = _mm_or_si128(r[k % 4], _mm_loadu_si128((const __m128i *)(at + i + 16 * k)));
    }
    alignas(16) unsigned char lanes[16];
    _mm_store_si128((__m128i *)lanes,
                    _mm_or_si128(_mm_or_si128(r[0], r[1]), _mm_or_si128(r[2], r[3])));
    return or_bytes_plain(lanes, 16) | or_bytes_plain(at + i, size - i);
}
#else
static unsigned char or_bytes_wide(const unsigned char *at, size_t size, bool prefetch)
{
    unsigned char any = 0;
    size_t i = 0;
    for (; i + 256 <= size; i += 256) {
        if (prefetch)
            for (size_t k = 0; k < 256; k += 64)
                __builtin_prefetch(at + i + 4096 + k);
        any |= or_bytes_plain(at + i, 256);
    }
    return any | or_bytes_plain(at + i, size - i);
}
#endif

typedef unsigned char or_bytes_function(const unsigned char *, size_t, bool);

// The widest of them the processor runs.
static or_bytes_function *widest_or_bytes()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        return or_bytes_512;
    if (__builtin_cpu_supports("avx2"))
        return or_bytes_256;
    return or_bytes_128;
#else
    return or_bytes_wide;
#endif
}

static or_bytes_function *const or_bytes = widest_or_bytes();

// Every byte loaded once, nothing else.
static unsigned char touch(const unsigned char *at, size_t size)
{
    return or_bytes(at, size, false);
}

// Whether `c=` stands anywhere: two compares a position.
FLOOR_CLONES static unsigned char pairs(const unsigned char *at, size_t size)
{
    unsigned char any = 0;
    for (size_t i = 0; i + 1 < size; ++i)
        any |= (unsigned char)((at[i] == 'c') & (at[i + 1] == '='));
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
        seen |= or_bytes(static_cast<const unsigned char *>(mapped), length, true);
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
