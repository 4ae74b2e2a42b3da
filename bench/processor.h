// A line naming the processor the figures come from: vendor, family and
// model, and the vector extensions the scan paths care about. Figures move
// between processors, so every table says which one it was measured on.
#ifndef BENCH_PROCESSOR_H
#define BENCH_PROCESSOR_H

#include <cstdio>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>

inline std::string processor_description()
{
    unsigned eax, ebx, ecx, edx;
    char vendor[13] = {0};
    __cpuid(0, eax, ebx, ecx, edx);
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    __cpuid(1, eax, ebx, ecx, edx);
    unsigned family = (eax >> 8) & 0xf, model = (eax >> 4) & 0xf;
    if (family == 0xf)
        family += (eax >> 20) & 0xff;
    if (family == 0x6 || family >= 0xf)
        model |= ((eax >> 16) & 0xf) << 4;
    std::string text = std::string(vendor) + " family " + std::to_string(family) +
                       " model " + std::to_string(model) + ":";
    // __builtin_cpu_supports takes only literals.
#define SHOW(feature, shown)                                                 \
    if (__builtin_cpu_supports(feature))                                     \
        text += " " shown;
    SHOW("sse2", "SSE2")
    SHOW("avx2", "AVX2")
    SHOW("avx512f", "AVX-512 F")
    SHOW("avx512bw", "BW")
    SHOW("avx512vl", "VL")
    SHOW("avx512vbmi", "VBMI")
    SHOW("avx512vbmi2", "VBMI2")
    SHOW("avx512bitalg", "BITALG")
    SHOW("avx512vnni", "VNNI")
#undef SHOW
    return text;
}
#else
// Elsewhere, what the kernel says of the first processor.
inline std::string processor_description()
{
    std::string text;
    FILE *f = fopen("/proc/cpuinfo", "r");
    char line[4096];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "CPU implementer", 15) == 0 || strncmp(line, "CPU part", 8) == 0 ||
            strncmp(line, "Features", 8) == 0) {
            line[strcspn(line, "\n")] = 0;
            text += text.empty() ? "" : "; ";
            text += line;
        }
        if (strncmp(line, "Features", 8) == 0)
            break;
    }
    if (f != nullptr)
        fclose(f);
    return text.empty() ? "unknown" : text;
}
#endif

#endif
