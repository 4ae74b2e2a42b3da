// The entry of each path, the scan built for one instruction set, one
// source file each. A file built for
// another processor family defines nothing; the table of paths in
// quoted_value_scanner.cpp lists those this build has.
#ifndef EXTRACTION_SIMD_PATHS_H
#define EXTRACTION_SIMD_PATHS_H

#include "quoted_value_scanner.h"

scan_block_function scan_block_portable;

#if defined(__x86_64__)
scan_block_function scan_block_sse2;
scan_block_function scan_block_avx2;
bool scan_avx2_available();
scan_block_function scan_block_avx512;
bool scan_avx512_available();
#endif

// The NEON path reads its lanes as little-endian words.
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(__AARCH64EB__)
#define SCAN_HAVE_NEON 1
scan_block_function scan_block_neon;
#endif

#endif
