// The AVX2 path: 32 positions a vector, chosen at run time.
//
// Only the functions below are built for AVX2, by target attributes: built
// with -mavx2, this file's copies of inline functions from the headers could
// be the ones the linker keeps for every caller, and would then run on
// processors without AVX2.
#if defined(__x86_64__)
#include "paths.h"
#include "scan_block.h"

#include <immintrin.h>

#define SCAN_AVX2 __attribute__((target("avx2")))

namespace {

struct avx2_ops {
    static constexpr bool two_passes = true;
    static constexpr bool probes_four = false;
    static constexpr bool strict_prefilter = true;

    // The prefilter's two bytes; the strict one's three, with the
    // pattern's last, the quote.
    typedef __m256i lanes;
    typedef two_byte_probes<avx2_ops> probes;
    typedef three_byte_probes<avx2_ops> strict_probes;
    struct hits {
        __m256i a, b;
    };

    static inline SCAN_AVX2 probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, _mm256_set1_epi8((char)pattern->bytes[p0]),
                _mm256_set1_epi8((char)pattern->bytes[p1])};
    }

    static inline SCAN_AVX2 strict_probes prepare_strict(const attribute_pattern *pattern)
    {
        const size_t p2 = pattern->length - 1;
        return {prepare(pattern), p2, _mm256_set1_epi8((char)pattern->bytes[p2])};
    }

    static inline SCAN_AVX2 __m256i probe32(const unsigned char *at, const probes &p)
    {
        return _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + p.p0)), p.w0),
            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + p.p1)), p.w1));
    }

    static inline SCAN_AVX2 __m256i probe32(const unsigned char *at, const strict_probes &p)
    {
        return _mm256_and_si256(
            probe32(at, p.two),
            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(at + p.p2)), p.w2));
    }

    template <typename probe_set>
    static inline SCAN_AVX2 hits probe(const unsigned char *at, const probe_set &p)
    {
        return {probe32(at, p), probe32(at + 32, p)};
    }

    static inline SCAN_AVX2 bool no_hits(const hits &h)
    {
        __m256i any = _mm256_or_si256(h.a, h.b);
        return _mm256_testz_si256(any, any);
    }

    static inline SCAN_AVX2 unsigned long long hit_mask(const hits &h)
    {
        return (unsigned)_mm256_movemask_epi8(h.a) |
               (unsigned long long)(unsigned)_mm256_movemask_epi8(h.b) << 32;
    }

    // A row of a value loaded ahead of its store (see two_passes.h), and
    // stored as it is: the caller writes the value's line feed.
    struct row {
        __m256i a, b;
    };

    static inline SCAN_AVX2 row load_row(const unsigned char *from)
    {
        return {_mm256_loadu_si256((const __m256i *)from),
                _mm256_loadu_si256((const __m256i *)(from + 32))};
    }

    static inline SCAN_AVX2 unsigned long long store_row(unsigned char *to, const row &r)
    {
        const __m256i quote = _mm256_set1_epi8('"');
        _mm256_storeu_si256((__m256i *)to, r.a);
        _mm256_storeu_si256((__m256i *)(to + 32), r.b);
        return (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(r.a, quote)) |
               (unsigned long long)(unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(r.b, quote))
                   << 32;
    }

    static inline SCAN_AVX2 unsigned long long copy64(unsigned char *to,
                                                      const unsigned char *from)
    {
        const __m256i quote = _mm256_set1_epi8('"');
        const __m256i to_line_feed = _mm256_set1_epi8('"' ^ '\n');
        const row r = load_row(from);
        const __m256i qa = _mm256_cmpeq_epi8(r.a, quote), qb = _mm256_cmpeq_epi8(r.b, quote);
        _mm256_storeu_si256((__m256i *)to,
                            _mm256_xor_si256(r.a, _mm256_and_si256(qa, to_line_feed)));
        _mm256_storeu_si256((__m256i *)(to + 32),
                            _mm256_xor_si256(r.b, _mm256_and_si256(qb, to_line_feed)));
        return (unsigned)_mm256_movemask_epi8(qa) |
               (unsigned long long)(unsigned)_mm256_movemask_epi8(qb) << 32;
    }
};

}  // namespace

bool scan_avx2_available() { return __builtin_cpu_supports("avx2"); }

// Flattened, so that all of the scan is inlined into this one function
// built for AVX2.
SCAN_AVX2 __attribute__((flatten)) void
scan_block_avx2(const attribute_pattern *pattern, scan_state *state,
                const unsigned char *begin, const unsigned char *end,
                output_buffer *out)
{
    scan_block_with<avx2_ops>(pattern, state, begin, end, out);
}
#endif
