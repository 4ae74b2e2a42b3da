// libFuzzer target: every scanner path this processor can run, and the tests'
// path in the widest path's shape, fed the input whole and in pieces, and
// as a file mapped in place, plain and with a prefix where each value
// starts, must print exactly what the byte-at-a-time model prints.
#include "reference_model.h"
#include "scan_harness.h"
#include "wide_shape_path.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the pattern, the block size and the output
    // buffer size; the rest is the input.
    const char *pattern = (data[0] & 1) != 0 ? "src=\"" : "href=\"";
    const size_t piece = 1 + (data[0] >> 1);
    const size_t capacity = 1 + (data[0] >> 3);
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string expected = reference_scan(pattern, input);

    std::vector<size_t> pieces(input.size() / piece + 1, piece);
    // The input over and over, to some 24 KiB: long enough for the scan's
    // choices between stretches of a block (which prefilter a stretch
    // takes after the one before) to come into play.
    std::string repeated;
    if (input.size() >= 16)
        while (repeated.size() < 24 * 1024)
            repeated += input;
    const std::string repeated_expected =
        repeated.empty() ? std::string() : reference_scan(pattern, repeated);
    // A prefix as -H writes it, of a length the input's size chooses: one
    // byte, a file name, longer than a row.
    const size_t prefix_lengths[] = {1, 11, 90};
    const std::string prefix(prefix_lengths[size % 3], 'p');
    const std::string prefixed_expected = reference_scan(pattern, input, prefix);
    // Mapped a page a window, in blocks of the piece's size.
    const size_t block = 8 * piece;
    for (size_t i = 0; i <= scan_path_count; ++i) {
        const scan_path *path = i < scan_path_count ? &scan_paths[i] : &wide_shape_path;
        if (!path->available())
            continue;
        // Also with an output buffer that holds a 64-byte store, which
        // some paths need before they write values directly.
        if (scan_whole(path, pattern, input) != expected ||
            scan_pieces(path, pattern, input, pieces, capacity) != expected ||
            scan_pieces(path, pattern, input, pieces, 64 + capacity * 3) != expected ||
            (!repeated.empty() && scan_whole(path, pattern, repeated) != repeated_expected) ||
            scan_pieces(path, pattern, input, pieces, 64 + capacity * 3, prefix) !=
                prefixed_expected ||
            scan_mapped_file(path, pattern, input, 1, block, 256 + capacity * 16) != expected ||
            scan_mapped_file(path, pattern, input, 1, block, 1024, prefix, piece) !=
                prefixed_expected)
            abort();
    }
    return 0;
}
