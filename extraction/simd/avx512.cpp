// The AVX-512 path: 64 positions a vector, compares straight to 64-bit
// masks, chosen at run time where the processor and the operating system
// support it.
//
// Only the functions below are built for AVX-512, by target attributes:
// built with -mavx512*, this file's copies of inline functions from the
// headers could be the ones the linker keeps for every caller, and would
// then run on processors without it.
#if defined(__x86_64__)
#include "paths.h"
#include "scan_block.h"

#include <immintrin.h>

#define SCAN_AVX512 __attribute__((target("avx512f,avx512bw,bmi,bmi2")))

namespace {

struct avx512_ops {
    static constexpr bool two_passes = true;
    static constexpr bool probes_four = true;
    static constexpr bool strict_prefilter = true;

    // The prefilter's two bytes; the strict one's three, with the
    // pattern's last, the quote.
    typedef __m512i lanes;
    typedef two_byte_probes<avx512_ops> probes;
    typedef three_byte_probes<avx512_ops> strict_probes;
    typedef unsigned long long hits;

    static inline SCAN_AVX512 probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, _mm512_set1_epi8((char)pattern->bytes[p0]),
                _mm512_set1_epi8((char)pattern->bytes[p1])};
    }

    static inline SCAN_AVX512 strict_probes prepare_strict(const attribute_pattern *pattern)
    {
        const size_t p2 = pattern->length - 1;
        return {prepare(pattern), p2, _mm512_set1_epi8((char)pattern->bytes[p2])};
    }

    // Zero where the probe bytes stand: one test into a mask register
    // (see probe4).
    static inline SCAN_AVX512 __m512i misses(const unsigned char *at, const probes &p)
    {
        return _mm512_or_si512(_mm512_xor_si512(_mm512_loadu_si512(at + p.p0), p.w0),
                               _mm512_xor_si512(_mm512_loadu_si512(at + p.p1), p.w1));
    }

    static inline SCAN_AVX512 __m512i misses(const unsigned char *at, const strict_probes &p)
    {
        // (c ^ w2) | misses of the two
        return _mm512_ternarylogic_epi32(_mm512_loadu_si512(at + p.p2), p.w2,
                                         misses(at, p.two), 0xbe);
    }

    template <typename probe_set>
    static inline SCAN_AVX512 hits probe(const unsigned char *at, const probe_set &p)
    {
        const __m512i t = misses(at, p);
        return _cvtmask64_u64(_mm512_testn_epi8_mask(t, t));
    }

    // Four probes at once, with one test for the 256 positions before any
    // mask is moved to a general register. A byte of (a ^ w0) | (b ^ w1)
    // is zero where both probe bytes match; the least of four such bytes
    // is zero where any of them is. So a stretch without a candidate
    // costs vector operations and one test, and moves no mask: on
    // processors where a compare into a mask register and the move out of
    // it take more than a cycle each, those moves bound the scan.
    template <typename probe_set>
    static inline SCAN_AVX512 bool probe4(const unsigned char *at, const probe_set &p,
                                          unsigned long long m[4])
    {
        __m512i t[4];
        for (int k = 0; k < 4; ++k)
            t[k] = misses(at + 64 * k, p);
        const __m512i least =
            _mm512_min_epu8(_mm512_min_epu8(t[0], t[1]), _mm512_min_epu8(t[2], t[3]));
        if (_mm512_testn_epi8_mask(least, least) == 0)
            return false;
        for (int k = 0; k < 4; ++k)
            m[k] = _cvtmask64_u64(_mm512_testn_epi8_mask(t[k], t[k]));
        return true;
    }

    static inline SCAN_AVX512 bool no_hits(hits h) { return h == 0; }

    static inline SCAN_AVX512 unsigned long long hit_mask(hits h) { return h; }

    static inline SCAN_AVX512 unsigned long long copy64(unsigned char *to,
                                                        const unsigned char *from)
    {
        const __m512i v = _mm512_loadu_si512(from);
        const __mmask64 quotes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
        _mm512_storeu_si512(to, _mm512_mask_mov_epi8(v, quotes, _mm512_set1_epi8('\n')));
        return _cvtmask64_u64(quotes);
    }
};

}  // namespace

// Taken only where the processor also has AVX512_VBMI2, though nothing here
// uses it: it marks the processors where 512-bit instructions make the whole
// program cheaper. On the first AVX-512 generation (Skylake-SP, Cascade
// Lake: family 6 model 85) running them lowers the core's clock for a while,
// which slows the kernel's copy in read() that is most of a run's time: the
// program measured 8 to 10 % more CPU time on this path than on AVX2 there,
// although the scan alone ran faster. Later generations (Ice Lake and on,
// and AMD's Zen 4, all with VBMI2) do not lower the clock; on Zen 4 the
// whole program measured within a few percent of AVX2 either way, and
// cheaper on this path where the time is the prefilter's (sparse patterns).
bool scan_avx512_available()
{
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vbmi2") || !__builtin_cpu_supports("bmi") ||
        !__builtin_cpu_supports("bmi2"))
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
    scan_block_with<avx512_ops>(pattern, state, begin, end, out);
}
#endif
