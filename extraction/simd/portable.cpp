// The portable path: eight positions at a time in a 64-bit word, for any
// processor.
#include "paths.h"
#include "scan_block.h"

namespace {

// A byte of `x` that is zero sets its top bit in the result. A borrow can
// also set the top bit of a byte above a zero byte: more candidates for the
// prefilter, each confirmed, at one operation less.
SCAN_INLINE unsigned long long zero_bytes_or_above(unsigned long long x)
{
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// A byte of `x` that is zero sets its top bit in the result, and no other
// byte does: the low seven bits of each byte are added without carrying
// into the next.
SCAN_INLINE unsigned long long zero_bytes(unsigned long long x)
{
    const unsigned long long low7 = 0x7f7f7f7f7f7f7f7fULL;
    return ~(((x & low7) + low7) | x | low7);
}

// The top bits of a word's eight bytes, gathered into bits 0 to 7.
SCAN_INLINE unsigned long long gather_top_bits(unsigned long long x)
{
    return ((x >> 7) & 0x0101010101010101ULL) * 0x0102040810204080ULL >> 56;
}

struct portable_ops {
    static constexpr bool two_passes = false;
    static constexpr bool probes_four = false;
    static constexpr bool strict_prefilter = false;

    struct probes {
        size_t p0, p1;
        unsigned long long w0, w1;
    };
    struct hits {
        unsigned long long bits[8];  // the top bit of each byte, a word each
        unsigned long long any;
    };

    static SCAN_INLINE probes prepare(const attribute_pattern *pattern)
    {
        const unsigned long long ones = 0x0101010101010101ULL;
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, ones * pattern->bytes[p0], ones * pattern->bytes[p1]};
    }

    static SCAN_INLINE hits probe(const unsigned char *at, const probes &p)
    {
        hits h;
        h.any = 0;
        for (int i = 0; i < 8; ++i) {
            h.bits[i] = zero_bytes_or_above(load_word(at + 8 * i + p.p0) ^ p.w0) &
                        zero_bytes_or_above(load_word(at + 8 * i + p.p1) ^ p.w1);
            h.any |= h.bits[i];
        }
        return h;
    }

    static SCAN_INLINE bool no_hits(const hits &h) { return h.any == 0; }

    static SCAN_INLINE unsigned long long hit_mask(const hits &h)
    {
        unsigned long long mask = 0;
        for (int i = 0; i < 8; ++i)
            mask |= gather_top_bits(h.bits[i]) << (8 * i);
        return mask;
    }

    static SCAN_INLINE unsigned long long copy64(unsigned char *to,
                                                 const unsigned char *from)
    {
        const unsigned long long quote = 0x2222222222222222ULL;
        unsigned long long mask = 0;
        for (int i = 0; i < 8; ++i) {
            const unsigned long long word = load_word(from + 8 * i);
            const unsigned long long quotes = zero_bytes(word ^ quote);
            // 0x80 at each quote: the quote's bits that differ from a line
            // feed's.
            const unsigned long long line = word ^ (quotes >> 7) * ('"' ^ '\n');
            memcpy(to + 8 * i, &line, 8);
            mask |= gather_top_bits(quotes) << (8 * i);
        }
        return mask;
    }
};

}  // namespace

void scan_block_portable(const attribute_pattern *pattern, scan_state *state,
                         const unsigned char *begin, const unsigned char *end,
                         output_buffer *out)
{
    scan_block_with<portable_ops>(pattern, state, begin, end, out);
}
