// The one-pass scan: matches taken one after another, each found by the
// prefilter a row at a time from the end of the value before it. See
// scan_block.h for the words used.
#ifndef EXTRACTION_SIMD_ONE_PASS_H
#define EXTRACTION_SIMD_ONE_PASS_H

#include "scan_steps.h"

namespace {

// Takes matches one after another, from `at` at stage 0, while each is
// plain: whole in the block with room to spare, not preceded by a byte that
// may have left a partial match live, with a value shorter than 64 bytes,
// and room in the output buffer. Keeps its positions in registers. Returns
// where it stopped: at the first match that is not plain, or where the
// block's spare room or the buffer's room ends, with the stage there in
// `*stage`; `at` itself when it took nothing.
template <typename path>
SCAN_INLINE const unsigned char *take_plain_matches(const attribute_pattern *pattern,
                                                    const unsigned char *at,
                                                    const unsigned char *end,
                                                    output_buffer *out,
                                                    size_t *stage)
{
    const size_t n = pattern->length;
    const typename path::probes probes = path::prepare(pattern);
    // A step reads a row and probe[1] bytes more; a candidate in it ends
    // before 64 + n, and its value is read a row at a time.
    const size_t spare = 128 + pattern->probe[1] + n;
    const size_t prefix_length = out->prefix_length;
    unsigned char *to = out->data + out->used;
    unsigned char *const to_end = out->data + out->capacity;
    const unsigned char *from = at;

    // Room for a value's prefix and a row.
    while ((size_t)(to_end - to) >= 64 + prefix_length && (size_t)(end - from) >= spare) {
        const typename path::hits hits = path::probe(from, probes);
        if (path::no_hits(hits)) {
            from += 64;
            continue;
        }
        // Right after a value the step starts at the value itself (see
        // below): drop the candidates before its end.
        const size_t skip = at > from ? (size_t)(at - from) : 0;
        const unsigned long long mask =
            path::hit_mask(hits) & (skip >= 64 ? 0 : ~0ULL << skip);
        const unsigned char *found =
            mask != 0 ? confirm_first(pattern, from, end, mask) : nullptr;
        if (found == nullptr) {
            from += 64;
            continue;
        }
        // A match that may follow a live partial match, or has a long
        // value, goes to the general loop, which starts where it stands.
        if (found > at && pattern->extends_partial_match[found[-1]]) {
            from = found;
            break;
        }
        // The prefix goes first; a long value leaves it unclaimed, to be
        // written again by the general loop.
        if (prefix_length != 0)
            copy_prefix(to, out->prefix, prefix_length);
        const unsigned char *value = found + n;
        const unsigned long long quotes = path::copy64(to + prefix_length, value);
        if (quotes == 0) {
            from = found;
            break;
        }
        // The quote was copied as the value's line feed.
        const size_t length = (size_t)__builtin_ctzll(quotes);
        to += prefix_length + length + 1;
        at = value + length + 1;
        // The next step starts at the value, not after its quote, so that
        // its loads need not wait for the quote to be found.
        from = value;
    }
    out->used = (size_t)(to - out->data);
    if (from > at) {
        // No occurrence starts in [at, from): hand over at `from`, so that
        // nothing searched is searched again.
        *stage = stage_at(pattern, at, from);
        return from;
    }
    return at;
}

}  // namespace

#endif
