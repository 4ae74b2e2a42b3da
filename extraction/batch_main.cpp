#include "batch_main.h"

#include "descriptors.h"
#include "mapped_input.h"
#include "messages.h"
#include "output_buffer.h"
#include "quoted_value_scanner.h"
#include "scan_input.h"
#ifdef SIFT_ARCHIVES
#include "warc_input.h"
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdio>  // renameat only: POSIX declares it with stdio
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

static const char program_name[] = "sift-batch";
static const char usage_text[] =
    ": usage: sift-batch linksift|assetsift --index-fd N [-H [-Z]] [--stdin LABEL]"
    " [--out-dir DIR --temporary PREFIX] [--warc [--records] | --gunzip]\n";

// The programs' sizes; with --out-dir each output has a buffer of its own.
alignas(64) static unsigned char input_buffer[read_block_size];
alignas(64) static unsigned char output_storage[output_buffer_size];
alignas(64) static unsigned char file_output_storage[output_buffer_size];
#ifdef SIFT_ARCHIVES
// An archive's output holds a record's values until the record is whole.
alignas(64) static unsigned char archive_output_storage[archive_output_size];
alignas(64) static unsigned char archive_file_output_storage[archive_output_size];
#endif

// Names longer than the buffer cannot be opened anyway (the kernel takes up
// to PATH_MAX bytes); one more byte ends a last name that came without its
// NUL.
static char name_storage[64 * 1024 + 1];
static_assert(sizeof name_storage > PATH_MAX, "a name the kernel takes fits");

static batch_index_record index_records[4096];
static_assert(sizeof(batch_index_record) == 16, "the record's layout is what the workers read");

// Standard output, counting what has gone out, so that a file's share is
// the difference of two counts.
struct counted_sink {
    int fd;
    uint64_t written;
};

static bool drain_counted(void *context, const unsigned char *bytes, size_t length)
{
    counted_sink *sink = static_cast<counted_sink *>(context);
    if (!write_all(sink->fd, bytes, length))
        return false;
    sink->written += length;
    return true;
}

// With --out-dir: where the outputs go, and the directory of the last one,
// kept open because a batch's names mostly share their directories.
struct output_tree {
    const char *top;                 // DIR
    const char *temporary_prefix;
    char directory[PATH_MAX + 1];    // the last output's directory below DIR
    size_t directory_length;
    int directory_fd;                // -1 when none is open
    unsigned long temporaries;       // temporary files made, for their names
};

struct batch {
    attribute_pattern pattern;
    const scan_path *path;
    bool with_names;            // -H
    unsigned char separator;    // ':' or, with -Z, NUL
    counted_sink sink;
    output_buffer out;
    int index_fd;
    size_t index_used;
    bool index_failed;
    int index_error;
    output_tree *tree;          // with --out-dir, else null
    bool archives;              // --warc: each file an archive
    bool list_records;          // --records
    bool gunzip;                // --gunzip: each file read decompressed
    bool failures;              // a file failed (told by the status without an index)
};

static uint64_t bytes_out(const batch *b)
{
    return b->sink.written + b->out.used;
}

// With -H, each value's prefix: the file's label and the separator. A label
// given with --stdin may be as long as an argument (128 KiB).
static unsigned char prefix_storage[128 * 1024 + 1];

#ifdef SIFT_ARCHIVES
// An archive (--warc), or a gzip file (--gunzip), read into `out`: its
// index record, the bytes counted from `before`.
static batch_index_record scan_compressed(batch *b, int fd, const char *name, output_buffer *out,
                                          uint64_t before)
{
    // An archive's output file has its values labelled.
    const bool labelled = b->with_names || (b->archives && out != &b->out);
    const archive_options options = {program_name, &b->pattern, b->path, labelled,
                                     b->separator, b->list_records};
    archive_outcome outcome;
    if (b->archives) {
        outcome = scan_archive(fd, name, &options, out);
    } else {
        if (b->with_names) {
            const size_t length = strlen(name);
            memcpy(prefix_storage, name, length);
            prefix_storage[length] = b->separator;
            out->prefix = prefix_storage;
            out->prefix_length = length + 1;
        }
        bool value_open = false;
        outcome = scan_gzip_file(fd, name, &options, out, &value_open);
        if (b->with_names && value_open)
            output_byte(out, '\n');
        out->prefix_length = 0;
    }
    if (outcome.broken)
        b->failures = true;
    const uint64_t length = out == &b->out ? bytes_out(b) - before : 0;
    return {length, (int32_t)outcome.lines, outcome.broken ? batch_archive_failed : batch_file_ok};
}
#endif

// Scans one open file into the batch's output: its index record. A file
// named is mapped where that pays, as the programs map it.
static batch_index_record scan_file(batch *b, int fd, const char *label, bool named)
{
    const uint64_t before = bytes_out(b);
#ifdef SIFT_ARCHIVES
    if (b->archives || b->gunzip)
        return scan_compressed(b, fd, label, &b->out, before);
#endif
    if (b->with_names) {
        const size_t length = strlen(label);
        memcpy(prefix_storage, label, length);
        prefix_storage[length] = b->separator;
        b->out.prefix = prefix_storage;
        b->out.prefix_length = length + 1;
    }
    const scan_result result =
        named ? scan_opened_file(fd, &b->pattern, b->path, input_buffer, sizeof input_buffer,
                                 &b->out, false)
              : scan_values(fd, &b->pattern, b->path, input_buffer, sizeof input_buffer,
                            &b->out, false);
    // With -H a value open at the end (or before a failed read) ends its
    // line too.
    if (b->with_names && result.value_open)
        output_byte(&b->out, '\n');
    b->out.prefix_length = 0;
    const int error = result.outcome == scan_read_failed ? result.error : 0;
    return {bytes_out(b) - before, error, error != 0 ? batch_read_failed : batch_file_ok};
}

static bool write_index(batch *b)
{
    if (b->index_failed)
        return false;
    if (!write_all(b->index_fd, reinterpret_cast<const unsigned char *>(index_records),
                   b->index_used * sizeof index_records[0])) {
        b->index_failed = true;
        b->index_error = errno;
        return false;
    }
    b->index_used = 0;
    return true;
}

static bool add_record(batch *b, const batch_index_record &record)
{
    if (b->index_fd < 0)
        return true;  // --records alone: failures are told by the status
    if (b->index_used == sizeof index_records / sizeof index_records[0] && !write_index(b))
        return false;
    index_records[b->index_used++] = record;
    return true;
}

// --- Output files -------------------------------------------------------------------------

// Opens the directory of an output, the first `length` bytes of its name
// below DIR, each part without following a symbolic link and made when
// missing. Returns its descriptor, or -1 with `failure` saying why.
static int open_output_directory(output_tree *t, const char *name, size_t length,
                                 batch_index_record *failure)
{
    if (t->directory_fd >= 0 && length == t->directory_length &&
        memcmp(name, t->directory, length) == 0)
        return t->directory_fd;
    if (t->directory_fd >= 0)
        close(t->directory_fd);
    t->directory_fd = -1;
    if (length > PATH_MAX) {
        *failure = {0, ENAMETOOLONG, batch_output_failed};
        return -1;
    }
    int fd = open(t->top, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *failure = {0, errno, batch_output_directory_failed};
        return -1;
    }
    // The parts, each ended by a NUL in place of its slash.
    char parts[PATH_MAX + 1];
    memcpy(parts, name, length);
    parts[length] = '\0';
    uint64_t reached = 0;
    for (char *part = parts; length > 0 && part <= parts + length;) {
        char *const slash = strchr(part, '/');
        if (slash != nullptr)
            *slash = '\0';
        ++reached;
        int error = 0;
        if (*part == '\0' || strcmp(part, ".") == 0 || strcmp(part, "..") == 0)
            error = EINVAL;  // the runner never sends these; nothing leads out of DIR
        else if (mkdirat(fd, part, 0777) != 0 && errno != EEXIST)
            error = errno;
        const int inner = error != 0 ? -1 :
            openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
            if (error == 0)
                error = errno;
            struct stat seen;
            const bool link = (error == ELOOP || error == ENOTDIR) &&
                              fstatat(fd, part, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(seen.st_mode);
            close(fd);
            *failure = {reached, error,
                        link ? batch_output_directory_link : batch_output_directory_failed};
            return -1;
        }
        close(fd);
        fd = inner;
        if (slash == nullptr)
            break;
        part = slash + 1;
    }
    memcpy(t->directory, name, length);
    t->directory_length = length;
    t->directory_fd = fd;
    return fd;
}

// The temporary file being written, which a signal that ends the batch
// removes first: set while it exists under its name.
static volatile sig_atomic_t temporary_open;
static int temporary_dir_fd;
static char temporary_name[NAME_MAX + 1];

static void remove_temporary()
{
    if (temporary_open != 0)
        unlinkat(temporary_dir_fd, temporary_name, 0);
    temporary_open = 0;
}

// The signals that end a batch, each caught once: it removes its temporary
// and is raised again under the default disposition, taken on return.
static const int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

static void end_by_signal(int number)
{
    remove_temporary();
    raise(number);
}

// Writes fail rather than end the batch: a reader gone (SIGPIPE) or a file
// size limit passed (SIGXFSZ) is an error told and cleaned up, EPIPE or
// EFBIG. With outputs, the ending signals remove the one being written;
// one ignored when the batch starts (as under nohup) stays ignored.
static void handle_signals(bool outputs)
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (!outputs)
        return;
    set_fatal_fault_action(remove_temporary);
    for (const int number : ending_signals) {
        struct sigaction action, before;
        memset(&action, 0, sizeof action);
        action.sa_handler = end_by_signal;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (const int other : ending_signals)
            sigaddset(&action.sa_mask, other);
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(number, &action, nullptr);
    }
}

// The ending signals held off, the mask before into `before`.
static void hold_ending_signals(sigset_t *before)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : ending_signals)
        sigaddset(&set, number);
    sigprocmask(SIG_BLOCK, &set, before);
}

// A new temporary file in `dir_fd`, named PREFIX, the process, a count and
// ".tmp" into `name`, and the one a signal removes. Returns its descriptor,
// or -1 with errno set.
static int create_temporary(output_tree *t, int dir_fd, char (&name)[NAME_MAX + 1])
{
    const size_t prefix_length = strlen(t->temporary_prefix);
    if (prefix_length > NAME_MAX - 64) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (;;) {
        char *at = name;
        memcpy(at, t->temporary_prefix, prefix_length);
        at += prefix_length;
        *at++ = 'b';
        at = put_decimal(at, (uint64_t)getpid());
        *at++ = '-';
        at = put_decimal(at, ++t->temporaries);
        memcpy(at, ".tmp", 5);
        // Made and known as the one to remove in one step, as a signal sees it.
        sigset_t before;
        hold_ending_signals(&before);
        const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0666);
        const int error = errno;
        if (fd >= 0) {
            temporary_dir_fd = dir_fd;
            memcpy(temporary_name, name, sizeof temporary_name);
            temporary_open = 1;
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = error;
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

// Scans the open file `fd` (a file named, or standard input) into the
// output `out_name` under DIR: its index record. The output appears under
// its name only when the whole file was read and written; otherwise its
// temporary file is removed.
static batch_index_record write_output(batch *b, int fd, const char *read_name,
                                       const char *out_name, bool named)
{
    output_tree *const t = b->tree;
    const char *const slash = strrchr(out_name, '/');
    const char *const base = slash != nullptr ? slash + 1 : out_name;
    batch_index_record record = {0, 0, batch_file_ok};
    const int dir_fd = open_output_directory(t, out_name,
                                             slash != nullptr ? (size_t)(slash - out_name) : 0,
                                             &record);
    if (dir_fd < 0)
        return record;
    char temporary[NAME_MAX + 1];
    const int out_fd = create_temporary(t, dir_fd, temporary);
    if (out_fd < 0)
        return {0, errno, batch_output_failed};
    counted_sink sink = {out_fd, 0};
    output_buffer out;
    unsigned char *storage = file_output_storage;
    size_t capacity = sizeof file_output_storage;
#ifdef SIFT_ARCHIVES
    if (b->archives) {
        storage = archive_file_output_storage;
        capacity = sizeof archive_file_output_storage;
    }
#endif
    output_buffer_init(&out, storage, capacity, drain_counted, &sink);
    bool write_failed;
#ifdef SIFT_ARCHIVES
    if (b->archives || b->gunzip) {
        // Told on standard error; the output is not put in place.
        record = scan_compressed(b, fd, read_name, &out, 0);
        write_failed = out.failed;
    } else
#endif
    {
        (void)read_name;
        const scan_result result =
            named ? scan_opened_file(fd, &b->pattern, b->path, input_buffer, sizeof input_buffer,
                                     &out, false)
                  : scan_values(fd, &b->pattern, b->path, input_buffer, sizeof input_buffer,
                                &out, false);
        if (result.outcome == scan_read_failed)
            record = {0, result.error, batch_read_failed};
        write_failed = result.outcome == scan_write_failed;
    }
    if (record.stage == batch_file_ok && (write_failed || !output_flush(&out)))
        record = {0, out.error, batch_output_failed};
    if (close(out_fd) != 0 && errno != EINTR && record.stage == batch_file_ok)
        record = {0, errno, batch_output_failed};
    if (record.stage == batch_file_ok && renameat(dir_fd, temporary, dir_fd, base) != 0)
        record = {0, errno, batch_output_failed};
    if (record.stage != batch_file_ok)
        unlinkat(dir_fd, temporary, 0);
    // Gone under its name either way: a signal now has nothing to remove
    // (the name holds this process's number, so no other file has it).
    temporary_open = 0;
    return record;
}

// --- The names -----------------------------------------------------------------------------

// Opens and scans the file `name`, as `linksift NAME` would. Returns false
// once the batch cannot go on.
static bool scan_named(batch *b, const char *name)
{
    const int fd = open_for_reading(name);
    if (fd < 0) {
        const int error = errno;
        b->failures = true;
        if (b->index_fd < 0)
            report(program_name, quoted_name(name, false), error);
        return add_record(b, {0, error, batch_open_failed});
    }
    const batch_index_record record = scan_file(b, fd, name, true);
    close(fd);
    return !b->out.failed && add_record(b, record);
}

// With --out-dir, a name waiting for its output's name.
static char pending_name[PATH_MAX + 1];
static bool name_pending, pending_overlong;

// One NUL-ended name of standard input (`overlong`: one too long to be
// opened). Returns false once the batch cannot go on.
static bool take_name(batch *b, const char *name, bool overlong)
{
    if (b->tree == nullptr) {
        return overlong ? add_record(b, {0, ENAMETOOLONG, batch_open_failed})
                        : scan_named(b, name);
    }
    if (!name_pending) {
        name_pending = true;
        pending_overlong = overlong || strlen(name) > PATH_MAX;
        if (!pending_overlong)
            strcpy(pending_name, name);
        return true;
    }
    name_pending = false;
    if (pending_overlong)
        return add_record(b, {0, ENAMETOOLONG, batch_open_failed});
    const int fd = open_for_reading(pending_name);
    if (fd < 0)
        return add_record(b, {0, errno, batch_open_failed});
    const batch_index_record record =
        overlong ? batch_index_record{0, ENAMETOOLONG, batch_output_failed}
                 : write_output(b, fd, pending_name, name, true);
    close(fd);
    return add_record(b, record);
}

// Reads the NUL-ended names from standard input and scans each file.
// Returns 0, or the errno of a failed read of the names.
static int scan_listed(batch *b)
{
    const size_t capacity = sizeof name_storage - 1;
    size_t start = 0, filled = 0;
    bool overlong = false;  // skipping to the end of a name that does not fit
    for (;;) {
        const char *nul = static_cast<const char *>(
            memchr(name_storage + start, '\0', filled - start));
        if (nul != nullptr) {
            const size_t end = (size_t)(nul - name_storage);
            if (!take_name(b, name_storage + start, overlong))
                return 0;
            overlong = false;
            start = end + 1;
            continue;
        }
        if (overlong) {
            start = filled = 0;
        } else {
            memmove(name_storage, name_storage + start, filled - start);
            filled -= start;
            start = 0;
            if (filled == capacity) {
                overlong = true;
                filled = 0;
            }
        }
        const ssize_t got = read_some(STDIN_FILENO, name_storage + filled, capacity - filled);
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        filled += (size_t)got;
    }
    // A last name without its NUL.
    if (overlong || filled > 0) {
        name_storage[filled] = '\0';
        take_name(b, name_storage, overlong);
    }
    // A name whose output's name never came.
    return name_pending ? EINVAL : 0;
}

static int usage()
{
    const char *pieces[] = {program_name, usage_text};
    write_message(STDERR_FILENO, pieces, 2);
    return batch_failed;
}

// A descriptor number of 3 or more: 0 to 2 are the batch's own streams.
static int parse_descriptor(const char *text)
{
    long value = 0;
    if (*text == '\0')
        return -1;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || value > INT_MAX / 10)
            return -1;
        value = value * 10 + (*text - '0');
    }
    return value >= 3 && value <= INT_MAX ? (int)value : -1;
}

// A batch is its caller's: when the worker that started it is gone (killed,
// its machine's job ended), nobody reads the output, and a batch blocked
// on a name that is a pipe would wait forever. So it ends with its parent.
static void end_with_parent()
{
#ifdef __linux__
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the request was made.
    if (getppid() != parent)
        raise(SIGKILL);
#endif
}

int batch_main(int argc, char **argv)
{
    end_with_parent();
    if (argc < 2)
        return usage();
    const char *pattern_text;
    if (strcmp(argv[1], "linksift") == 0)
        pattern_text = "href=\"";
    else if (strcmp(argv[1], "assetsift") == 0)
        pattern_text = "src=\"";
    else
        return usage();

    int index_fd = -1;
    bool with_names = false, nul_separated = false, archives = false, list_records = false,
         gunzip = false;
    const char *stdin_label = nullptr;
    static output_tree tree = {nullptr, nullptr, {}, 0, -1, 0};
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--index-fd") == 0 && i + 1 < argc) {
            index_fd = parse_descriptor(argv[++i]);
            if (index_fd < 0)
                return usage();
        } else if (strcmp(argv[i], "--stdin") == 0 && i + 1 < argc) {
            stdin_label = argv[++i];
        } else if (strcmp(argv[i], "--out-dir") == 0 && i + 1 < argc) {
            tree.top = argv[++i];
        } else if (strcmp(argv[i], "--temporary") == 0 && i + 1 < argc) {
            tree.temporary_prefix = argv[++i];
        } else if (strcmp(argv[i], "-H") == 0) {
            with_names = true;
        } else if (strcmp(argv[i], "-Z") == 0) {
            nul_separated = true;
        } else if (strcmp(argv[i], "--warc") == 0) {
            archives = true;
        } else if (strcmp(argv[i], "--records") == 0) {
            list_records = true;
        } else if (strcmp(argv[i], "--gunzip") == 0) {
            gunzip = true;
        } else {
            return usage();
        }
    }
    const bool to_files = tree.top != nullptr;
    // An archive's output file is labelled, with -Z by NUL bytes: -H is
    // what it is anyway.
    const bool archive_files = archives && to_files;
    if ((index_fd < 0 && !list_records) || (nul_separated && !with_names && !archive_files) ||
        to_files != (tree.temporary_prefix != nullptr) ||
        (to_files && with_names && !archive_files) ||
        (list_records && (!archives || with_names || to_files)) || (archives && gunzip) ||
        (stdin_label != nullptr && strlen(stdin_label) >= sizeof prefix_storage))
        return usage();
#ifndef SIFT_ARCHIVES
    if (archives || gunzip) {
        const char *pieces[] = {
            program_name, ": ", archives ? "--warc" : "--gunzip",
            ": not in this build (made without ISA-L, libdeflate and brotli)\n"};
        write_message(STDERR_FILENO, pieces, 4);
        return batch_failed;
    }
#endif
    handle_signals(to_files);
    const int index_flags = index_fd < 0 ? O_WRONLY : fcntl(index_fd, F_GETFL);
    if (index_flags < 0 || (index_flags & O_ACCMODE) == O_RDONLY) {
        report(program_name, "index", index_flags < 0 ? errno : EBADF);
        return batch_failed;
    }

    static batch b;
    attribute_pattern_init(&b.pattern, pattern_text);
    b.path = scan_path_best();
    b.with_names = with_names;
    b.separator = nul_separated ? '\0' : ':';
    b.sink = {STDOUT_FILENO, 0};
    output_buffer_init(&b.out, output_storage, sizeof output_storage, drain_counted, &b.sink);
#ifdef SIFT_ARCHIVES
    if (archives)
        output_buffer_init(&b.out, archive_output_storage, sizeof archive_output_storage,
                           drain_counted, &b.sink);
#endif
    b.index_fd = index_fd;
    b.tree = to_files ? &tree : nullptr;
    b.archives = archives;
    b.list_records = list_records;
    b.gunzip = gunzip;

    int names_error = 0;
    if (stdin_label != nullptr && to_files)
        add_record(&b, write_output(&b, STDIN_FILENO, stdin_label, stdin_label, false));
    else if (stdin_label != nullptr)
        add_record(&b, scan_file(&b, STDIN_FILENO, stdin_label, false));
    else
        names_error = scan_listed(&b);

    if (!output_flush(&b.out) ||
        (close(STDOUT_FILENO) != 0 && errno != EINTR && errno != EBADF)) {
        report(program_name, "write error", b.out.failed ? b.out.error : errno);
        return batch_failed;
    }
    if (names_error != 0) {
        report(program_name, "standard input", names_error);
        return batch_failed;
    }
    if (index_fd < 0)
        return b.failures ? batch_failed : batch_ok;
    if (!write_index(&b) || (close(index_fd) != 0 && errno != EINTR)) {
        report(program_name, "index", b.index_failed ? b.index_error : errno);
        return batch_failed;
    }
    return batch_ok;
}
