#include "quoted_value_scanner.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCAN_HAVE_X86 1
#endif

// ---- output ---------------------------------------------------------------

static bool output_drain(output_buffer *out, const unsigned char *bytes,
                         size_t length)
{
    if (out->drain(out->context, bytes, length))
        return true;
    out->failed = true;
    out->error = errno;
    return false;
}

bool output_flush(output_buffer *out)
{
    if (out->failed)
        return false;
    if (out->used == 0)
        return true;
    if (!output_drain(out, out->data, out->used))
        return false;
    out->used = 0;
    return true;
}

bool output_flush_lines(output_buffer *out)
{
    if (out->failed)
        return false;
    size_t end = out->used;
    while (end > 0 && out->data[end - 1] != '\n')
        --end;
    if (end == 0)
        return true;
    if (!output_drain(out, out->data, end))
        return false;
    memmove(out->data, out->data + end, out->used - end);
    out->used -= end;
    return true;
}

void output_append_slow(output_buffer *out, const unsigned char *bytes,
                        size_t length)
{
    if (!output_flush(out))
        return;
    // A run at least as long as the buffer goes straight out uncopied.
    if (length >= out->capacity) {
        output_drain(out, bytes, length);
        return;
    }
    memcpy(out->data, bytes, length);
    out->used = length;
}

// ---- pattern --------------------------------------------------------------

bool attribute_pattern_init(attribute_pattern *pattern, const char *text)
{
    size_t length = strlen(text);
    if (length == 0 || length > sizeof pattern->bytes)
        return false;
    memcpy(pattern->bytes, text, length);
    pattern->length = length;

    // The prefilter tests the first byte, the last byte that is neither
    // '=' nor '"', and the last byte. Each of the name's letters is common
    // in text, and the quote is common in markup; all three together, at
    // their distances, are rare anywhere but in a match.
    size_t name_end = length - 1;
    while (name_end > 0 && (pattern->bytes[name_end] == '=' ||
                            pattern->bytes[name_end] == '"'))
        --name_end;
    pattern->probe[0] = 0;
    pattern->probe[1] = name_end;
    pattern->probe[2] = length - 1;

    pattern->head = 0;
    pattern->head_mask = 0;
    for (size_t i = 0; i < length && i < 8; ++i) {
        pattern->head |= (unsigned long long)pattern->bytes[i] << (8 * i);
        pattern->head_mask |= 0xffULL << (8 * i);
    }

    // Only these bytes leave the matcher part way into the pattern; any
    // other byte puts it back at the start.
    memset(pattern->in_pattern, 0, sizeof pattern->in_pattern);
    for (size_t i = 0; i + 1 < length; ++i)
        pattern->in_pattern[pattern->bytes[i]] = true;
    return true;
}

// ---- candidate finders ----------------------------------------------------
//
// Each returns the first position in [from, end) where the whole pattern
// starts and fits before `end`, or null. They differ only in how many
// positions they test at a time.

// Whether the whole pattern stands at `at`, which has `room` bytes after it.
static inline bool pattern_at(const attribute_pattern *pattern,
                              const unsigned char *at, size_t room)
{
    const size_t n = pattern->length;
    if (room < n)
        return false;
    if (n <= 8 && room >= 8) {
        unsigned long long word;
        memcpy(&word, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        return ((word ^ pattern->head) & pattern->head_mask) == 0;
    }
    return memcmp(at, pattern->bytes, n) == 0;
}

// Tests each position in turn: the end of every vector path, and the whole
// of the scalar one.
static const unsigned char *find_tail(const attribute_pattern *pattern,
                                      const unsigned char *from,
                                      const unsigned char *end)
{
    const size_t n = pattern->length;
    const unsigned char first = pattern->bytes[0];
    for (; (size_t)(end - from) >= n; ++from)
        if (*from == first && pattern_at(pattern, from, (size_t)(end - from)))
            return from;
    return nullptr;
}

static const unsigned char *find_scalar(const attribute_pattern *pattern,
                                        const unsigned char *from,
                                        const unsigned char *end)
{
    return find_tail(pattern, from, end);
}

// Checks the candidates flagged in `mask`, lowest first.
template <typename mask_type>
static inline const unsigned char *
first_in_mask(const attribute_pattern *pattern, const unsigned char *base,
              const unsigned char *end, mask_type mask)
{
    while (mask != 0) {
        const unsigned char *at = base + __builtin_ctzll(mask);
        if (pattern_at(pattern, at, (size_t)(end - at)))
            return at;
        mask &= mask - 1;
    }
    return nullptr;
}

#if defined(__SSE2__)
static inline unsigned sse2_probe(const unsigned char *at, const size_t *probe,
                                  const __m128i *want)
{
    __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + probe[0])), want[0]);
    __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + probe[1])), want[1]);
    __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + probe[2])), want[2]);
    return (unsigned)_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), c));
}

static const unsigned char *find_sse2(const attribute_pattern *pattern,
                                      const unsigned char *from,
                                      const unsigned char *end)
{
    const size_t *probe = pattern->probe;
    const __m128i want[3] = {_mm_set1_epi8((char)pattern->bytes[probe[0]]),
                             _mm_set1_epi8((char)pattern->bytes[probe[1]]),
                             _mm_set1_epi8((char)pattern->bytes[probe[2]])};
    // Two vectors a step, so that a step without a candidate costs one
    // branch.
    while ((size_t)(end - from) >= probe[2] + 32) {
        unsigned mask = sse2_probe(from, probe, want) |
                        sse2_probe(from + 16, probe, want) << 16;
        if (mask != 0) {
            const unsigned char *at = first_in_mask(pattern, from, end, mask);
            if (at != nullptr)
                return at;
        }
        from += 32;
    }
    return find_tail(pattern, from, end);
}
#endif

#if defined(SCAN_HAVE_X86)
__attribute__((target("avx2"))) static inline unsigned long long
avx2_probe(const unsigned char *at, const size_t *probe, const __m256i *want)
{
    __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + probe[0])), want[0]);
    __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + probe[1])), want[1]);
    __m256i c = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + probe[2])), want[2]);
    return (unsigned)_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(a, b), c));
}

__attribute__((target("avx2"))) static const unsigned char *
find_avx2(const attribute_pattern *pattern, const unsigned char *from,
          const unsigned char *end)
{
    const size_t *probe = pattern->probe;
    const __m256i want[3] = {_mm256_set1_epi8((char)pattern->bytes[probe[0]]),
                             _mm256_set1_epi8((char)pattern->bytes[probe[1]]),
                             _mm256_set1_epi8((char)pattern->bytes[probe[2]])};
    while ((size_t)(end - from) >= probe[2] + 64) {
        unsigned long long mask = avx2_probe(from, probe, want) |
                                  avx2_probe(from + 32, probe, want) << 32;
        if (mask != 0) {
            const unsigned char *at = first_in_mask(pattern, from, end, mask);
            if (at != nullptr)
                return at;
        }
        from += 64;
    }
    return find_tail(pattern, from, end);
}
#endif

bool scan_path_available(scan_path path)
{
    switch (path) {
    case scan_path_scalar:
        return true;
    case scan_path_sse2:
#if defined(__SSE2__)
        return true;
#else
        return false;
#endif
    case scan_path_avx2:
#if defined(SCAN_HAVE_X86)
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    }
    return false;
}

scan_path scan_path_best()
{
    if (scan_path_available(scan_path_avx2))
        return scan_path_avx2;
    if (scan_path_available(scan_path_sse2))
        return scan_path_sse2;
    return scan_path_scalar;
}

const char *scan_path_name(scan_path path)
{
    switch (path) {
    case scan_path_scalar:
        return "scalar";
    case scan_path_sse2:
        return "sse2";
    case scan_path_avx2:
        return "avx2";
    }
    return "unknown";
}

// ---- the scan -------------------------------------------------------------

typedef const unsigned char *(*candidate_finder)(const attribute_pattern *,
                                                 const unsigned char *,
                                                 const unsigned char *);

template <candidate_finder find>
static void scan_block_with(const attribute_pattern *pattern, scan_state *state,
                            const unsigned char *at, const unsigned char *end,
                            output_buffer *out)
{
    const unsigned char *const p = pattern->bytes;
    const size_t n = pattern->length;
    bool copying = state->copying;
    size_t stage = state->stage;

    while (at < end) {
        if (copying) {
            const unsigned char *quote =
                (const unsigned char *)memchr(at, '"', (size_t)(end - at));
            if (quote == nullptr) {
                output_append(out, at, (size_t)(end - at));
                at = end;
                break;
            }
            output_append(out, at, (size_t)(quote - at));
            output_byte(out, '\n');
            at = quote + 1;
            copying = false;
            stage = 0;
            continue;
        }

        if (stage > 0) {
            // Part way into the pattern: step byte by byte, by the state
            // table, until the match completes or breaks. A byte that breaks
            // it is consumed, never retried as the pattern's first byte.
            while (at < end && stage > 0) {
                if (*at++ != p[stage]) {
                    stage = 0;
                } else if (++stage == n) {
                    copying = true;
                    stage = 0;
                }
            }
            continue;
        }

        // At stage 0. The next whole occurrence is a match unless a partial
        // match is still live where it starts. Recover the stage there: any
        // byte outside the pattern resets it, so replay only from the last
        // such byte (or from here, where the stage is known to be 0). The
        // replay cannot complete a match, as no occurrence starts earlier.
        const unsigned char *found = find(pattern, at, end);
        const unsigned char *until = found != nullptr ? found : end;
        const unsigned char *replay = until;
        while (replay > at && pattern->in_pattern[replay[-1]])
            --replay;
        size_t live = 0;
        for (; replay < until; ++replay)
            live = *replay == p[live] ? live + 1 : 0;

        if (found == nullptr) {
            stage = live;
            at = end;
        } else if (live == 0) {
            copying = true;
            at = found + n;
        } else {
            stage = live;
            at = found;
        }
    }

    state->copying = copying;
    state->stage = stage;
}

void scan_block(scan_path path, const attribute_pattern *pattern,
                scan_state *state, const unsigned char *begin,
                const unsigned char *end, output_buffer *out)
{
    switch (path) {
#if defined(SCAN_HAVE_X86)
    case scan_path_avx2:
        scan_block_with<find_avx2>(pattern, state, begin, end, out);
        return;
#endif
#if defined(__SSE2__)
    case scan_path_sse2:
        scan_block_with<find_sse2>(pattern, state, begin, end, out);
        return;
#endif
    default:
        scan_block_with<find_scalar>(pattern, state, begin, end, out);
        return;
    }
}

scan_result scan_values(int input_fd, const attribute_pattern *pattern,
                        scan_path path, unsigned char *buffer,
                        size_t buffer_size, output_buffer *out,
                        bool line_buffered)
{
    scan_state state = {false, 0};
    for (;;) {
        ssize_t got = read(input_fd, buffer, buffer_size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return {scan_read_failed, errno};
        }
        if (got == 0)
            return {scan_finished, 0};
        scan_block(path, pattern, &state, buffer, buffer + got, out);
        if (line_buffered)
            output_flush_lines(out);
        if (out->failed)
            return {scan_write_failed, out->error};
    }
}
