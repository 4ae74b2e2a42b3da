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

    // The prefilter tests two bytes at their distance: the name's last
    // letter and the pattern's last byte (the quote). Each alone is common
    // in markup, but a letter two bytes before a quote is mostly the end of
    // an attribute name, and few attributes end in the same letter.
    size_t name_end = length - 1;
    while (name_end > 0 && (pattern->bytes[name_end] == '=' ||
                            pattern->bytes[name_end] == '"'))
        --name_end;
    pattern->probe[0] = name_end;
    pattern->probe[1] = length - 1;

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
// Each path finds the first position in [from, end) where the whole pattern
// starts and fits before `end` (or null), and copies a value's bytes up to
// its closing quote. The paths differ only in how many bytes they test at a
// time. They are inlined into one scan loop each, built for its instruction
// set.

#define SCAN_INLINE inline __attribute__((always_inline))

// Eight bytes as a word, the first in the lowest byte.
static SCAN_INLINE unsigned long long load_word(const unsigned char *at)
{
    unsigned long long word;
    memcpy(&word, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// Whether the whole pattern stands at `at`, which has `room` bytes after it.
static SCAN_INLINE bool pattern_at(const attribute_pattern *pattern,
                                   const unsigned char *at, size_t room)
{
    const size_t n = pattern->length;
    if (room < n)
        return false;
    if (n <= 8 && room >= 8)
        return ((load_word(at) ^ pattern->head) & pattern->head_mask) == 0;
    return memcmp(at, pattern->bytes, n) == 0;
}

// Tests each position in turn, where too few bytes are left for a wider
// test.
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

// The matcher's stage at `until`, given stage 0 at `known` and no whole
// occurrence starting in between. Any byte outside the pattern resets the
// stage, so only the bytes after the last such byte are replayed; the
// replay cannot complete a match.
static SCAN_INLINE size_t stage_at(const attribute_pattern *pattern,
                                   const unsigned char *known,
                                   const unsigned char *until)
{
    const unsigned char *replay = until;
    while (replay > known && pattern->in_pattern[replay[-1]])
        --replay;
    size_t live = 0;
    for (; replay < until; ++replay)
        live = *replay == pattern->bytes[live] ? live + 1 : 0;
    return live;
}

// Checks the candidates flagged in `mask` (bit i for `base + i`), lowest
// first. Kept out of the loops, so that they hold their constants in
// registers.
__attribute__((noinline)) static const unsigned char *
rest_of_mask(const attribute_pattern *pattern, const unsigned char *base,
             const unsigned char *end, unsigned long long mask)
{
    while (mask != 0) {
        const unsigned char *at = base + __builtin_ctzll(mask);
        if (pattern_at(pattern, at, (size_t)(end - at)))
            return at;
        mask &= mask - 1;
    }
    return nullptr;
}

// The same, with the lowest candidate, nearly always a match, checked in
// line.
static SCAN_INLINE const unsigned char *
first_in_mask(const attribute_pattern *pattern, const unsigned char *base,
              const unsigned char *end, unsigned long long mask)
{
    const unsigned char *at = base + __builtin_ctzll(mask);
    if (pattern_at(pattern, at, (size_t)(end - at)))
        return at;
    mask &= mask - 1;
    return mask != 0 ? rest_of_mask(pattern, base, end, mask) : nullptr;
}

// Copies [at, end) up to the first quote and returns the quote, or copies
// it all and returns null.
static SCAN_INLINE const unsigned char *
copy_until_quote(const unsigned char *at, const unsigned char *end,
                 output_buffer *out)
{
    const unsigned char *quote =
        (const unsigned char *)memchr(at, '"', (size_t)(end - at));
    const unsigned char *stop = quote != nullptr ? quote : end;
    output_append(out, at, (size_t)(stop - at));
    return quote;
}

// A byte of `x` that is zero sets its top bit in the result; a set bit may
// also stand above a zero byte, which the confirmation weeds out.
static SCAN_INLINE unsigned long long zero_bytes(unsigned long long x)
{
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// The portable path: eight positions a step in a 64-bit word. The paths
// without a fast lane of their own take every match in the general loop.
struct scalar_path {
    static SCAN_INLINE const unsigned char *
    fast_lane(const attribute_pattern *, const unsigned char *at,
              const unsigned char *, output_buffer *, size_t *)
    {
        return at;
    }

    static SCAN_INLINE const unsigned char *
    find(const attribute_pattern *pattern, const unsigned char *from,
         const unsigned char *end)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        const unsigned long long ones = 0x0101010101010101ULL;
        const unsigned long long w0 = ones * pattern->bytes[p0];
        const unsigned long long w1 = ones * pattern->bytes[p1];
        while ((size_t)(end - from) >= p1 + 8) {
            unsigned long long bits = zero_bytes(load_word(from + p0) ^ w0) &
                                      zero_bytes(load_word(from + p1) ^ w1);
            if (bits != 0) {
                // Bit 8i+7 flags position i: gather them to bits 0..7.
                unsigned long long mask = 0;
                for (int i = 0; i < 8; ++i)
                    mask |= ((bits >> (8 * i + 7)) & 1) << i;
                const unsigned char *at = first_in_mask(pattern, from, end, mask);
                if (at != nullptr)
                    return at;
            }
            from += 8;
        }
        return find_tail(pattern, from, end);
    }

    static SCAN_INLINE const unsigned char *
    copy_value(const unsigned char *at, const unsigned char *end,
               output_buffer *out)
    {
        return copy_until_quote(at, end, out);
    }
};

#if defined(__SSE2__)
struct sse2_path {
    static SCAN_INLINE const unsigned char *
    fast_lane(const attribute_pattern *, const unsigned char *at,
              const unsigned char *, output_buffer *, size_t *)
    {
        return at;
    }

    static SCAN_INLINE unsigned hits(const unsigned char *at, size_t p0,
                                     size_t p1, __m128i w0, __m128i w1)
    {
        return (unsigned)_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + p0)), w0),
            _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + p1)), w1)));
    }

    static SCAN_INLINE const unsigned char *
    find(const attribute_pattern *pattern, const unsigned char *from,
         const unsigned char *end)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        const __m128i w0 = _mm_set1_epi8((char)pattern->bytes[p0]);
        const __m128i w1 = _mm_set1_epi8((char)pattern->bytes[p1]);
        // Two vectors a step, so that a step without a candidate costs one
        // branch.
        while ((size_t)(end - from) >= p1 + 32) {
            unsigned mask = hits(from, p0, p1, w0, w1) |
                            hits(from + 16, p0, p1, w0, w1) << 16;
            if (mask != 0) {
                const unsigned char *at = first_in_mask(pattern, from, end, mask);
                if (at != nullptr)
                    return at;
            }
            from += 32;
        }
        return find_tail(pattern, from, end);
    }

    // Copies two vectors at a time while the block and the output buffer
    // have room for them, and writes the bytes past the quote too: they are
    // overwritten by what comes next.
    static SCAN_INLINE const unsigned char *
    copy_value(const unsigned char *at, const unsigned char *end,
               output_buffer *out)
    {
        const __m128i quote = _mm_set1_epi8('"');
        unsigned char *to = out->data + out->used;
        unsigned char *const to_end = out->data + out->capacity;
        while (end - at >= 32 && to_end - to >= 32) {
            __m128i v = _mm_loadu_si128((const __m128i *)at);
            __m128i w = _mm_loadu_si128((const __m128i *)(at + 16));
            _mm_storeu_si128((__m128i *)to, v);
            _mm_storeu_si128((__m128i *)(to + 16), w);
            unsigned mask = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)) |
                            (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(w, quote)) << 16;
            if (mask != 0) {
                out->used = (size_t)(to - out->data) + __builtin_ctz(mask);
                return at + __builtin_ctz(mask);
            }
            to += 32;
            at += 32;
        }
        out->used = (size_t)(to - out->data);
        return copy_until_quote(at, end, out);
    }
};
#endif

#if defined(SCAN_HAVE_X86)
#define SCAN_AVX2 __attribute__((target("avx2")))
struct avx2_path {
    // Takes matches one after another while each is plain: whole in the
    // block with room to spare, not preceded by a live partial match, with
    // a value shorter than 64 bytes, and room in the output buffer. Keeps
    // its positions in registers. Stops at the first match that is not
    // plain, returning the last position known to be at stage 0, or where
    // the block's spare room ends, with the stage there in `*stage`.
    static inline SCAN_AVX2 const unsigned char *
    fast_lane(const attribute_pattern *pattern, const unsigned char *at,
              const unsigned char *end, output_buffer *out, size_t *stage)
    {
        const size_t n = pattern->length;
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        const __m256i w0 = _mm256_set1_epi8((char)pattern->bytes[p0]);
        const __m256i w1 = _mm256_set1_epi8((char)pattern->bytes[p1]);
        const __m256i quote = _mm256_set1_epi8('"');
        // A search step reads 64 + p1 bytes; a candidate in it ends before
        // 64 + n, and its value is read 64 bytes at a time.
        const size_t spare = 128 + p1 + n;
        unsigned char *to = out->data + out->used;
        unsigned char *const to_end = out->data + out->capacity;
        const unsigned char *from = at;

        while (to_end - to >= 64 && (size_t)(end - from) >= spare) {
            __m256i a = hits(from, p0, p1, w0, w1);
            __m256i b = hits(from + 32, p0, p1, w0, w1);
            __m256i any = _mm256_or_si256(a, b);
            if (_mm256_testz_si256(any, any)) {
                from += 64;
                continue;
            }
            // Right after a value the step starts at the value itself (see
            // below): drop the candidates before its end.
            const size_t skip = at > from ? (size_t)(at - from) : 0;
            unsigned long long mask =
                ((unsigned)_mm256_movemask_epi8(a) |
                 (unsigned long long)(unsigned)_mm256_movemask_epi8(b) << 32) &
                (skip >= 64 ? 0 : ~0ULL << skip);
            const unsigned char *found =
                mask != 0 ? first_in_mask(pattern, from, end, mask) : nullptr;
            if (found == nullptr) {
                from += 64;
                continue;
            }
            if (found > at && pattern->in_pattern[found[-1]])
                break;  // perhaps a live partial match: the general loop
            const unsigned char *value = found + n;
            __m256i v = _mm256_loadu_si256((const __m256i *)value);
            __m256i w = _mm256_loadu_si256((const __m256i *)(value + 32));
            unsigned long long quotes =
                (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)) |
                (unsigned long long)(unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(w, quote)) << 32;
            if (quotes == 0)
                break;  // a long value: the general loop
            _mm256_storeu_si256((__m256i *)to, v);
            _mm256_storeu_si256((__m256i *)(to + 32), w);
            size_t length = (size_t)__builtin_ctzll(quotes);
            to[length] = '\n';
            to += length + 1;
            at = value + length + 1;
            // The next search starts at the value, not after its quote, so
            // that its loads need not wait for the quote to be found.
            from = value;
        }
        out->used = (size_t)(to - out->data);
        if (from > at && (size_t)(end - from) < spare) {
            // Ran out of spare room with no match after `at`.
            *stage = stage_at(pattern, at, from);
            return from;
        }
        return at;
    }

    static inline SCAN_AVX2 __m256i hits(const unsigned char *at, size_t p0,
                                         size_t p1, __m256i w0, __m256i w1)
    {
        return _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + p0)), w0),
            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + p1)), w1));
    }

    static inline SCAN_AVX2 const unsigned char *
    find(const attribute_pattern *pattern, const unsigned char *from,
         const unsigned char *end)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        const __m256i w0 = _mm256_set1_epi8((char)pattern->bytes[p0]);
        const __m256i w1 = _mm256_set1_epi8((char)pattern->bytes[p1]);
        while ((size_t)(end - from) >= p1 + 64) {
            __m256i a = hits(from, p0, p1, w0, w1);
            __m256i b = hits(from + 32, p0, p1, w0, w1);
            __m256i any = _mm256_or_si256(a, b);
            if (!_mm256_testz_si256(any, any)) {
                unsigned long long mask =
                    (unsigned)_mm256_movemask_epi8(a) |
                    (unsigned long long)(unsigned)_mm256_movemask_epi8(b) << 32;
                const unsigned char *at = first_in_mask(pattern, from, end, mask);
                if (at != nullptr)
                    return at;
            }
            from += 64;
        }
        return find_tail(pattern, from, end);
    }

    static inline SCAN_AVX2 const unsigned char *
    copy_value(const unsigned char *at, const unsigned char *end,
               output_buffer *out)
    {
        const __m256i quote = _mm256_set1_epi8('"');
        unsigned char *to = out->data + out->used;
        unsigned char *const to_end = out->data + out->capacity;
        // Most values are shorter than 64 bytes: take those in one step.
        while (end - at >= 64 && to_end - to >= 64) {
            __m256i v = _mm256_loadu_si256((const __m256i *)at);
            __m256i w = _mm256_loadu_si256((const __m256i *)(at + 32));
            _mm256_storeu_si256((__m256i *)to, v);
            _mm256_storeu_si256((__m256i *)(to + 32), w);
            unsigned long long mask =
                (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)) |
                (unsigned long long)(unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(w, quote)) << 32;
            if (mask != 0) {
                out->used = (size_t)(to - out->data) + __builtin_ctzll(mask);
                return at + __builtin_ctzll(mask);
            }
            to += 64;
            at += 64;
        }
        out->used = (size_t)(to - out->data);
        return copy_until_quote(at, end, out);
    }
};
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


template <typename path>
static SCAN_INLINE void scan_block_with(const attribute_pattern *pattern,
                                        scan_state *state,
                                        const unsigned char *at,
                                        const unsigned char *end,
                                        output_buffer *out)
{
    const unsigned char *const p = pattern->bytes;
    const size_t n = pattern->length;
    bool copying = state->copying;
    size_t stage = state->stage;

    while (at < end) {
        if (copying) {
            const unsigned char *quote = path::copy_value(at, end, out);
            if (quote == nullptr) {
                at = end;
                break;
            }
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

        // At stage 0. Far from the block's end, the path may take the
        // common matches in a faster loop of its own.
        const unsigned char *lane_end = path::fast_lane(pattern, at, end, out, &stage);
        if (lane_end != at) {
            at = lane_end;
            continue;
        }

        // The next whole occurrence is a match unless a partial match is
        // still live where it starts.
        const unsigned char *found = path::find(pattern, at, end);
        size_t live = stage_at(pattern, at, found != nullptr ? found : end);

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

static void scan_block_scalar(const attribute_pattern *pattern,
                              scan_state *state, const unsigned char *begin,
                              const unsigned char *end, output_buffer *out)
{
    scan_block_with<scalar_path>(pattern, state, begin, end, out);
}

#if defined(__SSE2__)
static void scan_block_sse2(const attribute_pattern *pattern,
                            scan_state *state, const unsigned char *begin,
                            const unsigned char *end, output_buffer *out)
{
    scan_block_with<sse2_path>(pattern, state, begin, end, out);
}
#endif

#if defined(SCAN_HAVE_X86)
// Flattened, so that the vector code is inlined into a function built for
// it.
SCAN_AVX2 __attribute__((flatten)) static void scan_block_avx2(const attribute_pattern *pattern,
                                      scan_state *state,
                                      const unsigned char *begin,
                                      const unsigned char *end,
                                      output_buffer *out)
{
    scan_block_with<avx2_path>(pattern, state, begin, end, out);
}
#endif

void scan_block(scan_path path, const attribute_pattern *pattern,
                scan_state *state, const unsigned char *begin,
                const unsigned char *end, output_buffer *out)
{
    switch (path) {
#if defined(SCAN_HAVE_X86)
    case scan_path_avx2:
        scan_block_avx2(pattern, state, begin, end, out);
        return;
#endif
#if defined(__SSE2__)
    case scan_path_sse2:
        scan_block_sse2(pattern, state, begin, end, out);
        return;
#endif
    default:
        scan_block_scalar(pattern, state, begin, end, out);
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
