// The two-pass scan: a stretch at a time, a first pass keeping the
// prefilter's mask of every row, a second confirming the candidates in
// order and copying their values. See scan_block.h for the words used.
#ifndef EXTRACTION_SIMD_TWO_PASSES_H
#define EXTRACTION_SIMD_TWO_PASSES_H

#include "scan_steps.h"

#include <cstdint>
#include <type_traits>

namespace {

// Marks `bits` (a bit a row, from `row`) in the word of the stretch's
// present bits they fall in, `*low` for rows 0 to 63, `*high` after. The
// compiler may branch on which word: a branch that goes one way for rows 0
// to 63 and the other after, so it is predicted.
SCAN_INLINE void mark_rows(unsigned long long bits, size_t row, unsigned long long *low,
                           unsigned long long *high)
{
    const unsigned long long marked = bits << (row % 64);
    *low |= row < 64 ? marked : 0;
    *high |= row < 64 ? 0 : marked;
}

// Stores the masks of four rows from `row`, and marks those with a
// candidate. The addresses of the stores are known before the masks, so
// that the pass never waits for one.
SCAN_INLINE void keep_four(unsigned long long *masks, size_t row, unsigned long long m0,
                           unsigned long long m1, unsigned long long m2,
                           unsigned long long m3, unsigned long long *low,
                           unsigned long long *high)
{
    masks[row] = m0;
    masks[row + 1] = m1;
    masks[row + 2] = m2;
    masks[row + 3] = m3;
    mark_rows((unsigned long long)(m0 != 0) | (unsigned long long)(m1 != 0) << 1 |
                  (unsigned long long)(m2 != 0) << 2 | (unsigned long long)(m3 != 0) << 3,
              row, low, high);
}

// A row of a value, loaded where the path can load it ahead of the store
// (`path::row`, `load_row`, `store_row`); elsewhere its address, loaded by
// copy64 at the store. `stores_quotes`: whether the store leaves the
// value's closing quote for the scan to make a line feed.
template <typename path, typename = void> struct value_rows {
    static constexpr bool stores_quotes = false;
    struct row {
        const unsigned char *from;
    };
    static SCAN_INLINE row load(const unsigned char *from) { return {from}; }
    static SCAN_INLINE unsigned long long store(unsigned char *to, const row &r)
    {
        return path::copy64(to, r.from);
    }
};

template <typename path> struct value_rows<path, std::void_t<typename path::row>> {
    static constexpr bool stores_quotes = true;
    typedef typename path::row row;
    static SCAN_INLINE row load(const unsigned char *from) { return path::load_row(from); }
    static SCAN_INLINE unsigned long long store(unsigned char *to, const row &r)
    {
        return path::store_row(to, r);
    }
};

// Asks for the four rows 4 KiB after the four at `at`: a file mapped in
// place comes from memory, not from a cache a read has just filled. On
// Rust's documentation mapped as 2 MiB pages (Zen 3), linksift's CPU time
// went from 88 to 75 ms with it; after read(), its user time from 41 to 44.
SCAN_INLINE void prefetch_ahead(const unsigned char *at)
{
    __builtin_prefetch(at + 4096);
    __builtin_prefetch(at + 4096 + 64);
    __builtin_prefetch(at + 4096 + 128);
    __builtin_prefetch(at + 4096 + 192);
}

// The first pass over rows `row` .. `rows` - 1 of a stretch, row j holding
// the positions from `base` + 64 j - `shift`: stores each row's prefilter
// mask in masks[j], and sets bit j % 64 of present[j / 64] where it has a
// candidate. With `dense`, stores every mask without a branch on whether it
// has a candidate; otherwise it branches once for four rows. Four rows at a
// time start at a multiple of four, so that the four bits go to one word.
template <typename path, typename probe_set>
SCAN_INLINE void keep_candidates(const unsigned char *base, size_t shift, size_t row,
                                 size_t rows, const probe_set &probes, bool dense,
                                 unsigned long long *masks, unsigned long long *present)
{
    unsigned long long low = present[0], high = present[1];
    const unsigned char *at = base + (64 * row - shift);
    if (row % 4 == 0) {
        if (dense) {
            for (; row + 4 <= rows; row += 4, at += 256) {
                prefetch_ahead(at);
                keep_four(masks, row, path::hit_mask(path::probe(at, probes)),
                          path::hit_mask(path::probe(at + 64, probes)),
                          path::hit_mask(path::probe(at + 128, probes)),
                          path::hit_mask(path::probe(at + 192, probes)), &low, &high);
            }
        }
        for (; row + 4 <= rows; row += 4, at += 256) {
            prefetch_ahead(at);
            if constexpr (path::probes_four) {
                unsigned long long m[4];
                if (!path::probe4(at, probes, m))
                    continue;
                keep_four(masks, row, m[0], m[1], m[2], m[3], &low, &high);
            } else {
                const typename path::hits h0 = path::probe(at, probes);
                const typename path::hits h1 = path::probe(at + 64, probes);
                const typename path::hits h2 = path::probe(at + 128, probes);
                const typename path::hits h3 = path::probe(at + 192, probes);
                // One branch for the four.
                if (((int)path::no_hits(h0) & (int)path::no_hits(h1) &
                     (int)path::no_hits(h2) & (int)path::no_hits(h3)) != 0)
                    continue;
                keep_four(masks, row, path::hit_mask(h0), path::hit_mask(h1),
                          path::hit_mask(h2), path::hit_mask(h3), &low, &high);
            }
        }
    }
    for (; row < rows; ++row, at += 64) {
        masks[row] = path::hit_mask(path::probe(at, probes));
        mark_rows((unsigned long long)(masks[row] != 0), row, &low, &high);
    }
    present[0] = low;
    present[1] = high;
}

// The first pass over rows 1 .. `rows` - 1 of a stretch: rows 1 to 3 one at
// a time, the rest four at a time from row 4.
template <typename path, typename probe_set>
SCAN_INLINE void keep_rows(const unsigned char *base, size_t shift, size_t rows,
                           const probe_set &probes, bool dense, unsigned long long *masks,
                           unsigned long long *present)
{
    const size_t first_four = rows < 4 ? rows : 4;
    keep_candidates<path>(base, shift, 1, first_four, probes, dense, masks, present);
    keep_candidates<path>(base, shift, first_four, rows, probes, dense, masks, present);
}

// The highest address in `out` from which `room` bytes fit, as a number,
// or 0 where none does.
SCAN_INLINE uintptr_t room_limit_of(const output_buffer *out, size_t room)
{
    return out->capacity >= room ? (uintptr_t)(out->data + out->capacity) - room : 0;
}

// The strict prefilter's probes where the path has one; elsewhere the
// two-byte prefilter's, never used.
template <typename path>
SCAN_INLINE auto prepare_strict_if_any(const attribute_pattern *pattern)
{
    if constexpr (path::strict_prefilter)
        return path::prepare_strict(pattern);
    else
        return path::prepare(pattern);
}

// Takes matches from `at`, at stage 0, in two passes over a stretch at a
// time, so that finding the next candidate never waits for the value before
// it to be copied, nor the copy for the search: the first pass keeps the
// prefilter's mask of every row, and marks those with a candidate, without
// a branch on whether they have one (but for one on four rows without any,
// which goes nearly always one way on a sparse page and the other on a
// dense one); the second confirms the candidates in order and copies their
// values, branching only on what is rare in markup (a candidate that is no
// match, a partial match live where one starts, a value of 64 bytes or
// more, a full output buffer). Returns where it stopped, with the state
// there in `*state`: where the block's spare room ends, at a match it
// leaves to the general loop (`at` itself when it took nothing), or at
// `end` inside a value.
template <typename path, bool short_pattern>
SCAN_INLINE const unsigned char *take_listed_matches(const attribute_pattern *pattern,
                                                     const unsigned char *at,
                                                     const unsigned char *end,
                                                     output_buffer *out,
                                                     scan_state *state)
{
    // 8 KiB, 128 rows: two words of row bits. Stretches of 4 and 16 KiB
    // measured no better on Zen 4, and 16 KiB none on Zen 3.
    enum { stretch = 8192 };
    const size_t n = pattern->length;
    const unsigned long long head = pattern->head, head_mask = pattern->head_mask;
    const typename path::probes probes = path::prepare(pattern);
    // A candidate's value is read two rows at once from where the pattern
    // ends; a probe reads a row and probe[1] bytes more (a strict one n - 1
    // more); a confirmation reads 8.
    const size_t spare = 192 + n;
    const size_t prefix_length = out->prefix_length;
    unsigned char *to = out->data + out->used;
    // Room for the prefix and two rows while `to` is at most room_limit.
    uintptr_t room_limit = room_limit_of(out, 128 + prefix_length);
    // Stage 0 here, after the last value taken.
    const unsigned char *after_value = at;
    const unsigned char *from = at;
    // Each row's mask, and a bit for each row with a candidate: two words
    // of bits, as keep_candidates takes them.
    enum { rows_most = stretch / 64, words = rows_most / 64 };
    static_assert(words == 2, "a stretch of 128 rows");
    unsigned long long masks[rows_most];
    unsigned long long present[words];

    bool dense = false;
    // Where the prefilter's two bytes pass often with no match after them
    // (unquoted values such as `href=#10` in every line of a source
    // listing), the strict prefilter, which also tests the quote, takes
    // the next stretches: a load more a row, against a mispredicted branch
    // a false candidate.
    const auto strict_probes = prepare_strict_if_any<path>(pattern);
    // Only where the quote is not already one of the two bytes.
    const bool may_be_strict = path::strict_prefilter && pattern->probe[1] + 1 < n;
    unsigned strict_left = 0;
    state->copying = false;
    while ((size_t)(end - from) >= spare) {
        const unsigned char *const base = from;
        const size_t room = (size_t)(end - from) - spare;
        const size_t limit = room < stretch - 64 ? room + 1 : stretch - 64 + 1;
        // Row 0 holds the positions up to the first at which the loads of
        // the probe's last byte start a cache line; the rows after it start
        // there, 64 positions apart.
        const size_t shift = (size_t)((uintptr_t)(base + pattern->probe[1]) & 63);
        // Rows while they start before the limit: row j starts at
        // 64 j - shift, so that j stays below rows_most.
        const size_t rows = (limit + shift + 63) / 64;
        masks[0] = path::hit_mask(path::probe(base, probes)) << shift;
        present[0] = masks[0] != 0;
        present[1] = 0;
        if (path::strict_prefilter && strict_left > 0)
            keep_rows<path>(base, shift, rows, strict_probes, dense, masks, present);
        else
            keep_rows<path>(base, shift, rows, probes, dense, masks, present);
        from = base + (64 * rows - shift);

        // The candidates in order: nearly always one to a row.
        const size_t rows_kept =
            (size_t)__builtin_popcountll(present[0]) + (size_t)__builtin_popcountll(present[1]);
        size_t false_candidates = 0;
        // The next candidate, lowest first, or null after the last.
        size_t word = 0;
        unsigned long long bits = present[0];
        unsigned long long mask = 0;
        size_t row_offset = 0;
        auto next_candidate = [&]() -> const unsigned char * {
            // A row marked present has a candidate: one step to the next.
            if (mask == 0) {
                if (bits == 0) {
                    if (word == 1 || present[1] == 0)
                        return nullptr;
                    word = 1;
                    bits = present[1];
                }
                const size_t row = 64 * word + (size_t)__builtin_ctzll(bits);
                bits &= bits - 1;
                // Row 0's bits start at `shift`.
                row_offset = 64 * row - shift;
                mask = masks[row];
            }
            const unsigned char *at = base + (row_offset + (size_t)__builtin_ctzll(mask));
            mask &= mask - 1;
            return at;
        };
        typedef value_rows<path> rows_of;
        // Each candidate's first row of value is loaded before the value
        // before it is stored: the loads never wait on where those stores
        // go, which depends on the lengths of the values before.
        const unsigned char *next = (present[0] | present[1]) != 0 ? next_candidate() : nullptr;
        typename rows_of::row next_row = rows_of::load((next != nullptr ? next : base) + n);
        while (next != nullptr) {
            const unsigned char *const found = next;
            const typename rows_of::row first_row = next_row;
            next = next_candidate();
            next_row = rows_of::load((next != nullptr ? next : base) + n);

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
            // Room for the prefix and two rows; a prefix too long for
            // the buffer goes by the general loop.
            if (__builtin_expect((uintptr_t)to > room_limit, 0)) {
                out->used = (size_t)(to - out->data);
                if (!output_flush(out) || out->capacity - out->used < 128 + prefix_length) {
                    state->stage = 0;
                    return found;
                }
                to = out->data + out->used;
            }
            if (prefix_length != 0) {
                copy_prefix(to, out->prefix, prefix_length);
                to += prefix_length;
            }
            const unsigned char *value = found + n;
            const unsigned long long quotes = rows_of::store(to, first_row);
            if (__builtin_expect(quotes != 0, 1)) {
                const size_t length = (size_t)__builtin_ctzll(quotes);
                // The quote becomes the value's line feed: one byte
                // stored, where a path that stores the row as it is would
                // take four vector operations more (on Zen 3, the second
                // pass went from 15.4 to 14.2 ms over Rust's docs).
                if constexpr (rows_of::stores_quotes)
                    to[length] = '\n';
                to += length + 1;
                after_value = value + length + 1;
                continue;
            }
            // A value of 64 to 127 bytes (one in eight on Rust's
            // documentation) without leaving the loop.
            const unsigned long long more = path::copy64(to + 64, value + 64);
            if (more != 0) {
                const size_t length = 64 + (size_t)__builtin_ctzll(more);
                to += length + 1;
                after_value = value + length + 1;
                continue;
            }
            // A value of 128 bytes or more.
            out->used = (size_t)(to - out->data) + 128;
            const unsigned char *quote = copy_value<path>(value + 128, end, out);
            if (quote == nullptr) {
                state->copying = true;
                state->stage = 0;
                return end;
            }
            output_byte(out, '\n');
            to = out->data + out->used;
            room_limit = room_limit_of(out, 128 + prefix_length);
            after_value = quote + 1;
        }
        // The next stretch is taken as dense when this one had a candidate
        // in one row of eight or more: a page of links or not, which
        // changes seldom. On a dense page the branch on four rows without a
        // candidate goes either way, mispredicted often; on a sparse one it
        // goes one way and saves the moves and stores.
        dense = rows_kept * 8 >= rows;
        if (from < after_value)
            from = after_value;
        // A false candidate in one row of eight or more, on the two-byte
        // prefilter, puts the next eight stretches on the strict one; then
        // it is tried again. Fewer cost less than the strict prefilter's
        // load (generated pages with a `data-href='...'` now and then).
        if (strict_left > 0)
            --strict_left;
        else if (may_be_strict && false_candidates != 0 && false_candidates * 8 >= rows)
            strict_left = 8;
    }
    out->used = (size_t)(to - out->data);
    state->stage = stage_at(pattern, after_value, from);
    return from;
}

}  // namespace

#endif
