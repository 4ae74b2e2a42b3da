/*
 * Turns an HTTP message fed in arbitrary pieces into its payload, handed to a callback as it is
 * made. Pieces first fill the header buffer until a blank line; the codings named there then
 * decide the body's path, first out of the chunks if chunked, then through gzip, deflate or brotli
 * decoding. All progress is kept in the decoder struct, so a piece may end at any byte. Call
 * http_start, then http_feed for the pieces in order, then http_finish, which alone tells that a
 * body stopped early. Decoded bytes pass through one static buffer shared by all decoders, so they
 * must be used within the callback and two threads must not decode at once.
 */
#include "http_payload.h"

#include <cstring>

// The payload a coding makes, handed on a piece at a time.
alignas(64) static unsigned char decoded[64 * 1024];

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 97, and bytes above 127 stay as
// they are.
static unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c;
}

// Compares without regard to ASCII case. The range needs no NUL at its end, but `word` does; the
// length test comes first, so a prefix such as "gzi" does not match "gzip".
bool same_word(const unsigned char *begin, const unsigned char *end, const char *word)
{
    const size_t length = strlen(word);
    if ((size_t)(end - begin) != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (lower(begin[i]) != lower((unsigned char)word[i]))
            return false;
    return true;
}

// Splits a line at its first colon. The name is what lies before the colon, untrimmed, so a space
// ahead of the colon keeps it from matching. For "Content-Length: 12\r" the colon is at index 14
// and the value is "12". Without a colon the result is false, `*colon` is null and the value
// pointers are left unset.
bool header_field(const unsigned char *line, const unsigned char *line_end,
                  const unsigned char **colon, const unsigned char **value,
                  const unsigned char **value_end)
{
    *colon = static_cast<const unsigned char *>(memchr(line, ':', (size_t)(line_end - line)));
    if (*colon == nullptr)
        return false;
    const unsigned char *from = *colon + 1, *to = line_end;
    while (from < to && (*from == ' ' || *from == '\t'))
        ++from;
    while (to > from && (to[-1] == '\r' || to[-1] == ' ' || to[-1] == '\t'))
        --to;
    *value = from;
    *value_end = to;
    return true;
}

// Whether [begin, end) holds `word` as one of its comma-separated tokens.
static bool has_token(const unsigned char *begin, const unsigned char *end, const char *word)
{
    while (begin < end) {
        const unsigned char *comma =
            static_cast<const unsigned char *>(memchr(begin, ',', (size_t)(end - begin)));
        const unsigned char *token_end = comma != nullptr ? comma : end;
        const unsigned char *a = begin, *b = token_end;
        while (a < b && (*a == ' ' || *a == '\t'))
            ++a;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
            --b;
        if (same_word(a, b, word))
            return true;
        // After the last token this makes `begin` equal `end` and so ends the loop; a trailing
        // comma does the same.
        begin = comma != nullptr ? comma + 1 : end;
    }
    return false;
}

// The header lines after the status line: the codings they name.
static void read_headers(http_decoder *d, const unsigned char *begin, const unsigned char *end)
{
    // Skips the status line. With no line feed at all there are no fields to read.
    const unsigned char *line = static_cast<const unsigned char *>(
        memchr(begin, '\n', (size_t)(end - begin)));
    line = line != nullptr ? line + 1 : end;
    while (line < end) {
        const unsigned char *line_end =
            static_cast<const unsigned char *>(memchr(line, '\n', (size_t)(end - line)));
        if (line_end == nullptr)
            line_end = end;
        const unsigned char *colon, *value, *value_end;
        // The blank line that closes the headers has no colon, so it is passed over here.
        if (header_field(line, line_end, &colon, &value, &value_end)) {
            if (same_word(line, colon, "transfer-encoding")) {
                if (has_token(value, value_end, "chunked"))
                    d->chunked = true;
            } else if (same_word(line, colon, "content-encoding")) {
                // The value is compared whole, not token by token, so a list such as "gzip, br"
                // counts as unknown. An unknown coding is only noted in `failure`; http_feed turns
                // it into the failed phase once all lines are read.
                if (same_word(value, value_end, "gzip") || same_word(value, value_end, "x-gzip"))
                    d->coding = coding_gzip;
                else if (same_word(value, value_end, "deflate"))
                    d->coding = coding_deflate;
                else if (same_word(value, value_end, "br"))
                    d->coding = coding_brotli;
                else if (!same_word(value, value_end, "identity") && value != value_end)
                    d->failure = "unknown Content-Encoding";
            }
        }
        line = line_end + 1;
    }
}

// Must run before each message. The brotli pointer is overwritten, not released, so an earlier
// message has to be closed with http_finish first. `gathering` points into the decoder's own
// `header`, so a started decoder must not be copied or moved.
void http_start(http_decoder *d, payload_function *deliver, void *context)
{
    d->phase = http_in_headers;
    d->failure = nullptr;
    d->deliver = deliver;
    d->context = context;
    d->gathering = {d->header, sizeof d->header, 0, 0};
    d->chunked = false;
    d->chunk = chunk_size;
    d->chunk_left = 0;
    d->chunk_digits = false;
    d->line_empty = true;
    d->coding = coding_identity;
    d->coding_started = d->coding_ended = d->coding_closed = false;
    d->have_first_byte = false;
    d->brotli = nullptr;
}

// Enters the failed phase, in which further bytes are ignored, and releases the brotli decoder, if
// there is one.
static void fail(http_decoder *d, const char *why)
{
    d->phase = http_failed;
    d->failure = why;
    if (d->brotli != nullptr) {
        brotli_end(d->brotli);
        d->brotli = nullptr;
    }
}

// Runs a started coding over the body bytes, handing on what it makes.
static void run_coding(http_decoder *d, const unsigned char *in, size_t in_left)
{
    // Brotli is run even with no input left, because output that did not fit in the buffer may
    // still be waiting; the test for spare room below ends that.
    while ((in_left > 0 || d->coding == coding_brotli) && !d->coding_closed) {
        if (d->coding_ended) {
            // Another gzip member may follow; anything else after the end is
            // no part of the content.
            if (d->coding != coding_gzip || in[0] != 0x1f)
                return;
            // Clearing `coding_ended` makes http_finish report this further member if it is cut
            // short.
            inflater_start(&d->inflater, wrapper_gzip);
            d->coding_ended = false;
        }
        unsigned char *out = decoded;
        size_t out_left = sizeof decoded;
        const size_t in_before = in_left;
        const unsigned char *const piece = in;
        const inflate_step step =
            d->coding == coding_brotli
                ? brotli_run(d->brotli, &in, &in_left, &out, &out_left)
                : inflater_run(&d->inflater, &in, &in_left, &out, &out_left);
        if (in < piece) {
            // Bytes read ahead of the stream's end given back from an
            // earlier piece, which is gone: what follows the content, a
            // further gzip member at most, is not read.
            d->coding_closed = true;
        }
        // Handed on before the step is judged, so what was decoded ahead of a failure still
        // reaches the callback.
        if (out != decoded)
            d->deliver(d->context, decoded, (size_t)(out - decoded));
        if (step == inflate_corrupt) {
            // The reason is fetched before fail releases the brotli decoder it comes from.
            fail(d, d->coding == coding_brotli ? brotli_failure(d->brotli)
                    : d->coding == coding_gzip ? "corrupt gzip content"
                                               : "corrupt deflate content");
            return;
        }
        if (step == inflate_ended) {
            d->coding_ended = true;
            if (d->coding == coding_brotli) {
                brotli_end(d->brotli);
                d->brotli = nullptr;
                return;
            }
            continue;
        }
        // Room left in the buffer with no input left means the decoder has nothing more to give
        // for now.
        if (in_left == 0 && out_left > 0)
            return;
        // Without this, a decoder making no progress would keep the loop running forever.
        if (in_left == in_before && out == decoded) {
            fail(d, "corrupt content");  // a decoder that takes and makes nothing
            return;
        }
    }
}

// Body bytes with the transfer coding undone.
static void take_content(http_decoder *d, const unsigned char *in, size_t length)
{
    // The decoder choice below reads in[0], so an empty piece has to stop here.
    if (length == 0 || d->phase == http_failed)
        return;
    if (d->coding == coding_identity) {
        d->deliver(d->context, in, length);
        return;
    }
    // A coding starts with the first body byte, not with the headers, so a message that names a
    // coding but has an empty body does not fail in http_finish.
    if (!d->coding_started) {
        if (d->coding == coding_gzip) {
            inflater_start(&d->inflater, wrapper_gzip);
        } else if (d->coding == coding_brotli) {
            d->brotli = brotli_start();
            if (d->brotli == nullptr) {
                fail(d, "brotli decoder not started");
                return;
            }
        } else {
            // Deflate as servers send it: zlib-wrapped, or raw.
            if (!d->have_first_byte && length == 1) {
                // Two bytes are needed to tell the wrapper, so a lone one is held until the next
                // piece. If none comes, http_finish reports the content as cut short.
                d->first_byte = in[0];
                d->have_first_byte = true;
                return;
            }
            // The content's first two bytes: the held one and in[0], or in[0] and in[1], where
            // `length` is at least 2.
            const unsigned char pair[2] = {d->have_first_byte ? d->first_byte : in[0],
                                           d->have_first_byte ? in[0] : in[1]};
            inflater_start(&d->inflater, zlib_header_at(pair) ? wrapper_zlib : wrapper_raw);
            // The held byte belongs to the stream and has to be decoded ahead of this piece.
            if (d->have_first_byte) {
                d->coding_started = true;
                run_coding(d, &d->first_byte, 1);
                if (d->phase == http_failed)
                    return;
            }
        }
        d->coding_started = true;
    }
    run_coding(d, in, length);
}

// Leaves `*value` untouched when `c` is no hexadecimal digit.
static bool hex_digit(unsigned char c, unsigned *value)
{
    if (c >= '0' && c <= '9')
        *value = c - '0';
    else if (lower(c) >= 'a' && lower(c) <= 'f')
        *value = lower(c) - 'a' + 10;
    else
        return false;
    return true;
}

// Body bytes as sent, chunked: the chunks' data go on.
static void take_chunked(http_decoder *d, const unsigned char *at, const unsigned char *end)
{
    // take_content can fail in the middle of a piece, so the phase is tested on each round.
    while (at < end && d->phase != http_failed) {
        switch (d->chunk) {
        case chunk_size: {
            unsigned digit;
            if (hex_digit(*at, &digit)) {
                // Refuses a further digit once the size reaches 2^56, so multiplying by 16 cannot
                // overflow 64 bits. For "1a" the size goes 0, 1, then 1 * 16 + 10 = 26.
                if (d->chunk_left >> 56 != 0) {
                    fail(d, "bad chunk size");
                    return;
                }
                d->chunk_left = d->chunk_left * 16 + digit;
                d->chunk_digits = true;
                ++at;
                break;
            }
            if (!d->chunk_digits) {
                fail(d, "bad chunk size");
                return;
            }
            // The byte that ended the digits is not consumed: it may be the line feed the next
            // state looks for.
            d->chunk = chunk_extension;
            break;
        }
        case chunk_extension: {
            const unsigned char *feed =
                static_cast<const unsigned char *>(memchr(at, '\n', (size_t)(end - at)));
            if (feed == nullptr)
                return;
            at = feed + 1;
            d->chunk_digits = false;
            // A zero size marks the last chunk. `line_empty` starts true so that a line feed
            // coming next, with no trailer fields, ends the body.
            if (d->chunk_left == 0) {
                d->chunk = chunk_trailer;
                d->line_empty = true;
            } else {
                d->chunk = chunk_data;
            }
            break;
        }
        case chunk_data: {
            // Compared in 64 bits, so the narrowing to size_t is made only when the size is no
            // larger than what this piece holds.
            const size_t take =
                (uint64_t)(end - at) < d->chunk_left ? (size_t)(end - at) : (size_t)d->chunk_left;
            take_content(d, at, take);
            at += take;
            d->chunk_left -= take;
            if (d->chunk_left == 0)
                d->chunk = chunk_data_end;
            break;
        }
        case chunk_data_end:
            // `chunk_left` is 0 by now, so the next size is built up from nothing.
            if (*at == '\n')
                d->chunk = chunk_size;
            else if (*at != '\r') {
                fail(d, "bad chunk end");
                return;
            }
            ++at;
            break;
        case chunk_trailer:
            if (*at == '\n') {
                // A line feed after an empty line ends the body; after a trailer field it only
                // begins a new line. Carriage returns do not count as content.
                if (d->line_empty)
                    d->chunk = chunk_done;
                d->line_empty = true;
            } else if (*at != '\r') {
                d->line_empty = false;
            }
            ++at;
            break;
        case chunk_done:
            // Bytes after the end of the chunked body are dropped.
            return;
        }
    }
}

static void take_body(http_decoder *d, const unsigned char *at, size_t length)
{
    // Chunking is the outer layer, so it is undone before the content coding.
    if (d->chunked)
        take_chunked(d, at, at + length);
    else
        take_content(d, at, length);
}

// Copies whole or partial lines until a blank one, leaving `*at` just past it, where the body
// begins. `used` and `line_start` last between calls, so a line split over pieces is still
// measured whole.
header_progress gather_header(header_gathering *h, const unsigned char **at,
                              const unsigned char *end)
{
    while (*at < end) {
        const unsigned char *const feed =
            static_cast<const unsigned char *>(memchr(*at, '\n', (size_t)(end - *at)));
        const size_t take = (size_t)((feed != nullptr ? feed + 1 : end) - *at);
        // A header that fills the buffer exactly is still accepted.
        if (take > h->capacity - h->used) {
            *at += h->capacity - h->used;
            h->used = h->capacity;
            return header_too_long;
        }
        memcpy(h->bytes + h->used, *at, take);
        h->used += take;
        *at += take;
        if (feed == nullptr)
            return header_needs_more;
        // For "A: b\r\n\r\n" the first line gives 6 - 1 - 0 = 5; the second gives 8 - 1 - 6 = 1, a
        // lone carriage return, and completes the header.
        const size_t line = h->used - 1 - h->line_start;  // without its line feed
        if (line == 0 || (line == 1 && h->bytes[h->line_start] == '\r'))
            return header_complete;
        h->line_start = h->used;
    }
    return header_needs_more;
}

// Accepts pieces of any size. The piece that completes the headers may also hold the start of the
// body, which is passed on at once; after a failure, pieces are ignored.
void http_feed(http_decoder *d, const unsigned char *bytes, size_t length)
{
    if (d->phase == http_in_body) {
        take_body(d, bytes, length);
        return;
    }
    if (d->phase != http_in_headers)
        return;
    const unsigned char *at = bytes, *const end = bytes + length;
    const header_progress progress = gather_header(&d->gathering, &at, end);
    if (progress == header_too_long) {
        fail(d, "HTTP headers too long");
        return;
    }
    if (progress == header_needs_more)
        return;
    read_headers(d, d->header, d->header + d->gathering.used);
    if (d->failure != nullptr) {
        fail(d, d->failure);
        return;
    }
    d->phase = http_in_body;
    take_body(d, at, (size_t)(end - at));
}

// Judges whether the body ended where it should, and releases the brotli decoder in any case. An
// earlier failure keeps its reason, and a message that ended within its headers is given none
// here.
void http_finish(http_decoder *d)
{
    if (d->phase == http_in_body) {
        // Once the zero-size chunk's line is read the data is complete, so a missing or unfinished
        // trailer is accepted.
        if (d->chunked && d->chunk != chunk_done && d->chunk != chunk_trailer)
            fail(d, "chunked body cut short");
        else if (d->have_first_byte && !d->coding_started)
            fail(d, "deflate content cut short");
        else if (d->coding != coding_identity && d->coding_started && !d->coding_ended)
            fail(d, d->coding == coding_gzip      ? "gzip content cut short"
                    : d->coding == coding_deflate ? "deflate content cut short"
                                                  : "brotli content cut short");
    }
    if (d->brotli != nullptr) {
        brotli_end(d->brotli);
        d->brotli = nullptr;
    }
}
