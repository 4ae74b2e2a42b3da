// A path for the tests alone: plain byte loops in the shape of the widest
// path (two passes, four lines probed at once, the strict prefilter), so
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
    typedef probe_bytes<wide_shape_ops, 2> probes;
    typedef probe_bytes<wide_shape_ops, 3> strict_probes;
    typedef unsigned long long hits;

    template <int count>
    static probe_bytes<wide_shape_ops, count> prepare_bytes(const attribute_pattern *pattern)
    {
        probe_bytes<wide_shape_ops, count> p;
        for (int k = 0; k < count; ++k) {
            p.at[k] = probe_position(pattern, k);
            p.byte[k] = pattern->bytes[p.at[k]];
        }
        return p;
    }

    static probes prepare(const attribute_pattern *pattern) { return prepare_bytes<2>(pattern); }

    static strict_probes prepare_strict(const attribute_pattern *pattern)
    {
        return prepare_bytes<3>(pattern);
    }

    template <int count>
    static bool passes(const unsigned char *at, const probe_bytes<wide_shape_ops, count> &p)
    {
        for (int k = 0; k < count; ++k)
            if (at[p.at[k]] != p.byte[k])
                return false;
        return true;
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
