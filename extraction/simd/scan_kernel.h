// The scan, written once over a path's few operations on 64 positions of
// input; each file in this directory instantiates it with its own.
//
// A path supplies, as static members of one struct:
//   probes prepare(pattern)      the prefilter's two bytes, made ready
//   hits probe(at, probes)       the prefilter at positions at .. at + 63;
//                                reads up to at + 64 + pattern->probe[1]
//   bool no_hits(hits)           whether no position passed it
//   u64 hit_mask(hits)           bit i set when at + i passed it; a path
//                                may set others too (every hit is confirmed)
//   u64 copy64(to, from)         copies 64 bytes, each double quote as a
//                                line feed; bit i set exactly when byte i
//                                is a double quote
// and, where the two-pass lane below measured faster than taking matches
// one after another,
//   static constexpr bool two_passes = true;
// and, for that lane, optionally
//   bool probe4(at, probes, u64 m[4])  whether any of the 256 positions
//                                from `at` passed the prefilter, and if so
//                                m[k] as hit_mask(probe(at + 64 k))
// and, for stretches where the two bytes pass often with no match, a
// stricter prefilter that also tests the pattern's last byte:
//   strict_probes prepare_strict(pattern)
//   probe(at, strict_probes), probe4(at, strict_probes, m)
//                                as above; reads up to at + 63 + length
// Everything is built on these, so the paths give byte-identical output.
//
// Included by one source file per instruction set. Everything here has
// internal linkage, so that each file's copy is built, and inlined, with
// its own instruction set and none can be picked by the linker for
// another's caller.
#ifndef EXTRACTION_SIMD_SCAN_KERNEL_H
#define EXTRACTION_SIMD_SCAN_KERNEL_H

#include "quoted_value_scanner.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace {

#define SCAN_INLINE inline __attribute__((always_inline))

// Tests each position in turn, where too few bytes are left for a probe.
const unsigned char *find_bytewise(const attribute_pattern *pattern,
                                   const unsigned char *from,
                                   const unsigned char *end)
{
    const size_t n = pattern->length;
    const unsigned char first = pattern->bytes[0];
    for (; (size_t)(end - from) >= n; ++from)
        if (*from == first &&
            pattern_stands_at(pattern, from, (size_t)(end - from)))
            return from;
    return nullptr;
}

// Confirms the candidates in `mask` (bit i for `base + i`), lowest first,
// and returns the first whole occurrence. Kept out of the loops, so that
// they hold their constants in registers.
__attribute__((noinline)) const unsigned char *
confirm_rest(const attribute_pattern *pattern, const unsigned char *base,
             const unsigned char *end, unsigned long long mask)
{
    while (mask != 0) {
        const unsigned char *at = base + __builtin_ctzll(mask);
        if (pattern_stands_at(pattern, at, (size_t)(end - at)))
            return at;
        mask &= mask - 1;
    }
    return nullptr;
}

// The same, with the lowest candidate, nearly always a match, confirmed in
// line.
SCAN_INLINE const unsigned char *confirm_first(const attribute_pattern *pattern,
                                               const unsigned char *base,
                                               const unsigned char *end,
                                               unsigned long long mask)
{
    const unsigned char *at = base + __builtin_ctzll(mask);
    if (pattern_stands_at(pattern, at, (size_t)(end - at)))
        return at;
    mask &= mask - 1;
    return mask != 0 ? confirm_rest(pattern, base, end, mask) : nullptr;
}

// Copies [at, end) up to the first quote and returns the quote, or copies
// it all and returns null.
SCAN_INLINE const unsigned char *copy_until_quote(const unsigned char *at,
                                                  const unsigned char *end,
                                                  output_buffer *out)
{
    const unsigned char *quote =
        (const unsigned char *)memchr(at, '"', (size_t)(end - at));
    const unsigned char *stop = quote != nullptr ? quote : end;
    output_append(out, at, (size_t)(stop - at));
    return quote;
}

// The first position in [from, end) where the whole pattern starts and fits
// before `end`, or null.
template <typename path>
SCAN_INLINE const unsigned char *find(const attribute_pattern *pattern,
                                      const unsigned char *from,
                                      const unsigned char *end)
{
    const typename path::probes probes = path::prepare(pattern);
    while ((size_t)(end - from) >= pattern->probe[1] + 64) {
        const typename path::hits hits = path::probe(from, probes);
        if (!path::no_hits(hits)) {
            const unsigned char *at =
                confirm_first(pattern, from, end, path::hit_mask(hits));
            if (at != nullptr)
                return at;
        }
        from += 64;
    }
    return find_bytewise(pattern, from, end);
}

// Copies a value from `at` up to its closing quote and returns the quote,
// or copies to `end` and returns null. Takes 64 bytes a step while the block
// and the output buffer have room for them, writing the bytes past the
// quote too: what comes next overwrites them.
template <typename path>
SCAN_INLINE const unsigned char *copy_value(const unsigned char *at,
                                            const unsigned char *end,
                                            output_buffer *out)
{
    unsigned char *to = out->data + out->used;
    unsigned char *const to_end = out->data + out->capacity;
    while (end - at >= 64 && to_end - to >= 64) {
        const unsigned long long quotes = path::copy64(to, at);
        if (quotes != 0) {
            out->used = (size_t)(to - out->data) + __builtin_ctzll(quotes);
            return at + __builtin_ctzll(quotes);
        }
        to += 64;
        at += 64;
    }
    out->used = (size_t)(to - out->data);
    return copy_until_quote(at, end, out);
}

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
    // A step reads 64 + probe[1] bytes; a candidate in it ends before
    // 64 + n, and its value is read 64 bytes at a time.
    const size_t spare = 128 + pattern->probe[1] + n;
    unsigned char *to = out->data + out->used;
    unsigned char *const to_end = out->data + out->capacity;
    const unsigned char *from = at;

    while (to_end - to >= 64 && (size_t)(end - from) >= spare) {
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
        const unsigned char *value = found + n;
        const unsigned long long quotes = path::copy64(to, value);
        if (quotes == 0) {
            from = found;
            break;
        }
        // The quote was copied as the value's line feed.
        const size_t length = (size_t)__builtin_ctzll(quotes);
        to += length + 1;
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

// Whether `path` has probe4 for probes of type `probe_set`.
template <typename path, typename probe_set, typename = void> struct probes_four {
    static constexpr bool value = false;
};
template <typename path, typename probe_set>
struct probes_four<path, probe_set,
                   decltype((void)path::probe4(nullptr, std::declval<const probe_set &>(),
                                               (unsigned long long *)nullptr))> {
    static constexpr bool value = true;
};

// Whether `path` has a stricter prefilter that also tests the pattern's
// last byte.
template <typename path, typename = void> struct has_strict_probes {
    static constexpr bool value = false;
};
template <typename path>
struct has_strict_probes<path, decltype((void)sizeof(typename path::strict_probes))> {
    static constexpr bool value = true;
};

// Stands in for a path without a strict prefilter.
struct no_strict_probes {
    struct strict_probes {};
    static strict_probes prepare_strict(const attribute_pattern *) { return {}; }
};

// The first pass over lines `line` .. `lines` - 1 of a stretch of at most
// 128 lines, line j holding the positions from `base` + 64 j - `shift`:
// stores each line's prefilter mask in masks[j], and sets bit j % 64 of
// present[j / 64] where it has a candidate. The addresses of the stores are
// known before the masks, so that the pass never waits for one. With
// `dense`, stores every mask without a branch on whether it has a
// candidate; otherwise it branches once for four lines. Four lines at a time
// start at a multiple of four, so that the four bits go to one word.
template <typename path, typename probe_set>
SCAN_INLINE void keep_candidates(const unsigned char *base, size_t shift, size_t line,
                                 size_t lines, const probe_set &probes, bool dense,
                                 unsigned long long *masks, unsigned long long *present)
{
    unsigned long long low = present[0], high = present[1];
    const unsigned char *at = base + (64 * line - shift);
    // Marks `bits_here` (a bit a line, from `line`) in their word. The
    // compiler may branch on which word: a branch that goes one way for
    // lines 0 to 63 and the other after, so it is predicted.
#define SCAN_MARK(bits_here)                                                  \
    do {                                                                      \
        const unsigned long long marked = (bits_here) << (line % 64);         \
        low |= line < 64 ? marked : 0;                                        \
        high |= line < 64 ? 0 : marked;                                       \
    } while (0)
#define SCAN_KEEP4(m0, m1, m2, m3)                                            \
    do {                                                                      \
        masks[line] = (m0);                                                   \
        masks[line + 1] = (m1);                                               \
        masks[line + 2] = (m2);                                               \
        masks[line + 3] = (m3);                                               \
        SCAN_MARK((unsigned long long)(masks[line] != 0) |                    \
                  (unsigned long long)(masks[line + 1] != 0) << 1 |           \
                  (unsigned long long)(masks[line + 2] != 0) << 2 |           \
                  (unsigned long long)(masks[line + 3] != 0) << 3);           \
    } while (0)
    if (line % 4 == 0) {
        if (dense) {
            for (; line + 4 <= lines; line += 4, at += 256)
                SCAN_KEEP4(path::hit_mask(path::probe(at, probes)),
                           path::hit_mask(path::probe(at + 64, probes)),
                           path::hit_mask(path::probe(at + 128, probes)),
                           path::hit_mask(path::probe(at + 192, probes)));
        }
        for (; line + 4 <= lines; line += 4, at += 256) {
            if constexpr (probes_four<path, probe_set>::value) {
                unsigned long long m[4];
                if (!path::probe4(at, probes, m))
                    continue;
                SCAN_KEEP4(m[0], m[1], m[2], m[3]);
            } else {
                const typename path::hits h0 = path::probe(at, probes);
                const typename path::hits h1 = path::probe(at + 64, probes);
                const typename path::hits h2 = path::probe(at + 128, probes);
                const typename path::hits h3 = path::probe(at + 192, probes);
                // One branch for the four.
                if (((int)path::no_hits(h0) & (int)path::no_hits(h1) &
                     (int)path::no_hits(h2) & (int)path::no_hits(h3)) != 0)
                    continue;
                SCAN_KEEP4(path::hit_mask(h0), path::hit_mask(h1), path::hit_mask(h2),
                           path::hit_mask(h3));
            }
        }
    }
#undef SCAN_KEEP4
    for (; line < lines; ++line, at += 64) {
        masks[line] = path::hit_mask(path::probe(at, probes));
        SCAN_MARK((unsigned long long)(masks[line] != 0));
    }
#undef SCAN_MARK
    present[0] = low;
    present[1] = high;
}

// The first pass over lines 1 .. `lines` - 1 of a stretch: lines 1 to 3 one
// at a time, the rest four at a time from line 4.
template <typename path, typename probe_set>
SCAN_INLINE void keep_lines(const unsigned char *base, size_t shift, size_t lines,
                            const probe_set &probes, bool dense, unsigned long long *masks,
                            unsigned long long *present)
{
    const size_t first_four = lines < 4 ? lines : 4;
    keep_candidates<path>(base, shift, 1, first_four, probes, dense, masks, present);
    keep_candidates<path>(base, shift, first_four, lines, probes, dense, masks, present);
}

// Takes matches from `at`, at stage 0, in two passes over a stretch of input
// at a time, so that finding the next candidate never waits for the value
// before it to be copied, nor the copy for the search: the first pass keeps
// the prefilter's mask of every 64 positions, and marks those with a
// candidate, without a branch on whether they have one (but for one on 256
// positions without any, which goes nearly always one way on a sparse page
// and the other on a dense one); the second confirms the candidates in
// order and copies their values, branching only on what is rare in markup
// (a candidate that is no match, a partial match live where one starts, a
// value of 64 bytes or more, a full output buffer). Returns where it
// stopped, with the state there in `*state`: where the block's spare room
// ends, at a match it leaves to the general loop (`at` itself when it took
// nothing), or at `end` inside a value.
template <typename path, bool short_pattern>
SCAN_INLINE const unsigned char *take_listed_matches(const attribute_pattern *pattern,
                                                     const unsigned char *at,
                                                     const unsigned char *end,
                                                     output_buffer *out,
                                                     scan_state *state)
{
    enum { stretch = 8192 };
    const size_t n = pattern->length;
    const unsigned long long head = pattern->head, head_mask = pattern->head_mask;
    const typename path::probes probes = path::prepare(pattern);
    // A candidate's value is read 64 bytes at a time from where the
    // pattern ends; a probe reads 64 + probe[1] bytes (a strict one 64 + n
    // - 1); a confirmation reads 8.
    const size_t spare = 128 + n;
    unsigned char *to = out->data + out->used;
    unsigned char *to_end = out->data + out->capacity;
    // Stage 0 here, after the last value taken.
    const unsigned char *after_value = at;
    const unsigned char *from = at;
    // Each line's mask, and a bit for each line with a candidate.
    // Two words of bits, as keep_candidates takes them.
    enum { words = stretch / 64 / 64 };
    static_assert(words == 2, "a stretch of 128 lines");
    unsigned long long masks[stretch / 64];
    unsigned long long present[words];

    bool dense = false;
    // Where the prefilter's two bytes pass often with no match after them
    // (unquoted values such as `href=#10` in every line of a source
    // listing), the strict prefilter, which also tests the quote, takes
    // the next stretches: a load more a line, against a mispredicted
    // branch a false candidate.
    typedef typename std::conditional<has_strict_probes<path>::value, path,
                                      no_strict_probes>::type strict_ops;
    const typename strict_ops::strict_probes strict_probes =
        strict_ops::prepare_strict(pattern);
    // Only where the quote is not already one of the two bytes.
    const bool may_be_strict = pattern->probe[1] + 1 < n;
    unsigned strict_left = 0;
    state->copying = false;
    while ((size_t)(end - from) >= spare) {
        const unsigned char *const base = from;
        const size_t room = (size_t)(end - from) - spare;
        const size_t limit = room < stretch - 64 ? room + 1 : stretch - 64 + 1;
        // Line 0 holds the positions up to the first at which the loads
        // of the probe's last byte start a cache line; the lines after it
        // start there, 64 positions apart.
        const size_t shift = (size_t)((uintptr_t)(base + pattern->probe[1]) & 63);
        // Lines while they start before the limit: line j starts at
        // 64 j - shift, so that j stays below stretch / 64.
        const size_t lines = (limit + shift + 63) / 64;
        masks[0] = path::hit_mask(path::probe(base, probes)) << shift;
        present[0] = masks[0] != 0;
        present[1] = 0;
        if constexpr (has_strict_probes<path>::value) {
            if (strict_left > 0)
                keep_lines<path>(base, shift, lines, strict_probes, dense, masks, present);
            else
                keep_lines<path>(base, shift, lines, probes, dense, masks, present);
        } else {
            keep_lines<path>(base, shift, lines, probes, dense, masks, present);
        }
        from = base + (64 * lines - shift);

        // The candidates in order: nearly always one to a line.
        size_t lines_kept = 0;
        size_t false_candidates = 0;
        for (size_t word = 0; word < words; ++word) {
            for (unsigned long long bits = present[word]; bits != 0; bits &= bits - 1) {
                const size_t line = 64 * word + (size_t)__builtin_ctzll(bits);
                // Line 0's bits start at `shift`.
                const size_t line_offset = 64 * line - shift;
                unsigned long long mask = masks[line];
                ++lines_kept;
                do {
                    const unsigned char *found =
                        base + (line_offset + (size_t)__builtin_ctzll(mask));
                    mask &= mask - 1;

                    // Inside the last value, or its closing quote.
                    if (found < after_value)
                        continue;
                    // Confirmed as pattern_stands_at would, with what it
                    // reads of the pattern held in registers (the room is
                    // known).
                    if (short_pattern ? ((load_word(found) ^ head) & head_mask) != 0
                                      : memcmp(found, pattern->bytes, n) != 0) {
                        ++false_candidates;
                        continue;
                    }
                    // After a byte that may extend a partial match, the state
                    // table decides whether one is live here; a live one means
                    // no match.
                    if (found > after_value && pattern->extends_partial_match[found[-1]] &&
                        stage_at(pattern, after_value, found) != 0)
                        continue;
                    if (to_end - to < 64) {
                        out->used = (size_t)(to - out->data);
                        if (!output_flush(out) || out->capacity - out->used < 64) {
                            state->stage = 0;
                            return found;
                        }
                        to = out->data + out->used;
                    }
                    const unsigned char *value = found + n;
                    const unsigned long long quotes = path::copy64(to, value);
                    if (quotes != 0) {
                        // The quote was copied as the value's line feed.
                        const size_t length = (size_t)__builtin_ctzll(quotes);
                        to += length + 1;
                        after_value = value + length + 1;
                        continue;
                    }
                    // A value of 64 bytes or more.
                    out->used = (size_t)(to - out->data) + 64;
                    const unsigned char *quote = copy_value<path>(value + 64, end, out);
                    if (quote == nullptr) {
                        state->copying = true;
                        state->stage = 0;
                        return end;
                    }
                    output_byte(out, '\n');
                    to = out->data + out->used;
                    to_end = out->data + out->capacity;
                    after_value = quote + 1;
                } while (mask != 0);
            }
        }
        // The next stretch is taken as dense when this one had a candidate
        // in one line of eight or more: a page of links or not, which
        // changes seldom. On a dense page the branch on 256 positions
        // without a candidate goes either way, mispredicted often; on a
        // sparse one it goes one way and saves the moves and stores.
        dense = lines_kept * 8 >= lines;
        if (from < after_value)
            from = after_value;
        // A false candidate in one line of eight or more, on the two-byte
        // prefilter, puts the next eight stretches on the strict one; then
        // it is tried again. Fewer cost less than the strict prefilter's
        // load (generated pages with a `data-href='...'` now and then).
        if constexpr (has_strict_probes<path>::value) {
            if (strict_left > 0)
                --strict_left;
            else if (may_be_strict && false_candidates != 0 &&
                     false_candidates * 8 >= lines)
                strict_left = 8;
        }
    }
    out->used = (size_t)(to - out->data);
    state->stage = stage_at(pattern, after_value, from);
    return from;
}

// Whether `path` takes matches in two passes.
template <typename path, typename = void> struct takes_two_passes {
    static constexpr bool value = false;
};
template <typename path>
struct takes_two_passes<path, decltype((void)path::two_passes)> {
    static constexpr bool value = path::two_passes;
};

template <typename path>
SCAN_INLINE void scan_block_with(const attribute_pattern *pattern,
                                 scan_state *state, const unsigned char *at,
                                 const unsigned char *end, output_buffer *out)
{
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
                    copying = true;
                    stage = 0;
                }
            }
            continue;
        }

        // At stage 0. Far from the block's end, the common matches go by in
        // a faster loop.
        if constexpr (takes_two_passes<path>::value) {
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
