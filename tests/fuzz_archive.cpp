// libFuzzer target: any bytes read as a crawl archive, uncompressed and as
// a gzip member, with labels and listing records: never a crash, and the
// output holds whole lines only. The archives' lines go to standard error:
//   fuzz_archive -close_fd_mask=2 CORPUS tests/fuzz_archive_corpus
#include "quoted_value_scanner.h"
#include "warc_input.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libdeflate.h>

namespace {

bool discard(void *, const unsigned char *, size_t)
{
    return true;
}

alignas(64) unsigned char storage[archive_output_size];

void read_as_archive(const uint8_t *data, size_t size, bool list)
{
    const int fd = memfd_create("archive", 0);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size || lseek(fd, 0, SEEK_SET) != 0)
        abort();
    static attribute_pattern pattern;
    attribute_pattern_init(&pattern, "href=\"");
    const archive_options options = {"fuzz", &pattern, scan_path_best(), true, ':', list};
    output_buffer out;
    output_buffer_init(&out, storage, sizeof storage, discard, nullptr);
    const archive_outcome outcome = scan_archive(fd, "archive", &options, &out);
    // Every record's output ends its last line.
    if (!outcome.write_failed && out.used > 0 && storage[out.used - 1] != '\n')
        abort();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    read_as_archive(data, size, size % 2 == 0);
    // The same bytes as a gzip member, then the member cut short.
    static libdeflate_compressor *compressor = libdeflate_alloc_compressor(1);
    static unsigned char packed[1 << 20];
    if (size < sizeof packed / 2) {
        const size_t length =
            libdeflate_gzip_compress(compressor, data, size, packed, sizeof packed);
        read_as_archive(packed, length, size % 2 != 0);
        read_as_archive(packed, length / 2, false);
    }
    return 0;
}
