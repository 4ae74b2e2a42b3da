// The SSE2 path: 16 positions a vector, the baseline of every x86-64
// processor.
#if defined(__x86_64__)
#include "paths.h"
#include "scan_block.h"

#include <emmintrin.h>

namespace {

// Works on a row of 64 positions as four 16-byte vectors, for the scan templates to call. The
// pattern's two probe bytes are spread over vectors once; each row is compared with both, giving
// hits that become a 64-bit mask of candidates. Nothing here checks bounds, so callers must leave
// room.
struct sse2_ops {
    static constexpr bool two_passes = true;
    // False makes keep_candidates call probe four times, so no probe4 is needed here.
    static constexpr bool probes_four = false;
    static constexpr bool strict_prefilter = false;

    struct probes {
        size_t p0, p1;
        __m128i w0, w1;
    };
    struct hits {
        __m128i v[4];
    };

    static SCAN_INLINE probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, _mm_set1_epi8((char)pattern->bytes[p0]),
                _mm_set1_epi8((char)pattern->bytes[p1])};
    }

    // The loads at p1 reach at + p1 + 63, hence the probe[1] + 64 bytes find asks for.
    static SCAN_INLINE hits probe(const unsigned char *at, const probes &p)
    {
        hits h;
        for (int i = 0; i < 4; ++i)
            h.v[i] = _mm_and_si128(
                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + 16 * i + p.p0)), p.w0),
                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(at + 16 * i + p.p1)), p.w1));
        return h;
    }

    static SCAN_INLINE bool no_hits(const hits &h)
    {
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h.v[0], h.v[1]),
                                              _mm_or_si128(h.v[2], h.v[3]))) == 0;
    }

    static SCAN_INLINE unsigned long long hit_mask(const hits &h)
    {
        unsigned long long mask = 0;
        // Byte 5 of v[2] becomes bit 16 * 2 + 5 = 37; the cast to 64 bits comes first, since
        // shifts reach 48.
        for (int i = 0; i < 4; ++i)
            mask |= (unsigned long long)(unsigned)_mm_movemask_epi8(h.v[i]) << (16 * i);
        return mask;
    }

    // Always writes 64 bytes. take_listed_matches keeps the first quote's line feed as the value's
    // end, while copy_value leaves it out of `used`.
    static SCAN_INLINE unsigned long long copy64(unsigned char *to,
                                                 const unsigned char *from)
    {
        const __m128i quote = _mm_set1_epi8('"');
        // A quote XORed with this becomes a line feed (0x22 ^ 0x28 = 0x0a); elsewhere the AND
        // gives zero and the byte stays.
        const __m128i to_line_feed = _mm_set1_epi8('"' ^ '\n');
        unsigned long long mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128((const __m128i *)(from + 16 * i));
            const __m128i q = _mm_cmpeq_epi8(v, quote);
            _mm_storeu_si128((__m128i *)(to + 16 * i),
                             _mm_xor_si128(v, _mm_and_si128(q, to_line_feed)));
            mask |= (unsigned long long)(unsigned)_mm_movemask_epi8(q) << (16 * i);
        }
        return mask;
    }
};

}  // namespace

void scan_block_sse2(const attribute_pattern *pattern, scan_state *state,
                     const unsigned char *begin, const unsigned char *end,
                     output_buffer *out)
{
    scan_block_with<sse2_ops>(pattern, state, begin, end, out);
}
#endif
