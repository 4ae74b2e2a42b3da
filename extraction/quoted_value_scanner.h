// Quoted value scanner: finds each completed match of an attribute pattern
// such as `href="` in raw bytes and copies what follows, up to the next
// double quote, as one output line.
//
// Matching follows a byte-at-a-time state machine with a restart rule: a
// byte that breaks a partial match is consumed and is not compared against
// the first pattern byte again. The scanner takes input a block at a time and
// keeps that machine's state between blocks, so the output does not depend on
// where the blocks are cut. Each path finds candidates with the vector
// instructions of one processor family; every candidate is then confirmed
// against the state machine, so all paths give the same bytes.
#ifndef EXTRACTION_QUOTED_VALUE_SCANNER_H
#define EXTRACTION_QUOTED_VALUE_SCANNER_H

#include "output_buffer.h"

#include <cstddef>
#include <cstring>

// The attribute pattern, with what the scanner derives from it once.
struct attribute_pattern {
    unsigned char bytes[64];
    size_t length;                   // 1 to 64
    size_t probe[2];                 // positions the prefilter tests, ascending
    unsigned long long head;         // the first bytes (up to 8) as one word,
    unsigned long long head_mask;    // and which of its bytes count
    bool extends_partial_match[256]; // the bytes before the last: any other
                                     // byte puts the matcher back at stage 0
};

// Prepares `text` (a NUL-terminated pattern of 1 to 64 bytes). Returns false
// if it is empty or too long.
bool attribute_pattern_init(attribute_pattern *pattern, const char *text);

// The scanner's state between blocks: copying a value, or matching with
// `stage` bytes of the pattern seen.
struct scan_state {
    bool copying;
    size_t stage;
};

// One step of the state table while matching: the stage after `byte`, where
// `pattern->length` means the match is complete. A byte that breaks a
// partial match is consumed: the stage goes back to 0, not to 1.
inline size_t match_step(const attribute_pattern *pattern, size_t stage,
                         unsigned char byte)
{
    return byte == pattern->bytes[stage] ? stage + 1 : 0;
}

// Eight bytes as a word, the first in the lowest byte.
inline unsigned long long load_word(const unsigned char *at)
{
    unsigned long long word;
    memcpy(&word, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// Confirms a candidate: whether the whole pattern stands at `at`, which has
// `room` bytes from it to the end of the block.
inline bool pattern_stands_at(const attribute_pattern *pattern,
                              const unsigned char *at, size_t room)
{
    const size_t n = pattern->length;
    if (room < n)
        return false;
    if (n <= 8 && room >= 8)
        return ((load_word(at) ^ pattern->head) & pattern->head_mask) == 0;
    return memcmp(at, pattern->bytes, n) == 0;
}

// The matcher's stage at `until`, given stage 0 at `known` and no whole
// occurrence of the pattern starting in between. A byte that cannot extend a
// partial match resets the stage, so only the bytes after the last such byte
// are replayed; the replay cannot complete a match.
inline size_t stage_at(const attribute_pattern *pattern,
                       const unsigned char *known, const unsigned char *until)
{
    const unsigned char *replay = until;
    while (replay > known && pattern->extends_partial_match[replay[-1]])
        --replay;
    size_t stage = 0;
    for (; replay < until; ++replay)
        stage = match_step(pattern, stage, *replay);
    return stage;
}

// Scans one block, continuing from `state`, appending the values found
// (each closed value followed by a line feed) to `out`.
typedef void scan_block_function(const attribute_pattern *pattern,
                                 scan_state *state, const unsigned char *begin,
                                 const unsigned char *end, output_buffer *out);

// A way of scanning, built for one instruction set. Every path gives
// byte-identical output.
struct scan_path {
    const char *name;
    bool (*available)();  // whether this build and processor can run it
    scan_block_function *scan_block;
};

// Every path this build has, fastest first; the last always runs.
extern const scan_path scan_paths[];
extern const size_t scan_path_count;

// The fastest path this processor can run.
const scan_path *scan_path_best();

#endif
