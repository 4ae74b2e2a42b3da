#include "inflate.h"

#include <brotli/decode.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstring>

void inflater_start(stream_inflater *inflater, inflate_wrapper wrapper)
{
    isal_inflate_init(&inflater->state);
    inflater->state.crc_flag = wrapper == wrapper_gzip   ? ISAL_GZIP
                               : wrapper == wrapper_zlib ? ISAL_ZLIB
                                                         : ISAL_DEFLATE;
}

inflate_step inflater_run(stream_inflater *inflater, const unsigned char **in, size_t *in_left,
                          unsigned char **out, size_t *out_left)
{
    inflate_state *const s = &inflater->state;
    // The library counts in 32 bits.
    const size_t in_step = *in_left < (1u << 30) ? *in_left : (1u << 30);
    const size_t out_step = *out_left < (1u << 30) ? *out_left : (1u << 30);
    const unsigned char *const in_end = *in + *in_left;
    s->next_in = const_cast<unsigned char *>(*in);
    s->avail_in = (uint32_t)in_step;
    s->next_out = *out;
    s->avail_out = (uint32_t)out_step;
    const int status = isal_inflate(s);
    // Where a stream ends, the library gives back the bytes it had read
    // ahead, up to inflate_read_ahead of them, which may come before *in:
    // from the input of an earlier call.
    *in = s->next_in;
    *in_left = (size_t)(in_end - s->next_in);
    *out_left -= (size_t)(s->next_out - *out);
    *out = s->next_out;
    if (status != ISAL_DECOMP_OK)
        return inflate_corrupt;
    return s->block_state == ISAL_BLOCK_FINISH ? inflate_ended : inflate_going;
}

// Made at the first member, its one allocation. (A plain pointer: a
// guarded static would need the C++ library.)
static libdeflate_decompressor *whole_member_decompressor()
{
    static libdeflate_decompressor *made;
    if (made == nullptr)
        made = libdeflate_alloc_decompressor();
    return made;
}

bool inflate_whole_member(const unsigned char *in, size_t in_length, unsigned char *out,
                          size_t out_capacity, size_t *in_used, size_t *out_made)
{
    libdeflate_decompressor *const d = whole_member_decompressor();
    return d != nullptr &&
           libdeflate_gzip_decompress_ex(d, in, in_length, out, out_capacity, in_used,
                                         out_made) == LIBDEFLATE_SUCCESS;
}

// --- Brotli -----------------------------------------------------------------------------------

// The decoder's allocations, first fit in a fixed arena: blocks laid end
// to end, each after a header giving its size and whether it is in use;
// free neighbours merge as the search passes them. A decoder lives for
// one body, and the arena is emptied when it ends.
namespace {

struct arena_block {
    size_t size;  // of the block, header included
    size_t used;
};

alignas(64) unsigned char arena[brotli_arena_size];

void arena_reset()
{
    arena_block *const first = reinterpret_cast<arena_block *>(arena);
    first->size = sizeof arena;
    first->used = 0;
}

void *arena_allocate(void *, size_t size)
{
    const size_t need = (sizeof(arena_block) + size + 15) & ~(size_t)15;
    unsigned char *at = arena;
    unsigned char *const end = arena + sizeof arena;
    while (at < end) {
        arena_block *const block = reinterpret_cast<arena_block *>(at);
        if (!block->used) {
            // Merges the free blocks after it.
            while (at + block->size < end) {
                arena_block *const next = reinterpret_cast<arena_block *>(at + block->size);
                if (next->used)
                    break;
                block->size += next->size;
            }
            if (block->size >= need) {
                if (block->size - need >= sizeof(arena_block) + 64) {
                    arena_block *const rest = reinterpret_cast<arena_block *>(at + need);
                    rest->size = block->size - need;
                    rest->used = 0;
                    block->size = need;
                }
                block->used = 1;
                return at + sizeof(arena_block);
            }
        }
        at += block->size;
    }
    return nullptr;
}

void arena_free(void *, void *address)
{
    if (address != nullptr)
        (static_cast<arena_block *>(address) - 1)->used = 0;
}

}  // namespace

struct brotli_stream {
    BrotliDecoderState *decoder;
    const char *failure;
};

static brotli_stream the_brotli_stream;

brotli_stream *brotli_start()
{
    arena_reset();
    the_brotli_stream.decoder = BrotliDecoderCreateInstance(arena_allocate, arena_free, nullptr);
    the_brotli_stream.failure = nullptr;
    return the_brotli_stream.decoder != nullptr ? &the_brotli_stream : nullptr;
}

inflate_step brotli_run(brotli_stream *stream, const unsigned char **in, size_t *in_left,
                        unsigned char **out, size_t *out_left)
{
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(stream->decoder, in_left, in, out_left, out, nullptr);
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
        return inflate_ended;
    if (result != BROTLI_DECODER_RESULT_ERROR)
        return inflate_going;
    const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(stream->decoder);
    // Its allocations fail only once the arena is full.
    stream->failure = code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
                              code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES
                          ? "brotli window too large"
                          : "corrupt brotli content";
    return inflate_corrupt;
}

const char *brotli_failure(brotli_stream *stream)
{
    return stream->failure != nullptr ? stream->failure : "corrupt brotli content";
}

void brotli_end(brotli_stream *stream)
{
    if (stream->decoder != nullptr)
        BrotliDecoderDestroyInstance(stream->decoder);
    stream->decoder = nullptr;
}
