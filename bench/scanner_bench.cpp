// The scanner alone, in memory: each path over a corpus in 128 KiB blocks,
// with output drained to nowhere. SIFT_BENCH_FILE names the corpus, for
// example bench-data/generated.html in the tree bench/run.sh builds.
#include "processor.h"
#include "quoted_value_scanner.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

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

enum bench_mode {
    copy_only,      // the copy read(2) makes, alone: the floor
    copy_and_scan,  // each 128 KiB block copied to one buffer, then scanned
    cached,         // each 384 KiB window of the corpus in turn, brought into
                    // the cache untimed, then scanned there
};

static void scan(benchmark::State &state, bench_mode mode, const scan_path *path,
                 const char *text)
{
    static const std::string corpus = load_corpus();
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, text);
    static unsigned char storage[128 * 1024];
    output_buffer out;
    output_buffer_init(&out, storage, sizeof storage, discard, nullptr);
    static unsigned char buffer[128 * 1024];
    static unsigned char window[384 * 1024];
    const unsigned char *data = (const unsigned char *)corpus.data();
    for (auto _ : state) {
        scan_state s = {false, 0};
        if (mode == cached) {
            // The whole corpus, a window at a time, so that the figure does
            // not depend on which pages come first; only the scans are
            // timed, each of a window already in the cache.
            double took = 0;
            for (size_t at = 0; at < corpus.size(); at += sizeof window) {
                size_t size = std::min(sizeof window, corpus.size() - at);
                memcpy(window, data + at, size);
                benchmark::ClobberMemory();
                auto begin = std::chrono::steady_clock::now();
                for (size_t block = 0; block < size; block += sizeof buffer)
                    path->scan_block(&pattern, &s, window + block,
                                     window + std::min(size, block + sizeof buffer), &out);
                took += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
                            .count();
            }
            state.SetIterationTime(took);
        } else {
            for (size_t at = 0; at < corpus.size(); at += sizeof buffer) {
                size_t size = std::min(sizeof buffer, corpus.size() - at);
                memcpy(buffer, data + at, size);
                benchmark::ClobberMemory();
                if (mode != copy_only)
                    path->scan_block(&pattern, &s, buffer, buffer + size, &out);
            }
        }
        benchmark::DoNotOptimize(out.used);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)corpus.size());
}

// Every path this processor can run, for both tools' patterns, as the
// programs run it (each block copied first) and in cache.
int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("scan/copy_only", scan, copy_only, &scan_paths[0], "href=\"");
    for (bench_mode mode : {copy_and_scan, cached}) {
        for (const char *text : {"href=\"", "src=\""}) {
            for (size_t i = 0; i < scan_path_count; ++i) {
                if (!scan_paths[i].available())
                    continue;
                std::string name = std::string("scan/") + (text[0] == 'h' ? "href_" : "src_") +
                                   scan_paths[i].name + (mode == cached ? "_cached" : "");
                benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(
                    name.c_str(), scan, mode, &scan_paths[i], text);
                if (mode == cached)
                    b->UseManualTime();
            }
        }
    }
    benchmark::AddCustomContext("processor", processor_description());
    benchmark::AddCustomContext("programs' path", scan_path_best()->name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
