#include "mapped_input.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

const mapping_shape program_mapping = {4 << 20, mapped_block_size, true};

// Smaller files are read: no part of them is mapped as a 2 MiB page.
static const unsigned long long smallest_mapped_file = 2 << 20;

// --- Faults ---------------------------------------------------------------------------------

// The guard of a scan in place: where a fault in its window returns to,
// and the window. A fault is delivered to the thread that made it, so the
// guard is that thread's.
struct fault_guard {
    sigjmp_buf back;
    volatile sig_atomic_t armed;
    const unsigned char *volatile begin;
    const unsigned char *volatile end;
};
static thread_local fault_guard guard;
static void (*volatile fatal_fault_action)();

void set_fatal_fault_action(void (*last_act)())
{
    fatal_fault_action = last_act;
}

// Only a fault the kernel raised for a page of the guarded window is the
// guard's: one sent by kill, sigqueue or tgkill (si_code SI_USER, SI_QUEUE,
// SI_TKILL: all at most 0), or for any other address, takes its default
// action at once, as it would without the guard.
static void on_bus_error(int, siginfo_t *info, void *)
{
    const unsigned char *const at = static_cast<const unsigned char *>(info->si_addr);
    if (info->si_code > 0 && guard.armed != 0 && at >= guard.begin && at < guard.end) {
        guard.armed = 0;
        siglongjmp(guard.back, 1);
    }
    // SIGBUS is not blocked here (SA_NODEFER): raised again under the
    // default disposition, it ends the process before raise returns.
    if (fatal_fault_action != nullptr)
        fatal_fault_action();
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
}

bool scanning_in_place()
{
    return guard.armed != 0;
}

// The handler, once a process (a disposition is the process's, not a
// thread's). It runs with SIGBUS unblocked (SA_NODEFER), so that jumping
// out of it leaves the next fault deliverable; a SIGBUS blocked by the
// parent would kill the process at the first fault.
static bool guard_against_faults()
{
    static bool installed;
    if (installed)
        return true;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    if (sigaction(SIGBUS, &action, nullptr) != 0 ||
        sigprocmask(SIG_UNBLOCK, &bus, nullptr) != 0)
        return false;
    installed = true;
    return true;
}

// --- The mapped scan ------------------------------------------------------------------------

struct mapped_scan {
    const attribute_pattern *pattern;
    const scan_path *path;
    output_buffer *out;
    bool line_buffered;
    size_t block;
    // The window mapped: file bytes [window_offset, window_end) at `window`.
    const unsigned char *window;
    unsigned long long window_offset, window_end;
    // Where the scan is.
    unsigned long long offset;
    scan_state state;
    // The last checkpoint, unchanged by a guarded run.
    unsigned long long checked_offset;
    scan_state checked_state;
    size_t checked_used;
    // Whether a window must show large pages, whether this one did not,
    // and whether it is yet to be looked at (the scan's first: `first`).
    bool large_pages_only;
    bool small_pages;
    bool window_fresh;
    bool first;
    unsigned small_in_a_row;  // windows found in small pages, one after another
    // Windows before this offset are scanned in place without a look, set
    // once the file's pages further on have been looked at.
    unsigned long long in_place_until;
    bool looked_further;
    // The file's size and status change time at the last commit point.
    unsigned long long seen_size;
    struct timespec seen_change;
};

static long minor_faults()
{
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

// Whether the window's first 2 MiB come mapped as one page: a touch maps
// the page, and others 1 MiB and 1.5 MiB further fault again where they do
// not.
// Mapped 4 KiB at a time (a file just written, with folios of 128 KiB or
// less), scanning in place cost more than read() (Zen 3: cat's CPU time
// times 1.23 against 1.14 to touch every byte); as 2 MiB pages, 0.87.
// The loop touches twice, counting faults after each, so that the second
// count follows the same code as the first (an emulator translating it
// the first time may fault); the sanitizers' shadow memory would fault too.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
static bool in_large_pages(const unsigned char *window, size_t length)
{
    enum { large_page = 2 << 20 };
    if (length < large_page)
        return false;
    const volatile unsigned char *const bytes = window;
    (void)bytes[0];
    const size_t further[2] = {large_page / 2, large_page / 2 + large_page / 4};
    long faults[2];
    for (int i = 0; i < 2; ++i) {
        (void)bytes[further[i]];
        faults[i] = minor_faults();
    }
    return faults[1] == faults[0];
}

// The output room a block of `length` bytes may need: its bytes, a row the
// scan may store past them, and a prefix for each value that can start in
// it (one, then one every pattern length + 1 bytes: a pattern and a
// closing quote).
static size_t room_for(const mapped_scan *m, size_t length)
{
    return length + 64 +
           (1 + length / (m->pattern->length + 1)) * m->out->prefix_length;
}

// The longest block whose output `room` holds, 0 if none does.
static size_t block_for(const mapped_scan *m, size_t room)
{
    const size_t prefix = m->out->prefix_length, spacing = m->pattern->length + 1;
    if (room <= 64 + prefix)
        return 0;
    return (room - 64 - prefix) / (spacing + prefix) * spacing;
}

// Scans the window from the scan's offset, a block at a time while the
// output has room for one, so that the buffer never drains here. Returns at
// the window's end, where the output needs room, or after each block when
// line buffered; at once, with `small_pages` set, where a window that must
// show large pages does not.
static void scan_window(mapped_scan *m)
{
    if (m->large_pages_only && m->window_fresh) {
        m->window_fresh = false;
        const size_t length = (size_t)(m->window_end - m->window_offset);
        // A short last window goes as the one before it.
        if (m->window_offset < m->in_place_until)
            m->small_pages = false;
        else if (length >= 2 << 20 || m->first)
            m->small_pages = !in_large_pages(m->window, length);
        m->first = false;
        if (m->small_pages)
            return;
    }
    while (m->offset < m->window_end) {
        const unsigned long long left = m->window_end - m->offset;
        const size_t length = left < m->block ? (size_t)left : m->block;
        if (m->out->capacity - m->out->used < room_for(m, length))
            return;
        const unsigned char *const begin = m->window + (m->offset - m->window_offset);
        m->path->scan_block(m->pattern, &m->state, begin, begin + length, m->out);
        m->offset += length;
        if (m->line_buffered)
            return;
    }
}

// scan_window, with a fault in the window taken back here: false then, the
// scan's progress lost, its checkpoint kept. Never inlined, so that the
// caller's variables stay out of what the jump may clobber.
__attribute__((noinline)) static bool scan_window_guarded(mapped_scan *m)
{
    if (sigsetjmp(guard.back, 0) != 0)
        return false;
    guard.armed = 1;
    scan_window(m);
    guard.armed = 0;
    return true;
}

// Where a file read in from disk comes in 2 MiB pages: readahead starts
// with small folios and grows them, reaching 2 MiB about 16 MiB into the
// file (Zen 3, read_ahead_kb 8192). Its folios before that, of 16 KiB and
// more, map as cheaply as read() copies them (16 MiB: 0.82 to 0.92 ms in
// place, 0.94 to 0.97 read), unlike a file just written (1.9 against 1.1).
static const unsigned long long readahead_reach = 16 << 20;

// Whether the file's window at `offset`, of `length` bytes, comes in 2 MiB
// pages, looked at under the guard: a file cut under the look says no.
__attribute__((noinline)) static bool large_pages_at(int fd, unsigned long long offset,
                                                      size_t length)
{
    void *const mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, (off_t)offset);
    if (mapped == MAP_FAILED)
        return false;
    const unsigned char *const bytes = static_cast<const unsigned char *>(mapped);
    guard.begin = bytes;
    guard.end = bytes + length;
    volatile bool large = false;
    if (sigsetjmp(guard.back, 0) == 0) {
        guard.armed = 1;
        large = in_large_pages(bytes, length);
        guard.armed = 0;
    }
    munmap(mapped, length);
    return large;
}

// The file's size and status change time as a commit point saw them.
static bool file_status(int fd, unsigned long long *size, struct timespec *changed)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    *size = (unsigned long long)status.st_size;
    *changed = status.st_ctim;
    return true;
}

// Whether the file still holds every byte scanned: after a truncation the
// last page's bytes past the new end read as zeros, with no fault. A size
// unchanged since the last commit point under a new status change time may
// hide a cut and a regrowth between them, so it counts as a cut.
static bool still_holds(int fd, mapped_scan *m)
{
    unsigned long long size;
    struct timespec changed;
    if (!file_status(fd, &size, &changed) || size < m->offset)
        return false;
    const bool same_size = size == m->seen_size;
    const bool touched = changed.tv_sec != m->seen_change.tv_sec ||
                         changed.tv_nsec != m->seen_change.tv_nsec;
    m->seen_size = size;
    m->seen_change = changed;
    return !(same_size && touched);
}

// Writes out what the next block needs room for: whole lines, or all when
// a line longer than the room is left.
static void make_room(mapped_scan *m)
{
    if (m->line_buffered)
        output_flush_lines(m->out);
    const size_t needed = room_for(m, m->block);
    if (m->out->capacity - m->out->used < needed)
        output_flush_lines(m->out);
    if (m->out->capacity - m->out->used < needed)
        output_flush(m->out);
}

// Scans the window's bytes from the scan's offset with read(), as the
// read() loop would. Returns false where the file ends sooner or a read or
// write fails, the outcome then in `*result`.
static bool read_window(int fd, mapped_scan *m, unsigned char *buffer, size_t buffer_size,
                        scan_result *result)
{
    *result = {scan_finished, 0, false};
    if (lseek(fd, (off_t)m->offset, SEEK_SET) < 0) {
        *result = {scan_read_failed, errno, m->state.copying};
        return false;
    }
    while (m->offset < m->window_end) {
        const unsigned long long left = m->window_end - m->offset;
        const ssize_t got = read_some(fd, buffer, left < buffer_size ? (size_t)left : buffer_size);
        if (got < 0)
            *result = {scan_read_failed, errno, m->state.copying};
        if (got <= 0)
            return false;
        m->path->scan_block(m->pattern, &m->state, buffer, buffer + got, m->out);
        m->offset += (unsigned long long)got;
        if (m->line_buffered)
            output_flush_lines(m->out);
        if (m->out->failed) {
            *result = {scan_write_failed, m->out->error, m->state.copying};
            return false;
        }
    }
    return true;
}

// Scans the mapped window from the scan's offset in place, checking the
// file's size before each write of output. Returns false after a change
// under the mapping, the scan put back at its last checkpoint, or a failed
// write (`out->failed`); with `small_pages` set, nothing is scanned.
static bool scan_in_place(int fd, mapped_scan *m)
{
    while (m->offset < m->window_end) {
        m->checked_offset = m->offset;
        m->checked_state = m->state;
        m->checked_used = m->out->used;
        if (!scan_window_guarded(m) || !still_holds(fd, m)) {
            m->offset = m->checked_offset;
            m->state = m->checked_state;
            m->out->used = m->checked_used;
            return false;
        }
        if (m->small_pages)
            return true;
        make_room(m);
        if (m->out->failed)
            return false;
    }
    return true;
}

// scan_mapped from `offset`, with the scan's `state` there.
static scan_result scan_mapped_from(int fd, unsigned long long offset, scan_state state,
                                    unsigned long long size, const attribute_pattern *pattern,
                                    const scan_path *path, unsigned char *buffer,
                                    size_t buffer_size, output_buffer *out, bool line_buffered,
                                    const mapping_shape *shape)
{
    mapped_scan m;
    memset(&m, 0, sizeof m);
    m.offset = offset;
    m.state = state;
    m.first = true;
    m.pattern = pattern;
    m.path = path;
    m.out = out;
    m.line_buffered = line_buffered;
    m.large_pages_only = shape->large_pages_only;
    // Half the buffer, at most, for a block's output: the rest keeps a
    // line whole. A buffer too small for any block, or a prefix too long
    // for it, leaves the file to read().
    const size_t fits = block_for(&m, out->capacity / 2);
    m.block = fits < shape->block ? fits : shape->block;
    bool go_on = m.block > 0 && file_status(fd, &m.seen_size, &m.seen_change) &&
                 guard_against_faults();
    while (go_on && m.offset < size) {
        m.window_offset = m.offset / shape->window * shape->window;
        const unsigned long long left = size - m.window_offset;
        const size_t length = left < shape->window ? (size_t)left : shape->window;
        m.window_end = m.window_offset + length;
        void *const mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd,
                                  (off_t)m.window_offset);
        if (mapped == MAP_FAILED)
            break;
        m.window = static_cast<const unsigned char *>(mapped);
        m.window_fresh = true;
        guard.begin = m.window;
        guard.end = m.window + length;
        go_on = scan_in_place(fd, &m);
        munmap(mapped, length);
        if (!m.small_pages)
            m.small_in_a_row = 0;
        if (out->failed)
            return {scan_write_failed, out->error, m.state.copying};
        // The first window in small pages, the file's pages further on in
        // large ones: a file read in from disk, mapped from its start.
        if (go_on && m.small_pages && m.window_offset == 0 && !m.looked_further &&
            size >= readahead_reach + (2 << 20)) {
            m.looked_further = true;
            const unsigned long long further = size - readahead_reach;
            if (large_pages_at(fd, readahead_reach,
                               further < shape->window ? (size_t)further : shape->window)) {
                m.in_place_until = readahead_reach;
                m.small_pages = false;
                continue;
            }
        }
        if (go_on && m.small_pages) {
            // A file in small pages is mostly so throughout: past the first
            // few such windows in a row (a file read in from disk starts in
            // small folios, readahead growing them), each takes the next look
            // twice as far on, up to 64 windows.
            const unsigned in_a_row = m.small_in_a_row < 10 ? ++m.small_in_a_row : 10;
            const unsigned doubled = in_a_row <= 4 ? 0 : in_a_row - 4;
            const unsigned long long reach = (unsigned long long)shape->window << doubled;
            m.window_end = size - m.window_offset < reach ? size : m.window_offset + reach;
            scan_result result;
            go_on = read_window(fd, &m, buffer, buffer_size, &result);
            if (!go_on && result.outcome != scan_finished)
                return result;
        }
    }
    // The rest by read(): after a change, what the file grew by, or all of
    // a file that cannot be mapped.
    if (lseek(fd, (off_t)m.offset, SEEK_SET) < 0)
        return {scan_read_failed, errno, m.state.copying};
    return scan_values_from(fd, m.state, pattern, path, buffer, buffer_size, out,
                            line_buffered);
}

scan_result scan_mapped(int fd, unsigned long long size, const attribute_pattern *pattern,
                        const scan_path *path, unsigned char *buffer, size_t buffer_size,
                        output_buffer *out, bool line_buffered, const mapping_shape *shape)
{
    return scan_mapped_from(fd, 0, {false, 0}, size, pattern, path, buffer, buffer_size, out,
                            line_buffered, shape);
}

// Whether mapping the files of the file system holding `fd` pays. Not on
// tmpfs, whose pages are mapped 4 KiB at a time: on Zen 3 touching every byte
// in place cost cat's CPU time times 1.11 there, against 1.08 after read().
static bool mapping_pays_on(int fd)
{
#ifdef __linux__
    enum : unsigned long {
        tmpfs_magic = 0x01021994,
        proc_magic = 0x9fa0,
        sysfs_magic = 0x62656572,
    };
    struct statfs system;
    if (fstatfs(fd, &system) != 0)
        return false;
    const unsigned long type = (unsigned long)system.f_type;
    // The files of proc and sysfs are not what their size says.
    return type != tmpfs_magic && type != proc_magic && type != sysfs_magic;
#else
    (void)fd;
    return true;
#endif
}

scan_result scan_opened_file(int fd, const attribute_pattern *pattern, const scan_path *path,
                             unsigned char *buffer, size_t buffer_size, output_buffer *out,
                             bool line_buffered)
{
    // A file that fits in the buffer comes whole in the first read: only a
    // bigger one is worth a look at what it is, a call more a file (sift-batch
    // over Rust's documentation, 48,625 files: 12 % more CPU time).
    const ssize_t got = read_some(fd, buffer, buffer_size);
    if (got < 0)
        return {scan_read_failed, errno, false};
    scan_state state = {false, 0};
    path->scan_block(pattern, &state, buffer, buffer + got, out);
    if (line_buffered)
        output_flush_lines(out);
    if (out->failed)
        return {scan_write_failed, out->error, state.copying};
    struct stat status;
    if ((size_t)got == buffer_size && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        (unsigned long long)status.st_size >= smallest_mapped_file && mapping_pays_on(fd))
        return scan_mapped_from(fd, (unsigned long long)got, state,
                                (unsigned long long)status.st_size, pattern, path, buffer,
                                buffer_size, out, line_buffered, &program_mapping);
    if (got == 0)
        return {scan_finished, 0, false};
    return scan_values_from(fd, state, pattern, path, buffer, buffer_size, out, line_buffered);
}
