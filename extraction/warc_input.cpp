#include "warc_input.h"

#include "descriptors.h"
#include "http_payload.h"
#include "inflate.h"
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// --- Storage ---------------------------------------------------------------------------------

// The file, read a block at a time. A gzip member that ends within it is
// inflated whole by libdeflate, which on wget's crawl of Rust's docs (Zen 3,
// one core) takes 0.67 s against ISA-L's 0.86 s streaming every member: the
// buffer is topped up while less than half of it is left, so that the small
// members crawlers write (one a record, 2 KiB on that crawl) come whole.
// 512 KiB measured no faster.
alignas(64) static unsigned char file_buffer[256 * 1024];
// A whole member's bytes: larger members (55 of the crawl's 71,150, 111 of
// its 600 MB) are streamed by ISA-L. 2 and 4 MiB measured no faster.
alignas(64) static unsigned char member_bytes[1024 * 1024];
// A streamed member's bytes, a piece at a time.
alignas(64) static unsigned char stream_bytes[128 * 1024];
static stream_inflater member_inflater;

// The record header, and the current record's label.
enum { record_header_limit = 64 * 1024 };
static unsigned char record_header[record_header_limit];
static unsigned char label[record_header_limit + 1];
static http_decoder http;

// --- Messages --------------------------------------------------------------------------------

static char shown_archive[4 * 128 * 1024 + 8];

// "PROGRAM: ARCHIVE: WHERE: REASON", ARCHIVE and WHERE shown as names are.
static void tell(const char *program, const char *archive, const char *where,
                 const char *reason)
{
    const char *const quoted = quoted_name(archive, false);
    const size_t length = strlen(quoted) < sizeof shown_archive - 1 ? strlen(quoted)
                                                                      : sizeof shown_archive - 1;
    memcpy(shown_archive, quoted, length);
    shown_archive[length] = '\0';
    const char *pieces[] = {program, ": ", shown_archive, ": ", quoted_name(where, false),
                            ": ", reason, "\n"};
    write_message(STDERR_FILENO, pieces, 8);
}

static void tell_broken(const char *program, const char *archive, uint64_t offset,
                        const char *reason)
{
    char where[32] = "byte ";
    *put_decimal(where + 5, offset) = '\0';
    tell(program, archive, where, reason);
}

// --- Records ---------------------------------------------------------------------------------

enum record_phase {
    between_records,  // line ends after a block, before the next header
    in_header,
    in_block,
    reading_stopped,  // broken: `failure` says why
};

enum record_kind {
    record_passed_over,
    record_scanned,   // its block is the payload
    record_http,      // its block is HTTP's response
};

// A reading to start again at file offset `offset`, the first `skip`
// bytes of the member there left out.
struct rewind_request {
    bool wanted;
    uint64_t offset, skip;
};

struct record_reader {
    const archive_options *options;
    const char *archive;
    output_buffer *out;
    // The record's values stay in `out` (from `mark`) while `holding`, until
    // it is known whole: there is room for record_hold_size bytes of them
    // when it starts, and `drained` says whether they outgrew it.
    size_t mark;
    bool holding, drained;
    // A regular file: a record whose values outgrow the hold is read on to
    // its end without them, its bytes undecoded (`checking`), then, known
    // whole, read again from its start (`rescanning`), its values going out
    // as they come. Where it starts: the file offset of its member (or of
    // itself, uncompressed) and its offset in the member's bytes.
    bool rewindable, checking, rescanning;
    uint64_t record_skip;
    rewind_request rewind;
    // The last record ended inside a member being streamed, whose checksum
    // is still to come: its values wait for it, unless another record
    // starts first (in an archive of one member).
    bool in_streamed_member, unconfirmed;
    output_drain_function *drain;  // out's own
    void *drain_context;

    // An uncompressed archive that is a regular file: its size when last
    // looked at, which no block may run past.
    int fd;
    bool regular;
    uint64_t file_size;
    // The member the last piece came from (UINT64_MAX: none yet).
    uint64_t member_offset;

    record_phase phase;
    const char *failure;
    uint64_t failure_offset;
    uint32_t lines;

    uint64_t record_offset;  // where the current record begins
    uint64_t piece_position; // the piece's offset in its member's bytes
    header_gathering header;
    record_kind kind;
    uint64_t block_length, block_left, payload_length;
    const unsigned char *type;
    size_t type_length;
    size_t label_length;  // of the URI, in `label`
    scan_state scan;
};

static bool watched_drain(void *context, const unsigned char *bytes, size_t length)
{
    record_reader *const r = static_cast<record_reader *>(context);
    if (r->holding && r->rewindable && !r->rescanning) {
        // Outgrown: the values before the record's go out, its own are
        // dropped, to be found again once it is known whole.
        const size_t before = bytes == r->out->data ? (length < r->mark ? length : r->mark) : 0;
        if (before > 0 && !r->drain(r->drain_context, bytes, before))
            return false;
        r->mark -= before;
        r->checking = true;
        return true;
    }
    r->drained = true;
    return r->drain(r->drain_context, bytes, length);
}

// The record held is known whole: its values may go out, or one outgrown
// is to be read again.
static void confirm(record_reader *r)
{
    r->holding = false;
    r->unconfirmed = false;
    if (r->rescanning) {
        r->rescanning = false;
    } else if (r->checking) {
        r->checking = false;
        r->rescanning = true;
        r->out->used = r->mark;
        r->rewind = {true, r->record_offset, r->record_skip};
        r->phase = between_records;
        r->member_offset = UINT64_MAX;
        r->in_streamed_member = false;
    }
}

static bool starts_with(const unsigned char *begin, const unsigned char *end, const char *word)
{
    const size_t length = strlen(word);
    return (size_t)(end - begin) >= length && same_word(begin, begin + length, word);
}

static void stop(record_reader *r, uint64_t offset, const char *why)
{
    r->phase = reading_stopped;
    r->failure = why;
    r->failure_offset = offset;
}

// The payload's bytes: scanned into the held values, or counted only.
static void take_payload(void *context, const unsigned char *bytes, size_t length)
{
    record_reader *const r = static_cast<record_reader *>(context);
    r->payload_length += length;
    if (!r->options->list_records && !r->checking)
        r->options->path->scan_block(r->options->pattern, &r->scan, bytes, bytes + length,
                                     r->out);
}

// The record header, ended by its empty line at `end`: what it says.
static void read_record_header(record_reader *r, size_t end)
{
    const unsigned char *const h = record_header;
    const unsigned char *line = static_cast<const unsigned char *>(memchr(h, '\n', end)) + 1;
    bool have_length = false, http_type = false;
    uint64_t length = 0;
    r->type = nullptr;
    r->type_length = 0;
    r->label_length = 0;
    while (line < h + end) {
        const unsigned char *line_end =
            static_cast<const unsigned char *>(memchr(line, '\n', (size_t)(h + end - line)));
        const unsigned char *colon, *value, *value_end;
        if (header_field(line, line_end, &colon, &value, &value_end)) {
            if (same_word(line, colon, "WARC-Type")) {
                r->type = value;
                r->type_length = (size_t)(value_end - value);
            } else if (same_word(line, colon, "WARC-Target-URI")) {
                // An early draft's form, which wget writes: <URI>.
                if (value_end - value >= 2 && *value == '<' && value_end[-1] == '>') {
                    ++value;
                    --value_end;
                }
                r->label_length = (size_t)(value_end - value);
                memcpy(label, value, r->label_length);
            } else if (same_word(line, colon, "Content-Length")) {
                if (have_length || value == value_end) {
                    have_length = false;
                    length = UINT64_MAX;
                    break;
                }
                have_length = true;
                for (const unsigned char *d = value; d < value_end; ++d) {
                    if (*d < '0' || *d > '9' || length > (UINT64_MAX - 9) / 10) {
                        have_length = false;
                        length = UINT64_MAX;
                        break;
                    }
                    length = length * 10 + (uint64_t)(*d - '0');
                }
                if (!have_length)
                    break;
            } else if (same_word(line, colon, "Content-Type")) {
                http_type = starts_with(value, value_end, "application/http");
            }
        }
        line = line_end + 1;
    }
    if (!have_length) {
        stop(r, r->record_offset, length == UINT64_MAX ? "bad Content-Length"
                                                       : "record header without Content-Length");
        return;
    }
    const unsigned char *const type_end = r->type + r->type_length;
    const bool response = r->type != nullptr && same_word(r->type, type_end, "response");
    const bool scanned =
        response || (r->type != nullptr && same_word(r->type, type_end, "resource"));
    r->kind = !scanned ? record_passed_over : response && http_type ? record_http : record_scanned;
    r->block_length = r->block_left = length;
    r->payload_length = 0;
    r->scan = {false, 0};
    output_buffer *const out = r->out;
    if (out->capacity - out->used < record_hold_size)
        output_flush(out);
    r->mark = out->used;
    r->holding = true;
    r->drained = false;
    if (r->options->with_names && r->kind != record_passed_over) {
        label[r->label_length] = r->options->separator;
        out->prefix = label;
        out->prefix_length = r->label_length + 1;
    }
    if (r->kind == record_http)
        http_start(&http, take_payload, r);
    r->phase = in_block;
}

static void list_record(record_reader *r, uint64_t length)
{
    char digits[24];
    const size_t count = (size_t)(put_decimal(digits, length) - digits);
    output_buffer *const out = r->out;
    output_append(out, r->type != nullptr ? r->type : (const unsigned char *)"", r->type_length);
    output_byte(out, '\t');
    output_append(out, label, r->label_length);
    output_byte(out, '\t');
    output_append(out, (const unsigned char *)digits, count);
    output_byte(out, '\n');
}

// A value still open where a record's values end: labelled, it ends its
// line, so that the next label stands on its own; unlabelled, it stays open,
// as the programs leave the last value of a file.
static void end_open_value(record_reader *r)
{
    if (r->scan.copying && r->options->with_names)
        output_byte(r->out, '\n');
    r->scan.copying = false;
}

// The record's values, unless they outgrew their room: then those gone out
// stay, an open value ended as a whole record's is.
static void drop_values(record_reader *r)
{
    if (!r->drained && r->out->used >= r->mark) {
        r->out->used = r->mark;
        r->scan.copying = false;
    } else {
        end_open_value(r);
    }
    r->holding = r->checking = r->rescanning = false;
}

// The block has been read whole.
static void end_record(record_reader *r)
{
    const char *undecoded = nullptr;
    if (r->kind == record_http && !r->checking) {
        http_finish(&http);
        undecoded = http.failure;
    }
    if (undecoded != nullptr) {
        label[r->label_length] = '\0';
        tell(r->options->program, r->archive, (const char *)label, undecoded);
        ++r->lines;
        drop_values(r);
    }
    if (r->options->list_records)
        list_record(r, r->kind == record_passed_over ? r->block_length : r->payload_length);
    else if (undecoded == nullptr)
        end_open_value(r);
    r->scan.copying = false;
    r->out->prefix_length = 0;
    r->phase = between_records;
    if (r->in_streamed_member && r->holding)
        r->unconfirmed = true;  // until its member is checked or another record starts
    else if (r->holding)
        confirm(r);
}

// Whether a block of `length` bytes starting at file offset `start` runs
// past the end of the file. The size is looked at again before saying so,
// as the file may have grown since.
static bool past_the_end(record_reader *r, uint64_t start, uint64_t length)
{
    if (!r->regular)
        return false;
    struct stat seen;
    if (start <= r->file_size && length <= r->file_size - start)
        return false;
    if (fstat(r->fd, &seen) != 0)
        return false;
    r->file_size = (uint64_t)seen.st_size;
    return start > r->file_size || length > r->file_size - start;
}

// Whether `bytes` begin with a record's version line: WARC/D.D and its end.
static bool starts_record(const unsigned char *bytes, size_t length)
{
    if (length < 5 || memcmp(bytes, "WARC/", 5) != 0)
        return false;
    const unsigned char *at = bytes + 5, *const end = bytes + length;
    const unsigned char *digits = at;
    while (at < end && *at >= '0' && *at <= '9')
        ++at;
    if (at == digits || at == end || *at != '.')
        return false;
    digits = ++at;
    while (at < end && *at >= '0' && *at <= '9')
        ++at;
    return at != digits && at < end && (*at == '\r' || *at == '\n');
}

// What a piece of the file's bytes is.
enum piece_kind {
    piece_plain,          // the file's own bytes
    piece_whole_member,   // a whole gzip member, checked
    piece_streamed,       // part of a member being streamed
    piece_member_checked, // no bytes: the member streamed ended whole
};

// A piece of the archive's bytes, decompressed: `offset` is the file
// offset of its first byte, or with `in_member` of the member it comes from.
static void take_archive_bytes(record_reader *r, const unsigned char *at, size_t length,
                               uint64_t offset, bool in_member)
{
    const unsigned char *const begin = at, *const end = at + length;
    while (at < end && r->phase != reading_stopped && !r->out->failed && !r->rewind.wanted) {
        switch (r->phase) {
        case between_records:
            // The CRLF CRLF after a block, and whatever line ends writers add.
            while (at < end && (*at == '\r' || *at == '\n'))
                ++at;
            if (at < end) {
                // Another record: the one before, in the same member, was whole.
                if (r->unconfirmed) {
                    confirm(r);
                    if (r->rewind.wanted)
                        return;
                }
                r->record_offset = in_member ? offset : offset + (uint64_t)(at - begin);
                r->record_skip = in_member ? r->piece_position + (uint64_t)(at - begin) : 0;
                r->header = {record_header, sizeof record_header, 0, 0};
                r->phase = in_header;
            }
            break;
        case in_header: {
            const header_progress progress = gather_header(&r->header, &at, end);
            if (r->header.used >= 5 && memcmp(record_header, "WARC/", 5) != 0) {
                stop(r, r->record_offset, "not a WARC record");
            } else if (progress == header_too_long) {
                stop(r, r->record_offset, "record header too long");
            } else if (progress == header_complete) {
                read_record_header(r, r->header.used);
                // A block said to run past the end of an uncompressed file
                // would take the records after it for its payload.
                if (r->phase == in_block && !in_member &&
                    past_the_end(r, offset + (uint64_t)(at - begin), r->block_length))
                    stop(r, r->record_offset, "record cut short");
                else if (r->phase == in_block && r->block_left == 0)
                    end_record(r);
            }
            break;
        }
        case in_block: {
            const size_t take = (uint64_t)(end - at) < r->block_left ? (size_t)(end - at)
                                                                      : (size_t)r->block_left;
            // Checked whole, a record's bytes are only counted: decoded,
            // they are scanned when it is read again.
            if (r->checking)
                ;
            else if (r->kind == record_http)
                http_feed(&http, at, take);
            else if (r->kind == record_scanned)
                take_payload(r, at, take);
            at += take;
            r->block_left -= take;
            if (r->block_left == 0)
                end_record(r);
            break;
        }
        case reading_stopped:
            break;
        }
    }
}

// --- Reading the file -------------------------------------------------------------------------

// Where the bytes go: the records, or one file's scan.
// `position`: the offset of the piece's first byte in its member's bytes.
typedef void piece_function(void *context, const unsigned char *bytes, size_t length,
                            uint64_t offset, uint64_t position, piece_kind kind);
// Whether the reading must stop (broken or output failed).
typedef bool stopped_function(void *context);

struct file_reading {
    const char *failure;  // why the file broke, or null
    uint64_t failure_offset;
    int read_error;
};

// Reads the file `fd` to its end, decompressed when it starts as gzip does
// (or always with `gzip_only`, which makes any other start a failure),
// handing each piece on. A `rewind` asked for after a piece starts the
// reading again where it says (the file regular).
static file_reading read_file(int fd, bool gzip_only, piece_function *take,
                              stopped_function *stopped, void *context, rewind_request *rewind)
{
    file_reading result = {nullptr, 0, 0};
    size_t start = 0, filled = 0;
    uint64_t base = 0;  // the file offset of file_buffer[0]
    bool at_end = false, decided = false, gzip = false, streaming = false;
    uint64_t member_start = 0;
    uint64_t made_before = 0;  // of the member being streamed, the bytes handed on
    uint64_t skip = 0;         // bytes of the next member's to leave out
    for (;;) {
        if (rewind != nullptr && rewind->wanted) {
            rewind->wanted = false;
            if (lseek(fd, (off_t)rewind->offset, SEEK_SET) < 0) {
                result = {strerror(errno), rewind->offset, errno};
                return result;
            }
            base = rewind->offset;
            skip = rewind->skip;
            start = filled = 0;
            at_end = streaming = false;
        }
        // Topped up while less than half the buffer is left, keeping the
        // bytes an inflater may give back.
        while (!at_end && filled - start < sizeof file_buffer / 2) {
            if (start > inflate_read_ahead) {
                const size_t from = start - inflate_read_ahead;
                memmove(file_buffer, file_buffer + from, filled - from);
                base += from;
                filled -= from;
                start = inflate_read_ahead;
            }
            const ssize_t got = read_some(fd, file_buffer + filled, sizeof file_buffer - filled);
            if (got < 0) {
                result = {strerror(errno), gzip && streaming ? member_start : base + start, errno};
                return result;
            }
            if (got == 0)
                at_end = true;
            filled += (size_t)got;
            if (!decided && (filled >= 2 || at_end))
                break;
        }
        const size_t left = filled - start;
        if (!decided) {
            if (left < 2 && !at_end)
                continue;
            decided = true;
            gzip = left >= 2 && file_buffer[0] == 0x1f && file_buffer[1] == 0x8b;
            if (!gzip && gzip_only && left > 0) {
                result = {"not in gzip format", 0, 0};
                return result;
            }
        }
        if (left == 0) {
            if (streaming)
                result = {"gzip member cut short", member_start, 0};
            return result;
        }
        if (!gzip) {
            take(context, file_buffer + start, left, base + start, 0, piece_plain);
            start = filled;
            if (stopped(context))
                return result;
            continue;
        }
        if (!streaming) {
            member_start = base + start;
            made_before = 0;
            if (left < 2 || file_buffer[start] != 0x1f || file_buffer[start + 1] != 0x8b) {
                result = {at_end && left < 18 ? "gzip member cut short" : "not a gzip member",
                          member_start, 0};
                return result;
            }
            size_t used, made;
            if (inflate_whole_member(file_buffer + start, left, member_bytes, sizeof member_bytes,
                                     &used, &made)) {
                start += used;
                const size_t skipped = skip < made ? (size_t)skip : made;
                skip = 0;
                take(context, member_bytes + skipped, made - skipped, member_start, skipped,
                     piece_whole_member);
                if (stopped(context))
                    return result;
                continue;
            }
            inflater_start(&member_inflater, wrapper_gzip);
            streaming = true;
        }
        const unsigned char *in = file_buffer + start;
        size_t in_left = left;
        unsigned char *out = stream_bytes;
        size_t out_left = sizeof stream_bytes;
        const inflate_step step = inflater_run(&member_inflater, &in, &in_left, &out, &out_left);
        if (in < file_buffer) {  // not the file's: never so, as a member starts at start
            result = {"corrupt gzip member", member_start, 0};
            return result;
        }
        start = (size_t)(in - file_buffer);
        const size_t made = (size_t)(out - stream_bytes);
        const size_t skipped = skip < made ? (size_t)skip : made;
        skip -= skipped;
        if (made > skipped) {
            take(context, stream_bytes + skipped, made - skipped, member_start,
                 made_before + skipped, piece_streamed);
            if (stopped(context))
                return result;
        }
        made_before += made;
        if (rewind != nullptr && rewind->wanted)
            continue;
        if (step == inflate_corrupt) {
            result = {"corrupt gzip member", member_start, 0};
            return result;
        }
        if (step == inflate_ended) {
            streaming = false;
            take(context, nullptr, 0, member_start, made_before, piece_member_checked);
            if (stopped(context))
                return result;
        }
        else if (in_left == 0 && at_end && out_left > 0)
            continue;  // the member cut short: said once the bytes are gone
    }
}

static void take_for_records(void *context, const unsigned char *bytes, size_t length,
                             uint64_t offset, uint64_t position, piece_kind kind)
{
    record_reader *const r = static_cast<record_reader *>(context);
    if (kind == piece_member_checked) {
        if (r->unconfirmed)
            confirm(r);
        return;
    }
    r->in_streamed_member = kind == piece_streamed;
    r->piece_position = position;
    if (kind != piece_plain && offset != r->member_offset) {
        r->member_offset = offset;
        // One member a record: a record under way that would go on into a
        // member starting with a record's header is cut short, so that the
        // records after it are never read as its block.
        if ((r->phase == in_header || r->phase == in_block) && starts_record(bytes, length)) {
            const bool header_cut = r->phase == in_header;
            if (!header_cut)
                drop_values(r);
            stop(r, r->record_offset, header_cut ? "record header cut short" : "record cut short");
            return;
        }
    }
    take_archive_bytes(r, bytes, length, offset, kind != piece_plain);
}

static bool records_stopped(void *context)
{
    const record_reader *const r = static_cast<const record_reader *>(context);
    return r->phase == reading_stopped || r->out->failed;
}

archive_outcome scan_archive(int fd, const char *name, const archive_options *options,
                             output_buffer *out)
{
    static record_reader r;
    r.options = options;
    r.archive = name;
    r.out = out;
    r.drain = out->drain;
    r.drain_context = out->context;
    out->drain = watched_drain;
    out->context = &r;
    r.phase = between_records;
    r.failure = nullptr;
    r.lines = 0;
    r.in_streamed_member = r.unconfirmed = false;
    struct stat seen;
    r.fd = fd;
    r.regular = fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode);
    r.file_size = r.regular ? (uint64_t)seen.st_size : 0;
    r.member_offset = UINT64_MAX;
    r.rewindable = r.regular && !options->list_records;
    r.holding = r.checking = r.rescanning = false;
    r.rewind = {false, 0, 0};
    r.piece_position = r.record_skip = 0;
    const file_reading read = read_file(fd, false, take_for_records, records_stopped, &r,
                                          r.rewindable ? &r.rewind : nullptr);
    const char *why = r.failure;
    uint64_t offset = r.failure_offset;
    if (why == nullptr && read.failure != nullptr) {
        why = read.failure;
        // A record under way began where the file broke, or before.
        offset = r.phase == in_header || r.phase == in_block ? r.record_offset
                                                              : read.failure_offset;
    } else if (why == nullptr && (r.phase == in_header || r.phase == in_block)) {
        why = r.phase == in_header ? "record header cut short" : "record cut short";
        offset = r.record_offset;
    }
    if (r.phase == in_block || (why != nullptr && r.unconfirmed))
        drop_values(&r);
    out->prefix_length = 0;
    out->drain = r.drain;
    out->context = r.drain_context;
    archive_outcome outcome = {false, out->failed, r.lines};
    if (why != nullptr && !outcome.write_failed) {
        tell_broken(options->program, name, offset, why);
        outcome.broken = true;
        ++outcome.lines;
    }
    return outcome;
}

// --- One gzip file --------------------------------------------------------------------------

struct file_scan {
    const archive_options *options;
    output_buffer *out;
    scan_state scan;
};

static void take_for_file(void *context, const unsigned char *bytes, size_t length, uint64_t,
                          uint64_t, piece_kind)
{
    file_scan *const f = static_cast<file_scan *>(context);
    // In blocks the size of the programs' own, as their mapped reads take them.
    for (size_t at = 0; at < length && !f->out->failed;) {
        const size_t step = length - at < 64 * 1024 ? length - at : 64 * 1024;
        f->options->path->scan_block(f->options->pattern, &f->scan, bytes + at,
                                     bytes + at + step, f->out);
        at += step;
    }
}

static bool file_stopped(void *context)
{
    return static_cast<file_scan *>(context)->out->failed;
}

archive_outcome scan_gzip_file(int fd, const char *name, const archive_options *options,
                               output_buffer *out, bool *value_open)
{
    file_scan f = {options, out, {false, 0}};
    const file_reading read = read_file(fd, true, take_for_file, file_stopped, &f, nullptr);
    *value_open = f.scan.copying;
    archive_outcome outcome = {false, out->failed, 0};
    if (!outcome.write_failed && read.failure != nullptr) {
        tell_broken(options->program, name, read.failure_offset, read.failure);
        outcome.broken = true;
        outcome.lines = 1;
    }
    return outcome;
}
