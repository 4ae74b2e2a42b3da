// The steps both scans share: finding the next occurrence, confirming
// candidates, copying a value. See scan_block.h for the words used.
//
// Everything here has internal linkage, so that each path's file builds,
// and inlines, its own copy with its own instruction set, and none can be
// picked by the linker for another's caller.
#ifndef EXTRACTION_SIMD_SCAN_STEPS_H
#define EXTRACTION_SIMD_SCAN_STEPS_H

#include "quoted_value_scanner.h"

#define SCAN_INLINE inline __attribute__((always_inline))

namespace {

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

// Copies a prefix shorter than 16 bytes: two moves of 8 or 4 bytes that
// overlap, a byte at a time under 4. Out of line, as the call to memcpy it
// replaces was, so that the loops it is called from keep their registers.
__attribute__((noinline)) void copy_short_prefix(unsigned char *to, const unsigned char *from,
                                                 size_t length)
{
    if (length >= 8) {
        memcpy(to, from, 8);
        memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
        memcpy(to, from, 4);
        memcpy(to + length - 4, from + length - 4, 4);
    } else {
        for (size_t i = 0; i < length; ++i)
            to[i] = from[i];
    }
}

// Copies a value's prefix of `length` bytes: sixteen at a time, the last
// sixteen overlapping those before, so that a file name takes a few moves
// and no call into the C library.
SCAN_INLINE void copy_prefix(unsigned char *to, const unsigned char *from, size_t length)
{
    if (length < 16) {
        copy_short_prefix(to, from, length);
        return;
    }
    for (size_t i = 0; i + 16 < length; i += 16)
        memcpy(to + i, from + i, 16);
    memcpy(to + length - 16, from + length - 16, 16);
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
// or copies to `end` and returns null. Takes a row a step while the block
// and the output buffer have room for it, writing the bytes past the quote
// too: what comes next overwrites them.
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

}  // namespace

#endif
