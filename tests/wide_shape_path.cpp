// A path for the tests alone: plain byte loops in the shape of the widest
// path (two passes, four rows probed at once, the strict prefilter), so
// that the parts of the scan only that path takes are held against the
// model on every processor, not only on those that can run it.
#include "wide_shape_path.h"

#include "simd/scan_block.h"

namespace {

struct wide_shape_ops {
    static constexpr bool two_passes = true;
    static constexpr bool probes_four = true;
    static constexpr bool strict_prefilter = true;

    typedef unsigned char lanes;
    typedef two_byte_probes<wide_shape_ops> probes;
    typedef three_byte_probes<wide_shape_ops> strict_probes;
    typedef unsigned long long hits;

    static probes prepare(const attribute_pattern *pattern)
    {
        const size_t p0 = pattern->probe[0], p1 = pattern->probe[1];
        return {p0, p1, pattern->bytes[p0], pattern->bytes[p1]};
    }

    static strict_probes prepare_strict(const attribute_pattern *pattern)
    {
        const size_t p2 = pattern->length - 1;
        return {prepare(pattern), p2, pattern->bytes[p2]};
    }

    static bool passes(const unsigned char *at, const probes &p)
    {
        return at[p.p0] == p.w0 && at[p.p1] == p.w1;
    }

    static bool passes(const unsigned char *at, const strict_probes &p)
    {
        return passes(at, p.two) && at[p.p2] == p.w2;
    }

    template <typename probe_set> static hits probe(const unsigned char *at, const probe_set &p)
    {
        hits h = 0;
        for (int i = 0; i < 64; ++i)
            h |= (unsigned long long)passes(at + i, p) << i;
        return h;
    }

    template <typename probe_set>
    static bool probe4(const unsigned char *at, const probe_set &p, unsigned long long m[4])
    {
        for (int k = 0; k < 4; ++k)
            m[k] = probe(at + 64 * k, p);
        return (m[0] | m[1] | m[2] | m[3]) != 0;
    }

    static bool no_hits(hits h) { return h == 0; }

    static unsigned long long hit_mask(hits h) { return h; }

    static unsigned long long copy64(unsigned char *to, const unsigned char *from)
    {
        unsigned long long quotes = 0;
        for (int i = 0; i < 64; ++i) {
            quotes |= (unsigned long long)(from[i] == '"') << i;
            to[i] = from[i] == '"' ? '\n' : from[i];
        }
        return quotes;
    }
};

bool always() { return true; }

void scan_block_wide_shape(const attribute_pattern *pattern, scan_state *state,
                           const unsigned char *begin, const unsigned char *end,
                           output_buffer *out)
{
    scan_block_with<wide_shape_ops>(pattern, state, begin, end, out);
}

}  // namespace

const scan_path wide_shape_path = {"wide_shape", always, scan_block_wide_shape};
