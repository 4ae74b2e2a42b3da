// The NEON path: 16 positions a vector. NEON is part of every 64-bit Arm
// processor, so this file is built with the compiler's baseline flags, needs
// no target attribute and no run-time test.
#include "paths.h"

#if defined(SCAN_HAVE_NEON)
#include "scan_block.h"

#include <arm_neon.h>

namespace {

// NEON has no movemask: each byte of four comparisons (all ones or zero)
// keeps the one bit of its place in its group of eight, and three rounds of
// pairwise adding gather the groups into the bytes of one word. Bit i is set
// exactly when byte i of a..d (a first) is all ones.
SCAN_INLINE unsigned long long bits64(uint8x16_t a, uint8x16_t b, uint8x16_t c,
                                      uint8x16_t d)
{
    const uint8x16_t place = {1, 2, 4, 8, 16, 32, 64, 128,
                              1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t ab = vpaddq_u8(vandq_u8(a, place), vandq_u8(b, place));
    const uint8x16_t cd = vpaddq_u8(vandq_u8(c, place), vandq_u8(d, place));
    const uint8x16_t abcd = vpaddq_u8(ab, cd);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(abcd, abcd)), 0);
}

struct neon_ops {
    static constexpr bool two_passes = false;
    static constexpr bool probes_four = false;
    static constexpr bool strict_prefilter = false;

    struct probes {
        size_t p0, p1;
        uint8x16_t w0, w1;
    };
    struct hits {
        uint8x16_t v[4];
    };

    static SCAN_INLINE probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, vdupq_n_u8(pattern->bytes[p0]), vdupq_n_u8(pattern->bytes[p1])};
    }

    static SCAN_INLINE hits probe(const unsigned char *at, const probes &p)
    {
        hits h;
        for (int i = 0; i < 4; ++i)
            h.v[i] = vandq_u8(vceqq_u8(vld1q_u8(at + 16 * i + p.p0), p.w0),
                              vceqq_u8(vld1q_u8(at + 16 * i + p.p1), p.w1));
        return h;
    }

    // Narrowing each 16-bit lane to its middle byte keeps a nibble of each
    // comparison byte: one word to test, quicker than a reduction across
    // the lanes.
    static SCAN_INLINE bool no_hits(const hits &h)
    {
        const uint8x16_t any = vorrq_u8(vorrq_u8(h.v[0], h.v[1]), vorrq_u8(h.v[2], h.v[3]));
        return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(any), 4)), 0) == 0;
    }

    static SCAN_INLINE unsigned long long hit_mask(const hits &h)
    {
        return bits64(h.v[0], h.v[1], h.v[2], h.v[3]);
    }

    static SCAN_INLINE unsigned long long copy64(unsigned char *to,
                                                 const unsigned char *from)
    {
        const uint8x16_t quote = vdupq_n_u8('"');
        const uint8x16_t line_feed = vdupq_n_u8('\n');
        uint8x16_t q[4];
        for (int i = 0; i < 4; ++i) {
            const uint8x16_t v = vld1q_u8(from + 16 * i);
            q[i] = vceqq_u8(v, quote);
            vst1q_u8(to + 16 * i, vbslq_u8(q[i], line_feed, v));
        }
        return bits64(q[0], q[1], q[2], q[3]);
    }
};

}  // namespace

void scan_block_neon(const attribute_pattern *pattern, scan_state *state,
                     const unsigned char *begin, const unsigned char *end,
                     output_buffer *out)
{
    scan_block_with<neon_ops>(pattern, state, begin, end, out);
}
#endif
