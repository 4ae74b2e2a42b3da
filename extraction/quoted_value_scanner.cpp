#include "quoted_value_scanner.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCAN_HAVE_X86 1
#endif

// NEON is part of every 64-bit Arm processor: no run-time test. The masks
// below read the lanes as little-endian words.
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(__AARCH64EB__)
#include <arm_neon.h>
#define SCAN_HAVE_NEON 1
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

// ---- finding and copying -------------------------------------------------
//
// The scan takes the input 64 positions at a time. A path supplies the few
// operations on such a chunk that depend on the instruction set: the
// prefilter, and a copy that finds the quotes it copies. Everything built on
// them is shared, so the paths give byte-identical output by construction;
// each is inlined into a scan loop of its own, built for its instruction set.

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

// The top bits of a word's eight bytes, gathered into bits 0 to 7.
static SCAN_INLINE unsigned long long gather_top_bits(unsigned long long x)
{
    return ((x >> 7) & 0x0101010101010101ULL) * 0x0102040810204080ULL >> 56;
}

// Each path, for the 64 positions from `at`:
//   probes prepare(pattern)   the prefilter's two bytes, ready for use
//   chunk test(at, probes)    the prefilter; reads up to at + 64 + probe[1]
//   bool none(chunk)          whether no position passed it
//   u64 mask(chunk)           bit i: position at + i passed it
//   u64 copy64(to, from)      copies 64 bytes; bit i: byte i is a quote

// The portable path, eight positions at a time in a 64-bit word.
struct scalar_path {
    struct probes {
        size_t p0, p1;
        unsigned long long w0, w1;
    };
    struct chunk {
        unsigned long long bits[8];  // zero_bytes flags, a word each
        unsigned long long any;
    };

    static SCAN_INLINE probes prepare(const attribute_pattern *pattern)
    {
        const unsigned long long ones = 0x0101010101010101ULL;
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, ones * pattern->bytes[p0], ones * pattern->bytes[p1]};
    }

    static SCAN_INLINE chunk test(const unsigned char *at, const probes &p)
    {
        chunk c;
        c.any = 0;
        for (int i = 0; i < 8; ++i) {
            c.bits[i] = zero_bytes(load_word(at + 8 * i + p.p0) ^ p.w0) &
                        zero_bytes(load_word(at + 8 * i + p.p1) ^ p.w1);
            c.any |= c.bits[i];
        }
        return c;
    }

    static SCAN_INLINE bool none(const chunk &c) { return c.any == 0; }

    static SCAN_INLINE unsigned long long mask(const chunk &c)
    {
        unsigned long long mask = 0;
        for (int i = 0; i < 8; ++i)
            mask |= gather_top_bits(c.bits[i]) << (8 * i);
        return mask;
    }

    static SCAN_INLINE unsigned long long copy64(unsigned char *to,
                                                 const unsigned char *from)
    {
        const unsigned long long quote = 0x2222222222222222ULL;
        unsigned long long mask = 0;
        for (int i = 0; i < 8; ++i) {
            const unsigned long long word = load_word(from + 8 * i);
            mask |= gather_top_bits(zero_bytes(word ^ quote)) << (8 * i);
        }
        memcpy(to, from, 64);
        return mask;
    }
};

#if defined(__SSE2__)
struct sse2_path {
    struct probes {
        size_t p0, p1;
        __m128i w0, w1;
    };
    struct chunk {
        __m128i v[4];
    };

    static SCAN_INLINE probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, _mm_set1_epi8((char)pattern->bytes[p0]),
                _mm_set1_epi8((char)pattern->bytes[p1])};
    }

    static SCAN_INLINE chunk test(const unsigned char *at, const probes &p)
    {
        chunk c;
        for (int i = 0; i < 4; ++i)
            c.v[i] = _mm_and_si128(
                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + 16 * i + p.p0)), p.w0),
                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + 16 * i + p.p1)), p.w1));
        return c;
    }

    static SCAN_INLINE bool none(const chunk &c)
    {
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c.v[0], c.v[1]),
                                              _mm_or_si128(c.v[2], c.v[3]))) == 0;
    }

    static SCAN_INLINE unsigned long long mask(const chunk &c)
    {
        unsigned long long mask = 0;
        for (int i = 0; i < 4; ++i)
            mask |= (unsigned long long)(unsigned)_mm_movemask_epi8(c.v[i]) << (16 * i);
        return mask;
    }

    static SCAN_INLINE unsigned long long copy64(unsigned char *to,
                                                 const unsigned char *from)
    {
        const __m128i quote = _mm_set1_epi8('"');
        unsigned long long mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128((const __m128i *)(from + 16 * i));
            _mm_storeu_si128((__m128i *)(to + 16 * i), v);
            mask |= (unsigned long long)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))
                    << (16 * i);
        }
        return mask;
    }
};
#endif

#if defined(SCAN_HAVE_X86)
// Built for AVX2 only where the processor has it; inlined only into the
// AVX2 scan loop.
#define SCAN_AVX2 __attribute__((target("avx2")))
struct avx2_path {
    struct probes {
        size_t p0, p1;
        __m256i w0, w1;
    };
    struct chunk {
        __m256i a, b;
    };

    static inline SCAN_AVX2 probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, _mm256_set1_epi8((char)pattern->bytes[p0]),
                _mm256_set1_epi8((char)pattern->bytes[p1])};
    }

    static inline SCAN_AVX2 __m256i test32(const unsigned char *at, const probes &p)
    {
        return _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + p.p0)), p.w0),
            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + p.p1)), p.w1));
    }

    static inline SCAN_AVX2 chunk test(const unsigned char *at, const probes &p)
    {
        return {test32(at, p), test32(at + 32, p)};
    }

    static inline SCAN_AVX2 bool none(const chunk &c)
    {
        __m256i any = _mm256_or_si256(c.a, c.b);
        return _mm256_testz_si256(any, any);
    }

    static inline SCAN_AVX2 unsigned long long mask(const chunk &c)
    {
        return (unsigned)_mm256_movemask_epi8(c.a) |
               (unsigned long long)(unsigned)_mm256_movemask_epi8(c.b) << 32;
    }

    static inline SCAN_AVX2 unsigned long long copy64(unsigned char *to,
                                                      const unsigned char *from)
    {
        const __m256i quote = _mm256_set1_epi8('"');
        const __m256i a = _mm256_loadu_si256((const __m256i *)from);
        const __m256i b = _mm256_loadu_si256((const __m256i *)(from + 32));
        _mm256_storeu_si256((__m256i *)to, a);
        _mm256_storeu_si256((__m256i *)(to + 32), b);
        return (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, quote)) |
               (unsigned long long)(unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, quote))
                   << 32;
    }
};
#endif

#if defined(SCAN_HAVE_NEON)
struct neon_path {
    struct probes {
        size_t p0, p1;
        uint8x16_t w0, w1;
    };
    struct chunk {
        uint8x16_t v[4];
    };

    static SCAN_INLINE probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, vdupq_n_u8(pattern->bytes[p0]), vdupq_n_u8(pattern->bytes[p1])};
    }

    static SCAN_INLINE chunk test(const unsigned char *at, const probes &p)
    {
        chunk c;
        for (int i = 0; i < 4; ++i)
            c.v[i] = vandq_u8(vceqq_u8(vld1q_u8(at + 16 * i + p.p0), p.w0),
                              vceqq_u8(vld1q_u8(at + 16 * i + p.p1), p.w1));
        return c;
    }

    static SCAN_INLINE bool none(const chunk &c)
    {
        const uint8x16_t any = vorrq_u8(vorrq_u8(c.v[0], c.v[1]), vorrq_u8(c.v[2], c.v[3]));
        return vmaxvq_u32(vreinterpretq_u32_u8(any)) == 0;
    }

    // NEON has no movemask: each byte of the comparisons (all ones or
    // zero) keeps the one bit of its place in its group of eight, and three
    // rounds of pairwise adding gather the groups into the bytes of one
    // word, the first position in the lowest bit.
    static SCAN_INLINE unsigned long long bits64(uint8x16_t a, uint8x16_t b,
                                                 uint8x16_t c, uint8x16_t d)
    {
        const uint8x16_t place = {1, 2, 4, 8, 16, 32, 64, 128,
                                  1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t ab = vpaddq_u8(vandq_u8(a, place), vandq_u8(b, place));
        const uint8x16_t cd = vpaddq_u8(vandq_u8(c, place), vandq_u8(d, place));
        const uint8x16_t abcd = vpaddq_u8(ab, cd);
        return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(abcd, abcd)), 0);
    }

    static SCAN_INLINE unsigned long long mask(const chunk &c)
    {
        return bits64(c.v[0], c.v[1], c.v[2], c.v[3]);
    }

    static SCAN_INLINE unsigned long long copy64(unsigned char *to,
                                                 const unsigned char *from)
    {
        const uint8x16_t quote = vdupq_n_u8('"');
        uint8x16_t v[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = vld1q_u8(from + 16 * i);
            vst1q_u8(to + 16 * i, v[i]);
        }
        return bits64(vceqq_u8(v[0], quote), vceqq_u8(v[1], quote),
                      vceqq_u8(v[2], quote), vceqq_u8(v[3], quote));
    }
};
#endif

// The first position in [from, end) where the whole pattern starts and fits
// before `end`, or null.
template <typename path>
static SCAN_INLINE const unsigned char *
find(const attribute_pattern *pattern, const unsigned char *from,
     const unsigned char *end)
{
    const typename path::probes probes = path::prepare(pattern);
    while ((size_t)(end - from) >= pattern->probe[1] + 64) {
        const typename path::chunk c = path::test(from, probes);
        if (!path::none(c)) {
            const unsigned char *at = first_in_mask(pattern, from, end, path::mask(c));
            if (at != nullptr)
                return at;
        }
        from += 64;
    }
    return find_tail(pattern, from, end);
}

// Copies a value from `at` up to its closing quote and returns the quote,
// or copies to `end` and returns null. Takes 64 bytes a step while the block
// and the output buffer have room for them, writing the bytes past the
// quote too: what comes next overwrites them.
template <typename path>
static SCAN_INLINE const unsigned char *
copy_value(const unsigned char *at, const unsigned char *end, output_buffer *out)
{
    unsigned char *to = out->data + out->used;
    unsigned char *const to_end = out->data + out->capacity;
    while (end - at >= 64 && to_end - to >= 64) {
        const unsigned long long quotes = path::copy64(to, at);
        if (quotes != 0) {
            out->used = (size_t)(to - out->data) + __builtin_ctzll(quotes);
            return at + __builtin_ctzll(quotes);
        }
        to += 64;
        at += 64;
    }
    out->used = (size_t)(to - out->data);
    return copy_until_quote(at, end, out);
}

// Takes matches one after another, from `at` at stage 0, while each is
// plain: whole in the block with room to spare, not preceded by a live
// partial match, with a value shorter than 64 bytes, and room in the output
// buffer. Keeps its positions in registers. Returns where it stopped: at
// the first match that is not plain, or where the block's spare room or the
// buffer's room ends, with the stage there in `*stage`; `at` itself when it
// took nothing.
template <typename path>
static SCAN_INLINE const unsigned char *
fast_lane(const attribute_pattern *pattern, const unsigned char *at,
          const unsigned char *end, output_buffer *out, size_t *stage)
{
    const size_t n = pattern->length;
    const typename path::probes probes = path::prepare(pattern);
    // A step reads 64 + probe[1] bytes; a candidate in it ends before
    // 64 + n, and its value is read 64 bytes at a time.
    const size_t spare = 128 + pattern->probe[1] + n;
    unsigned char *to = out->data + out->used;
    unsigned char *const to_end = out->data + out->capacity;
    const unsigned char *from = at;

    while (to_end - to >= 64 && (size_t)(end - from) >= spare) {
        const typename path::chunk c = path::test(from, probes);
        if (path::none(c)) {
            from += 64;
            continue;
        }
        // Right after a value the step starts at the value itself (see
        // below): drop the candidates before its end.
        const size_t skip = at > from ? (size_t)(at - from) : 0;
        const unsigned long long mask =
            path::mask(c) & (skip >= 64 ? 0 : ~0ULL << skip);
        const unsigned char *found =
            mask != 0 ? first_in_mask(pattern, from, end, mask) : nullptr;
        if (found == nullptr) {
            from += 64;
            continue;
        }
        // A match that may follow a live partial match, or has a long
        // value, goes to the general loop, which starts where it stands.
        if (found > at && pattern->in_pattern[found[-1]]) {
            from = found;
            break;
        }
        const unsigned char *value = found + n;
        const unsigned long long quotes = path::copy64(to, value);
        if (quotes == 0) {
            from = found;
            break;
        }
        const size_t length = (size_t)__builtin_ctzll(quotes);
        to[length] = '\n';
        to += length + 1;
        at = value + length + 1;
        // The next step starts at the value, not after its quote, so that
        // its loads need not wait for the quote to be found.
        from = value;
    }
    out->used = (size_t)(to - out->data);
    if (from > at) {
        // No occurrence starts in [at, from): hand over at `from`, so that
        // nothing searched is searched again.
        *stage = stage_at(pattern, at, from);
        return from;
    }
    return at;
}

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
    case scan_path_neon:
#if defined(SCAN_HAVE_NEON)
        return true;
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
    if (scan_path_available(scan_path_neon))
        return scan_path_neon;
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
    case scan_path_neon:
        return "neon";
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
            const unsigned char *quote = copy_value<path>(at, end, out);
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

        // At stage 0. Far from the block's end, the common matches go by in
        // a faster loop.
        const unsigned char *lane_end = fast_lane<path>(pattern, at, end, out, &stage);
        if (lane_end != at) {
            at = lane_end;
            continue;
        }

        // The next whole occurrence is a match unless a partial match is
        // still live where it starts.
        const unsigned char *found = find<path>(pattern, at, end);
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

#if defined(SCAN_HAVE_NEON)
static void scan_block_neon(const attribute_pattern *pattern,
                            scan_state *state, const unsigned char *begin,
                            const unsigned char *end, output_buffer *out)
{
    scan_block_with<neon_path>(pattern, state, begin, end, out);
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
#if defined(SCAN_HAVE_NEON)
    case scan_path_neon:
        scan_block_neon(pattern, state, begin, end, out);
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
