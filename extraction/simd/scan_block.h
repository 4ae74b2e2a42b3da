// The scan of one block, written once over a path's few operations; each
// file in this directory instantiates it with its own.
//
// Words used in the scan:
//   block     what one read gave: the scanner's unit of input, cut anywhere
//   row       64 consecutive positions of input, the unit of a path's
//             operations (not a line of output: those are values)
//   prefilter a test of two of the pattern's bytes at every position of a
//             row; a position that passes is a candidate, confirmed against
//             the whole pattern before it counts
//   stretch   up to 128 rows (8 KiB), taken by the two passes in turn
//   pass      the two-pass scan's first pass keeps the prefilter's mask of
//             every row of a stretch; its second confirms the candidates in
//             order and copies their values (two_passes.h); the one-pass
//             scan does both a row at a time (one_pass.h)
//   path      the operations of one instruction set (a file here), and the
//             scan built from them; every path gives the same bytes
//
// A path supplies, as static members of one struct:
//   bool two_passes              the two-pass scan, where it measured faster
//                                than taking matches one after another
//   bool probes_four             whether it has probe4 below
//   bool strict_prefilter        whether it has the strict prefilter below
//                                (taken by the two-pass scan only)
//   probes prepare(pattern)      the prefilter's two bytes, made ready
//   hits probe(at, probes)       the prefilter on the row at `at`; reads
//                                up to at + 64 + pattern->probe[1]
//   bool no_hits(hits)           whether no position passed it
//   u64 hit_mask(hits)           bit i set when at + i passed it; a path
//                                may set others too (every hit is confirmed)
//   u64 copy64(to, from)         copies a row, each double quote as a line
//                                feed; bit i set exactly when byte i is a
//                                double quote
// and optionally, for the two passes, a value's row loaded ahead of its
// store (copy64 at the store where a path has none):
//   row load_row(from)           the row at `from`
//   u64 store_row(to, row)       stores it as it is (its double quotes
//                                too: the scan writes the line feed), and
//                                returns what copy64 returns
// and with probes_four
//   bool probe4(at, probes, u64 m[4])  whether any of the four rows from
//                                `at` passed the prefilter, and if so m[k]
//                                as hit_mask(probe(at + 64 k))
// and with strict_prefilter, for stretches where the two bytes pass often
// with no match, a prefilter that also tests the pattern's last byte:
//   strict_probes prepare_strict(pattern)
//   probe(at, strict_probes), and probe4 with probes_four
//                                as above; reads up to at + 63 + length
// Everything is built on these, so the paths give byte-identical output.
//
// Included by one source file per instruction set. Everything here has
// internal linkage, so that each file's copy is built, and inlined, with
// its own instruction set and none can be picked by the linker for
// another's caller.
#ifndef EXTRACTION_SIMD_SCAN_BLOCK_H
#define EXTRACTION_SIMD_SCAN_BLOCK_H

#include "one_pass.h"
#include "scan_steps.h"
#include "two_passes.h"

namespace {

// The probes as the paths with a strict prefilter keep them: each byte in
// every lane of a `path::lanes`, beside its position. The prefilter's two
// bytes (named fields, not arrays, so that the compiler keeps them in
// registers)...
template <typename path> struct two_byte_probes {
    size_t p0, p1;
    typename path::lanes w0, w1;
};

// ... and the strict prefilter's, which adds the pattern's last byte.
template <typename path> struct three_byte_probes {
    two_byte_probes<path> two;
    size_t p2;
    typename path::lanes w2;
};

template <typename path>
SCAN_INLINE void scan_block_with(const attribute_pattern *pattern,
                                 scan_state *state, const unsigned char *at,
                                 const unsigned char *end, output_buffer *out)
{
    static_assert(path::two_passes || (!path::probes_four && !path::strict_prefilter),
                  "probe4 and the strict prefilter serve the two passes only");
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
            // table, until the match completes or breaks.
            while (at < end && stage > 0) {
                stage = match_step(pattern, stage, *at++);
                if (stage == n) {
                    output_value_start(out);
                    copying = true;
                    stage = 0;
                }
            }
            continue;
        }

        // At stage 0. Far from the block's end, the common matches go by in
        // a faster loop.
        if constexpr (path::two_passes) {
            scan_state taken;
            // Built apart for patterns of up to 8 bytes, confirmed in a
            // word.
            const unsigned char *taken_to =
                n <= 8 ? take_listed_matches<path, true>(pattern, at, end, out, &taken)
                       : take_listed_matches<path, false>(pattern, at, end, out, &taken);
            if (taken_to != at) {
                at = taken_to;
                copying = taken.copying;
                stage = taken.stage;
                continue;
            }
        } else {
            const unsigned char *taken_to =
                take_plain_matches<path>(pattern, at, end, out, &stage);
            if (taken_to != at) {
                at = taken_to;
                continue;
            }
        }

        // The next whole occurrence is a match unless a partial match is
        // still live where it starts.
        const unsigned char *found = find<path>(pattern, at, end);
        const size_t stage_there = stage_at(pattern, at, found != nullptr ? found : end);

        if (found == nullptr) {
            stage = stage_there;
            at = end;
        } else if (stage_there == 0) {
            output_value_start(out);
            copying = true;
            at = found + n;
        } else {
            stage = stage_there;
            at = found;
        }
    }

    state->copying = copying;
    state->stage = stage;
}

}  // namespace

#endif
