// The scanner alone, in memory: each path over a corpus in 128 KiB blocks,
// with output drained to nowhere. SIFT_BENCH_FILE names the corpus.
#include "quoted_value_scanner.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static std::string load_corpus()
{
    const char *path = getenv("SIFT_BENCH_FILE");
    std::string data;
    FILE *f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        fprintf(stderr, "scanner_bench: set SIFT_BENCH_FILE to a corpus file\n");
        exit(2);
    }
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        data.append(chunk, got);
    fclose(f);
    return data;
}

static bool discard(void *, const unsigned char *, size_t) { return true; }

static const scan_path scan_path_count = (scan_path)3;

static void scan(benchmark::State &state, scan_path path, const char *text)
{
    static const std::string corpus = load_corpus();
    if (path != scan_path_count && !scan_path_available(path)) {
        state.SkipWithError("path not available");
        return;
    }
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, text);
    static unsigned char storage[128 * 1024];
    output_buffer out = {storage, sizeof storage, 0, discard, nullptr, false, 0};
    const unsigned char *data = (const unsigned char *)corpus.data();
    // Each block is copied into one buffer first, as read(2) does, so that
    // the scan reads it from the cache as the programs do.
    const size_t block = 128 * 1024;
    static unsigned char buffer[128 * 1024];
    for (auto _ : state) {
        scan_state s = {false, 0};
        for (size_t at = 0; at < corpus.size(); at += block) {
            size_t size = std::min(block, corpus.size() - at);
            memcpy(buffer, data + at, size);
            if (path != scan_path_count)
                scan_block(path, &pattern, &s, buffer, buffer + size, &out);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(out.used);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)corpus.size());
}

// The copy alone: the floor.
BENCHMARK_CAPTURE(scan, copy_only, scan_path_count, "href=\"");
// The scan alone over the first 384 KiB, which stays in the core's cache.
static void scan_hot(benchmark::State &state, scan_path path, const char *text)
{
    static const std::string corpus = load_corpus().substr(0, 384 * 1024);
    if (!scan_path_available(path)) {
        state.SkipWithError("path not available");
        return;
    }
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, text);
    static unsigned char storage[128 * 1024];
    output_buffer out = {storage, sizeof storage, 0, discard, nullptr, false, 0};
    const unsigned char *data = (const unsigned char *)corpus.data();
    const size_t block = 128 * 1024;
    for (auto _ : state) {
        scan_state s = {false, 0};
        for (size_t at = 0; at < corpus.size(); at += block) {
            size_t size = std::min(block, corpus.size() - at);
            scan_block(path, &pattern, &s, data + at, data + at + size, &out);
        }
        benchmark::DoNotOptimize(out.used);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)corpus.size());
}

BENCHMARK_CAPTURE(scan_hot, href_sse2, scan_path_sse2, "href=\"");
BENCHMARK_CAPTURE(scan_hot, href_avx2, scan_path_avx2, "href=\"");
BENCHMARK_CAPTURE(scan_hot, src_sse2, scan_path_sse2, "src=\"");
BENCHMARK_CAPTURE(scan_hot, src_avx2, scan_path_avx2, "src=\"");

BENCHMARK_CAPTURE(scan, href_scalar, scan_path_scalar, "href=\"");
BENCHMARK_CAPTURE(scan, href_sse2, scan_path_sse2, "href=\"");
BENCHMARK_CAPTURE(scan, href_avx2, scan_path_avx2, "href=\"");
BENCHMARK_CAPTURE(scan, src_scalar, scan_path_scalar, "src=\"");
BENCHMARK_CAPTURE(scan, src_sse2, scan_path_sse2, "src=\"");
BENCHMARK_CAPTURE(scan, src_avx2, scan_path_avx2, "src=\"");

BENCHMARK_MAIN();
