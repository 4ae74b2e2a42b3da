#include "quoted_value_scanner.h"

#include "simd/paths.h"

bool attribute_pattern_init(attribute_pattern *pattern, const char *text)
{
    size_t length = strlen(text);
    if (length == 0 || length > sizeof pattern->bytes)
        return false;
    memcpy(pattern->bytes, text, length);
    pattern->length = length;

    // The prefilter tests two bytes at their distance: the name's last
    // letter and the byte after it (`=` in the tools' patterns). Each alone
    // is common in markup, but a letter before `=` is mostly the end of an
    // attribute name, and few attributes end in the same letter. (A letter
    // two bytes before the quote also stands in class names and file names
    // such as `class="fn"` and `.woff2"`: a fifth of the candidates on
    // documentation pages, each a mispredicted branch.)
    size_t name_end = length - 1;
    while (name_end > 0 && (pattern->bytes[name_end] == '=' ||
                            pattern->bytes[name_end] == '"'))
        --name_end;
    pattern->probe[0] = name_end;
    pattern->probe[1] = name_end + 1 < length ? name_end + 1 : length - 1;

    pattern->head = 0;
    pattern->head_mask = 0;
    for (size_t i = 0; i < length && i < 8; ++i) {
        pattern->head |= (unsigned long long)pattern->bytes[i] << (8 * i);
        pattern->head_mask |= 0xffULL << (8 * i);
    }

    memset(pattern->extends_partial_match, 0,
           sizeof pattern->extends_partial_match);
    for (size_t i = 0; i + 1 < length; ++i)
        pattern->extends_partial_match[pattern->bytes[i]] = true;
    return true;
}

static bool always() { return true; }

// The one list of paths: a new path is a file in simd/ and a row here.
const scan_path scan_paths[] = {
#if defined(__x86_64__)
    {"avx512", scan_avx512_available, scan_block_avx512},
    {"avx2", scan_avx2_available, scan_block_avx2},
    {"sse2", always, scan_block_sse2},
#endif
#if defined(SCAN_HAVE_NEON)
    {"neon", always, scan_block_neon},
#endif
    {"portable", always, scan_block_portable},
};
const size_t scan_path_count = sizeof scan_paths / sizeof scan_paths[0];

const scan_path *scan_path_best()
{
    for (const scan_path &path : scan_paths)
        if (path.available())
            return &path;
    return &scan_paths[scan_path_count - 1];
}
