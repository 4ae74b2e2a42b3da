// The AVX-512 path: 64 positions a vector, compares straight to 64-bit
// masks, chosen at run time where the processor and the operating system
// support it.
//
// For the tools' patterns (a short name, `=` and the quote) it takes values
// a 64-byte block at a time from masks, without a branch per value (the
// mask lane below); for other patterns, and at the edges of a block, it
// runs the shared scan with 64-byte operations.
//
// Only the functions below are built for AVX-512, by target attributes:
// built with -mavx512*, this file's copies of inline functions from the
// headers could be the ones the linker keeps for every caller, and would
// then run on processors without it.
#if defined(__x86_64__)
#include "kernels.h"
#include "scan_kernel.h"

#include <immintrin.h>
#include <cstdint>
#include <cstdlib>

#define SCAN_AVX512                                                          \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,"          \
                          "avx512bitalg,bmi,bmi2,popcnt,lzcnt")))

namespace {

struct avx512_ops {
    struct probes {
        size_t p0, p1;
        __m512i w0, w1;
    };
    typedef unsigned long long hits;

    static inline SCAN_AVX512 probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, _mm512_set1_epi8((char)pattern->bytes[p0]),
                _mm512_set1_epi8((char)pattern->bytes[p1])};
    }

    static inline SCAN_AVX512 hits probe(const unsigned char *at, const probes &p)
    {
        const __mmask64 last = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at + p.p1), p.w1);
        return _mm512_mask_cmpeq_epi8_mask(last, _mm512_loadu_si512(at + p.p0), p.w0);
    }

    static inline SCAN_AVX512 bool no_hits(hits h) { return h == 0; }

    static inline SCAN_AVX512 unsigned long long hit_mask(hits h) { return h; }

    static inline SCAN_AVX512 unsigned long long copy64(unsigned char *to,
                                                        const unsigned char *from)
    {
        const __m512i v = _mm512_loadu_si512(from);
        _mm512_storeu_si512(to, v);
        return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    }
};

// ---- the mask lane ----------------------------------------------------------
//
// For a pattern of L = 2 to 8 bytes that ends in the quote and holds no
// other, a 64-byte block's output follows from masks. Bit i of a mask stands
// for byte i of the block:
//   Q  the quotes;
//   C  the candidates: bytes i-L+1 .. i are the whole pattern (the bytes
//      before the block come from the block before);
//   U  the candidates whose byte before the pattern, i-L, can extend a
//      partial match: only after such a byte can the stage where the
//      pattern starts be other than zero;
//   X  = (~Q + ((C << 1) | carry)) ^ ~Q: from each start, the value's bytes
//      and the quote that closes it, where the add's carry stops.
// The block is exact from masks when U is empty and no candidate is itself
// a closing quote (the pattern inside a value: `href="x href="`); otherwise
// the state table takes that block byte by byte from its exact state.
// The next block begins inside a value when the block's last quote is a
// candidate, or when it has no quote and began inside one. The output is
// the bytes at X with quotes made line feeds: one compress, one 64-byte
// store.

// Whether the mask lane can take `pattern`.
bool mask_lane_fits(const attribute_pattern *pattern)
{
    const size_t n = pattern->length;
    if (n < 2 || n > 8 || pattern->bytes[n - 1] != '"')
        return false;
    return memchr(pattern->bytes, '"', n - 1) == nullptr;
}

// The state table over [at, end), a byte at a time.
void table_run(const attribute_pattern *pattern, scan_state *state,
               const unsigned char *at, const unsigned char *end,
               output_buffer *out)
{
    const size_t n = pattern->length;
    bool copying = state->copying;
    size_t stage = state->stage;
    for (; at < end; ++at) {
        if (copying) {
            if (*at == '"') {
                output_byte(out, '\n');
                copying = false;
            } else {
                output_byte(out, *at);
            }
        } else if ((stage = match_step(pattern, stage, *at)) == n) {
            copying = true;
            stage = 0;
        }
    }
    state->copying = copying;
    state->stage = stage;
}

// Byte i of the result is byte i - k of the block, given `v8`, the block
// moved on by eight bytes (the block before's last eight first).
template <int k>
inline SCAN_AVX512 __m512i shifted(__m512i v, __m512i v8)
{
    if constexpr (k == 8)
        return v8;
    else
        return _mm512_shldi_epi64(v, v8, 8 * k);
}

// Nonzero bytes where the bytes before the last, p[0 .. L-2], do not stand
// before byte i: (a ^ b) | c over the pattern's bytes.
template <size_t length, size_t k = 0>
inline SCAN_AVX512 __m512i differ_from_pattern(const __m512i *bytes, __m512i v,
                                               __m512i v8, __m512i differ)
{
    if constexpr (k + 1 < length) {
        differ = _mm512_ternarylogic_epi32(shifted<(int)(length - 1 - k)>(v, v8),
                                           bytes[k], differ, 0xbe);
        return differ_from_pattern<length, k + 1>(bytes, v, v8, differ);
    } else {
        return differ;
    }
}

// Takes 64-byte blocks from `at`, at stage 0, on a 64-byte boundary and
// with 8 readable bytes before it, while a whole block remains. Returns
// where it stopped, a block's start, with the state there in `*state`: after
// a block the state table left part way into the pattern, where less than a
// block is left, or where the output buffer cannot take a block even after
// a flush.
template <size_t length>
inline SCAN_AVX512 const unsigned char *
mask_lane(const attribute_pattern *pattern, scan_state *state,
          const unsigned char *at, const unsigned char *end, output_buffer *out)
{
    __m512i bytes[length - 1];
    unsigned long long low_bits = 0;
    for (size_t k = 0; k + 1 < length; ++k) {
        bytes[k] = _mm512_set1_epi8((char)pattern->bytes[k]);
        low_bits |= 1ULL << (pattern->bytes[k] & 63);
    }
    // Bytes whose low six bits are those of a byte that can extend a
    // partial match: a superset, which at worst sends a block to the table.
    const __m512i extends = _mm512_set1_epi64((long long)low_bits);
    __m512i quote = _mm512_set1_epi8('"');
    __m512i line_feed = _mm512_set1_epi8('\n');

    unsigned long long carry = state->copying ? 1 : 0;
    // Where the lane starts at stage 0, a candidate that began before is
    // no match.
    unsigned long long keep = ~0ULL << (length - 1);
    const unsigned char *known = at;  // stage 0 here
    unsigned char *to = out->data + out->used;
    unsigned char *to_end = out->data + out->capacity;
    __m512i before = _mm512_set1_epi64((long long)load_word(at - 8));

    while (end - at >= 64) {
        // Kept in registers rather than made again in each step.
        __asm__("" : "+v"(quote), "+v"(line_feed));
        if (to_end - to < 64) {
            out->used = (size_t)(to - out->data);
            if (!output_flush(out) || out->capacity - out->used < 64)
                break;
            to = out->data + out->used;
        }
        const __m512i v = _mm512_load_si512(at);
        const __m512i v8 = _mm512_maskz_alignr_epi64(0xff, v, before, 7);
        before = v;
        const __mmask64 q = _mm512_cmpeq_epi8_mask(v, quote);
        const __m512i lines = _mm512_mask_blend_epi8(q, v, line_feed);
        const __m512i differ =
            differ_from_pattern<length>(bytes, v, v8, _mm512_setzero_si512());
        const __mmask64 c_mask = _mm512_mask_testn_epi8_mask(q, differ, differ);
        const unsigned long long c = _cvtmask64_u64(c_mask) & keep;
        const unsigned long long cu = _cvtmask64_u64(_mm512_mask_bitshuffle_epi64_mask(
            c_mask, extends, shifted<(int)length>(v, v8)));
        const unsigned long long quotes = _cvtmask64_u64(q);
        const unsigned long long x = (~quotes + ((c << 1) | carry)) ^ ~quotes;
        if (((c & x & quotes) | (cu & keep)) != 0) {
            // The state table decides this block, from its exact state.
            out->used = (size_t)(to - out->data);
            scan_state s = {carry != 0, carry != 0 ? 0 : stage_at(pattern, known, at)};
            table_run(pattern, &s, at, at + 64, out);
            at += 64;
            if (s.stage != 0) {
                *state = s;
                return at;
            }
            carry = s.copying ? 1 : 0;
            keep = ~0ULL << (length - 1);
            known = at;
            to = out->data + out->used;
            to_end = out->data + out->capacity;
            continue;
        }
        keep = ~0ULL;
        // Without a branch: blocks without a quote are common in prose.
        const unsigned long long has_quote = 0 - (unsigned long long)(quotes != 0);
        const unsigned long long last_is_start =
            (c >> ((63 - _lzcnt_u64(quotes)) & 63)) & 1;
        carry = (last_is_start & has_quote) | (carry & ~has_quote);
        _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(_cvtu64_mask64(x), lines));
        to += _mm_popcnt_u64(x);
        at += 64;
    }
    out->used = (size_t)(to - out->data);
    state->copying = carry != 0;
    state->stage = carry != 0 ? 0 : stage_at(pattern, known, at);
    return at;
}

// The mask lane over the block's aligned middle; the state table up to it
// and wherever the stage is not zero; the shared scan for the last bytes,
// or wherever the lane cannot go on.
template <size_t length>
inline SCAN_AVX512 void scan_block_masks(const attribute_pattern *pattern,
                                         scan_state *state,
                                         const unsigned char *begin,
                                         const unsigned char *end,
                                         output_buffer *out)
{
    const unsigned char *at = begin;
    if (out->capacity >= 64) {
        while (end - at >= 64) {
            if (state->stage != 0 || at - begin < 8 || ((uintptr_t)at & 63) != 0) {
                table_run(pattern, state, at, at + 1, out);
                ++at;
                continue;
            }
            const unsigned char *stop = mask_lane<length>(pattern, state, at, end, out);
            if (stop == at)
                break;
            at = stop;
        }
    }
    scan_block_with<avx512_ops>(pattern, state, at, end, out);
}

}  // namespace

bool scan_avx512_available()
{
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("avx512vbmi2") ||
        !__builtin_cpu_supports("avx512bitalg") || !__builtin_cpu_supports("bmi2") ||
        !__builtin_cpu_supports("popcnt"))
        return false;
    // The operating system must save the mask registers and the upper
    // halves of the vector registers.
    unsigned eax, ebx, ecx, edx;
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    if ((ecx & (1u << 27)) == 0)  // OSXSAVE
        return false;
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0xe6) == 0xe6;  // SSE, AVX, opmask, ZMM 0-15 and 16-31
}

// Flattened, so that all of the scan is inlined into this one function
// built for AVX-512.
SCAN_AVX512 __attribute__((flatten)) void
scan_block_avx512(const attribute_pattern *pattern, scan_state *state,
                  const unsigned char *begin, const unsigned char *end,
                  output_buffer *out)
{
    if (getenv("MASKLANE") && mask_lane_fits(pattern)) {
        switch (pattern->length) {
        case 2: scan_block_masks<2>(pattern, state, begin, end, out); return;
        case 3: scan_block_masks<3>(pattern, state, begin, end, out); return;
        case 4: scan_block_masks<4>(pattern, state, begin, end, out); return;
        case 5: scan_block_masks<5>(pattern, state, begin, end, out); return;
        case 6: scan_block_masks<6>(pattern, state, begin, end, out); return;
        case 7: scan_block_masks<7>(pattern, state, begin, end, out); return;
        case 8: scan_block_masks<8>(pattern, state, begin, end, out); return;
        }
    }
    scan_block_with<avx512_ops>(pattern, state, begin, end, out);
}
#endif
