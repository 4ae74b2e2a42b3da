// The AVX-512 path: 64 positions a vector, compares straight to 64-bit
// masks, chosen at run time where the processor and the operating system
// support it.
//
// Only the functions below are built for AVX-512, by target attributes:
// built with -mavx512*, this file's copies of inline functions from the
// headers could be the ones the linker keeps for every caller, and would
// then run on processors without it.
#if defined(__x86_64__)
#include "kernels.h"
#include "scan_kernel.h"

#include <immintrin.h>

#define SCAN_AVX512 __attribute__((target("avx512f,avx512bw,bmi,bmi2")))

namespace {

struct avx512_ops {
    static constexpr bool two_passes = true;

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

    // Four probes at once: the first as probe does it; for the others, the
    // hits of both probe bytes in the line of the second, the first byte's
    // moved on by their distance with the line before's carried in. One
    // load that crosses a line for four lines, not four: such a load costs
    // more than the shifts here.
    static inline SCAN_AVX512 void probe4(const unsigned char *at, const probes &p,
                                          unsigned long long m[4])
    {
        const unsigned distance = (unsigned)(p.p1 - p.p0);
        const unsigned char *line = at + p.p1;
        const __m512i v0 = _mm512_loadu_si512(line);
        const __mmask64 last0 = _mm512_cmpeq_epi8_mask(v0, p.w1);
        m[0] = _cvtmask64_u64(
            _mm512_mask_cmpeq_epi8_mask(last0, _mm512_loadu_si512(at + p.p0), p.w0));
        unsigned long long first_before = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v0, p.w0));
        for (int k = 1; k < 4; ++k) {
            const __m512i v = _mm512_loadu_si512(line + 64 * k);
            const unsigned long long last = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, p.w1));
            const unsigned long long first = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, p.w0));
            m[k] = distance == 0 ? last & first
                                 : last & (first << distance | first_before >> (64 - distance));
            first_before = first;
        }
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

}  // namespace

bool scan_avx512_available()
{
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2"))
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
