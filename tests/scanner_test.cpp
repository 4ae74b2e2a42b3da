// The scanner called directly: a table of the matching rules, then every
// scanner path against the byte-at-a-time model on inputs cut into blocks
// in many ways.
#include "quoted_value_scanner.h"
#include "scan_input.h"
#include "reference_model.h"
#include "scan_harness.h"
#include "wide_shape_path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <csignal>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <random>
#include <unistd.h>
#include <vector>

// Test names and messages show a path by its name.
void PrintTo(const scan_path *path, std::ostream *os) { *os << path->name; }

namespace {

const char *const href = "href=\"";
const char *const src = "src=\"";

struct rule_case {
    const char *pattern;
    std::string input;
    std::string expected;
};

// A string literal with its NUL bytes kept.
template <size_t size> std::string bytes(const char (&text)[size])
{
    return std::string(text, size - 1);
}

const rule_case rule_cases[] = {
    // Plain matches, in input order, duplicates kept.
    {href, "<a href=\"one\">1</a><a href=\"two\">2</a><img src=\"p.png\"/>",
     "one\ntwo\n"},
    {src, "<a href=\"one\">1</a><a href=\"two\">2</a><img src=\"p.png\"/>",
     "p.png\n"},
    {href, "href=\"a\" href=\"a\"", "a\na\n"},
    // Restart rule: the breaking byte is lost to matching.
    {href, "hhref=\"x\"", ""},
    {href, "hrhref=\"c\"", ""},
    {href, "hhhref=\"x\"", "x\n"},
    {href, "hrhhref=\"c\"", "c\n"},
    {src, "ssrc=\"x\"", ""},
    {src, "srsrc=\"d\"", ""},
    {src, "<img srcset=\"a 1x\" src=\"b\">", "b\n"},
    // No word boundary, no variants.
    {href, "data-href=\"z\"", "z\n"},
    {src, "data-src=\"z\"", "z\n"},
    {href, "HREF=\"u\" href =\"v\" href='w' href=x", ""},
    // Inside a value the pattern is not looked for.
    {href, "href=\"x href=\"y\"", "x href=\n"},
    {href, "href=\"a\"href=\"b\"", "a\nb\n"},
    // Every byte but the quote is copied verbatim.
    {href, bytes("href=\"\0\xff\r\n<>'\\\""), bytes("\0\xff\r\n<>'\\\n")},
    {href, "href=\"a\\\"b\"", "a\\\n"},
    {href, "href=\"line\nbreak\"", "line\nbreak\n"},
    {href, "href=\"\"", "\n"},
    // End of input in every state.
    {href, "", ""},
    {href, "<a hre", ""},
    {href, "href=\"", ""},
    {href, "href=\"abc", "abc"},
    {src, "x src=\"abc", "abc"},
};

// Every path in the table; one this processor cannot run says so in its
// name, which ctest shows on the test's one line, and skips.
class scanner_rules : public ::testing::TestWithParam<const scan_path *> {
protected:
    void SetUp() override
    {
        if (!GetParam()->available())
            GTEST_SKIP() << "this processor cannot run the " << GetParam()->name << " path";
    }
};

TEST_P(scanner_rules, follow_the_state_table)
{
    for (const rule_case &c : rule_cases) {
        EXPECT_EQ(scan_whole(GetParam(), c.pattern, c.input), c.expected)
            << "pattern " << c.pattern << ", input " << c.input;
        EXPECT_EQ(reference_scan(c.pattern, c.input), c.expected)
            << "model, pattern " << c.pattern << ", input " << c.input;
        EXPECT_EQ(scan_mapped_file(GetParam(), c.pattern, c.input, 1, 64, 256), c.expected)
            << "mapped, pattern " << c.pattern << ", input " << c.input;
    }
}

// With a prefix, each value starts with it: an empty value too, and one
// left open at the end.
TEST_P(scanner_rules, write_the_prefix_where_each_value_starts)
{
    const struct {
        const char *pattern;
        std::string input, expected;
    } cases[] = {
        {href, "<a href=\"one\">href=\"\" hhref=\"no\"", "f:one\nf:\n"},
        {href, "href=\"a\nb\"href=\"open", "f:a\nb\nf:open"},
        {href, "href=\"", "f:"},
        {src, "<img src=\"i.png\"> src=\"x href=\"", "f:i.png\nf:x href=\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(scan_whole(GetParam(), c.pattern, c.input, "f:"), c.expected) << c.input;
        EXPECT_EQ(reference_scan(c.pattern, c.input, "f:"), c.expected) << c.input;
        EXPECT_EQ(scan_mapped_file(GetParam(), c.pattern, c.input, 1, 64, 256, "f:"),
                  c.expected)
            << c.input;
    }
}

// A prefix of every length up to past two moves of 16 bytes, each value's
// copy written over the bytes past the one before.
TEST_P(scanner_rules, write_a_prefix_of_any_length)
{
    std::string input;
    for (int i = 0; i < 200; ++i)
        input += "<a href=\"" + std::string((size_t)(i * 7) % 40, 'v') + "\">";
    for (size_t length = 1; length <= 40; ++length) {
        std::string prefix;
        for (size_t i = 0; i < length; ++i)
            prefix += (char)('a' + i % 26);
        const std::string expected = reference_scan(href, input, prefix);
        EXPECT_EQ(scan_whole(GetParam(), href, input, prefix), expected) << length;
        EXPECT_EQ(scan_mapped_file(GetParam(), href, input, 1, 256, 4096, prefix), expected)
            << length;
    }
}

// Inputs drawn from the pattern, its prefixes (broken partial matches) and
// its first byte doubled, quotes, and the bytes that must pass through
// untouched.
std::string random_input(std::mt19937 &random, const std::string &pattern,
                         size_t length)
{
    std::vector<std::string> pieces = {
        "h", "hr", "hre", "href", "href=", "href=\"", "s", "sr", "src",
        "src=", "src=\"", "\"", "=", "\n", std::string(1, '\0'), "\xff",
        "<a ", "x", "hhref=\"", "ssrc=\"", " ", "srcset=\"",
        pattern.substr(0, 1) + pattern,
    };
    for (size_t k = 1; k < pattern.size(); k += 1 + pattern.size() / 8)
        pieces.push_back(pattern.substr(0, k));
    std::string out;
    while (out.size() < length) {
        size_t pick = random() % (pieces.size() + 8);
        out += pick < pieces.size() ? pieces[pick] : pattern;
    }
    out.resize(length);
    return out;
}

// The two tools' patterns, and longer ones up to the 64-byte limit, which
// are confirmed by a comparison of their own.
const std::string every_pattern[] = {
    href,
    src,
    "data-src=\"",
    std::string(40, 'a') + std::string(22, 'b') + "=\"",
};

TEST_P(scanner_rules, match_the_model_on_random_inputs_cut_anywhere)
{
    std::mt19937 random(12345);
    for (const std::string &pattern : every_pattern) {
        const int rounds = pattern.size() > 8 ? 100 : 400;
        for (int round = 0; round < rounds; ++round) {
            std::string input = random_input(random, pattern, random() % 600);
            std::string expected = reference_scan(pattern, input);
            // Whole, a byte at a time, and in random pieces; with an output
            // buffer so small that values overflow it, and whole with one
            // that fills after a few 64-byte stores.
            ASSERT_EQ(scan_whole(GetParam(), pattern.c_str(), input), expected);
            ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input, {}, 64 + round % 97),
                      expected);
            ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input,
                                  std::vector<size_t>(input.size(), 1), 3),
                      expected);
            std::vector<size_t> cuts;
            for (size_t left = input.size(); left > 0;) {
                size_t piece = std::min<size_t>(left, 1 + random() % 80);
                cuts.push_back(piece);
                left -= piece;
            }
            ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input, cuts, 1 + round % 17),
                      expected)
                << "pattern " << pattern << ", input " << input;
        }
    }
}

TEST_P(scanner_rules, find_a_match_cut_at_every_offset)
{
    for (const std::string &pattern : every_pattern) {
        // A live partial match before the candidate and a long value make
        // the cut fall in every state.
        std::string input = std::string(70, 'x') + pattern.substr(0, 1) +
                            pattern.substr(0, 1) + pattern + std::string(100, 'v') +
                            "\"tail " + pattern + "w\"";
        std::string expected = reference_scan(pattern, input);
        for (size_t cut = 0; cut <= input.size(); ++cut)
            ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input,
                                  {cut, input.size() - cut}, 64),
                      expected)
                << "pattern " << pattern << ", cut at " << cut;
    }
}

// Values of every length around the vector widths, at every alignment, among
// near misses, with output buffers that fill at awkward points.
TEST_P(scanner_rules, match_the_model_for_values_of_every_length)
{
    std::mt19937 random(99);
    for (const std::string &pattern : every_pattern) {
        std::string input;
        for (size_t length = 0; length < 300; ++length) {
            input += std::string(random() % 7, ' ') +
                     (random() % 5 == 0 ? pattern.substr(0, 1) : "") + pattern +
                     std::string(length, (char)('a' + length % 26)) + "\"";
            if (random() % 4 == 0)
                input += std::string(random() % 200, 'x') + pattern.substr(0, 2) +
                         pattern + "z\"";
        }
        const std::string expected = reference_scan(pattern, input);
        for (size_t capacity : {70, 100, 193, 4096})
            ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input, {1000, 5000, 3},
                                  capacity),
                      expected)
                << "pattern " << pattern << ", output buffer of " << capacity;
    }
}

// Long stretches where the prefilter's bytes pass with no match after them
// (unquoted values, as in every line of a source listing), among matches,
// near misses and long values, and stretches without them: the scan changes
// how it looks for candidates between such stretches.
TEST_P(scanner_rules, match_the_model_where_most_candidates_are_not_matches)
{
    std::mt19937 random(7);
    for (const std::string &pattern : every_pattern) {
        const std::string unquoted = pattern.substr(0, pattern.size() - 1);
        std::string input;
        while (input.size() < 300000) {
            const bool listing = (input.size() / 20000) % 2 == 0;
            const size_t pick = random() % 10;
            if (listing && pick < 6)
                input += "<a " + unquoted + "#" + std::to_string(random() % 1000) + ">";
            else if (pick < 8)
                input += " " + pattern + std::string(random() % 90, 'v') + "\"";
            else if (pick == 8)
                input += pattern.substr(0, 1) + pattern + "x\" " + pattern + "a " + pattern +
                         "\"";
            else
                input += std::string(random() % 300, 'x') + "\"";
        }
        const std::string expected = reference_scan(pattern, input);
        ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input, {131072, 131072}, 4096),
                  expected)
            << "pattern " << pattern;
        std::vector<size_t> cuts;
        for (size_t left = input.size(); left > 0;) {
            size_t piece = std::min<size_t>(left, 1 + random() % 40000);
            cuts.push_back(piece);
            left -= piece;
        }
        ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input, cuts, 193), expected)
            << "pattern " << pattern;
    }
}

// Mapped a page or a few at a time and scanned in blocks of every size,
// with and without a prefix (short, longer than a row, longer than the
// output buffer), output buffers that fill often, and whatever is read
// after the mapped part: the bytes the model gives.
TEST_P(scanner_rules, match_the_model_mapped_and_with_a_prefix)
{
    std::mt19937 random(2024);
    const std::string prefixes[] = {"", "a.html:", std::string(100, 'p') + ":",
                                    std::string(5000, 'q') + '\0'};
    for (const std::string &pattern : every_pattern) {
        for (int round = 0; round < 60; ++round) {
            // Up to a few pages, so that windows and blocks end anywhere.
            const std::string input = random_input(random, pattern, random() % 20000);
            for (const std::string &prefix : prefixes) {
                const std::string expected = reference_scan(pattern, input, prefix);
                const size_t block = 1 + random() % 3000;
                const size_t capacity = 64 + random() % 9000;
                ASSERT_EQ(scan_mapped_file(GetParam(), pattern.c_str(), input, 1 + random() % 3,
                                           block, capacity, prefix, 1 + random() % 5000),
                          expected)
                    << "pattern " << pattern << ", prefix of " << prefix.size()
                    << ", block " << block << ", output buffer of " << capacity;
                ASSERT_EQ(scan_pieces(GetParam(), pattern.c_str(), input,
                                      {random() % 5000, random() % 300, 1}, capacity, prefix),
                          expected)
                    << "pattern " << pattern << ", prefix of " << prefix.size();
            }
        }
    }
}

TEST_P(scanner_rules, copy_values_longer_than_any_buffer)
{
    std::string value(300000, 'v');
    value[1234] = '\0';
    value[200000] = '\n';
    std::string input = "<a href=\"" + value + "\">" + "href=\"" + value;
    std::string expected = value + "\n" + value;
    EXPECT_EQ(scan_pieces(GetParam(), href, input, {100000, 100000, 200000, 9},
                          4096),
              expected);
}

std::vector<const scan_path *> all_paths()
{
    std::vector<const scan_path *> paths;
    for (size_t i = 0; i < scan_path_count; ++i)
        paths.push_back(&scan_paths[i]);
    paths.push_back(&wide_shape_path);
    return paths;
}

std::vector<const scan_path *> available_paths()
{
    std::vector<const scan_path *> paths;
    for (const scan_path *path : all_paths())
        if (path->available())
            paths.push_back(path);
    return paths;
}

INSTANTIATE_TEST_SUITE_P(paths, scanner_rules, ::testing::ValuesIn(all_paths()),
                         [](const ::testing::TestParamInfo<const scan_path *> &info) {
                             return std::string(info.param->name) +
                                    (info.param->available() ? "" : "_not_on_this_processor");
                         });

TEST(scanner_paths, the_last_runs_anywhere_and_the_best_is_available)
{
    EXPECT_TRUE(scan_paths[scan_path_count - 1].available());
    EXPECT_TRUE(scan_path_best()->available());
}

TEST(attribute_pattern, accepts_one_to_sixty_four_bytes)
{
    attribute_pattern pattern;
    EXPECT_FALSE(attribute_pattern_init(&pattern, ""));
    EXPECT_FALSE(attribute_pattern_init(&pattern, std::string(65, 'a').c_str()));
    EXPECT_TRUE(attribute_pattern_init(&pattern, std::string(64, 'a').c_str()));
    // Patterns other than the two tools' still follow the model.
    for (const char *other : {"\"", "a", "aab", "x=\"", "abab\""}) {
        std::string input = "aaab aab x=\"1\" abababab\"2\" \"3\" aaab\"";
        for (const scan_path *path : available_paths())
            EXPECT_EQ(scan_whole(path, other, input), reference_scan(other, input))
                << other << " on " << path->name;
    }
}

TEST(output_buffer, flush_lines_keeps_the_partial_last_line)
{
    captured_output sink(8);
    output_append(&sink.out, (const unsigned char *)"ab\ncd", 5);
    EXPECT_TRUE(output_flush_lines(&sink.out));
    EXPECT_EQ(sink.written, "ab\n");
    EXPECT_EQ(sink.out.used, 2u);
    EXPECT_TRUE(output_flush(&sink.out));
    EXPECT_EQ(sink.written, "ab\ncd");
}

// A full buffer goes out up to its last line feed; a buffer with none, or
// a run with none as long as the buffer, goes out whole.
TEST(output_buffer, a_full_buffer_drains_whole_lines)
{
    struct {
        std::vector<std::string> appends;
        std::string written, kept;
    } cases[] = {
        {{"ab\ncdef", "gh"}, "ab\n", "cdefgh"},
        {{"ab\nc", "de\nfghij"}, "ab\ncde\n", "fghij"},
        {{"abcdefgh\nij"}, "abcdefgh\n", "ij"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "\n", "i"}, "abcdefgh", "\ni"},
        {{"x\n", "abcdefghijkl"}, "x\nabcdefgh", "ijkl"},
        {{"x\nabcdef", "ghijklmnop\nq"}, "x\nabcdefghijklmnop\n", "q"},
    };
    for (const auto &c : cases) {
        captured_output sink(8);
        for (const std::string &append : c.appends)
            output_append(&sink.out, (const unsigned char *)append.data(), append.size());
        EXPECT_EQ(sink.written, c.written) << c.appends[0];
        EXPECT_EQ(std::string((const char *)sink.out.data, sink.out.used), c.kept)
            << c.appends[0];
        EXPECT_FALSE(sink.split_a_line) << c.appends[0];
    }
}

TEST(output_buffer, a_failed_drain_stops_all_output)
{
    captured_output sink(4);
    sink.fail_with = ENOSPC;
    output_append(&sink.out, (const unsigned char *)"abcdef", 6);
    EXPECT_TRUE(sink.out.failed);
    EXPECT_EQ(sink.out.error, ENOSPC);
    EXPECT_FALSE(output_flush(&sink.out));
    sink.fail_with = 0;
    output_byte(&sink.out, 'x');
    EXPECT_FALSE(output_flush(&sink.out));
    EXPECT_EQ(sink.written, "");
}

// A pseudo-terminal's master reports EIO once its slave is gone: a read
// that fails after data has arrived.
TEST(scan_values, a_failing_read_keeps_the_values_before_it)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    const char data[] = "<a href=\"kept\"> href=\"part";
    ASSERT_EQ(write(slave, data, sizeof data - 1), (ssize_t)(sizeof data - 1));
    close(slave);

    attribute_pattern pattern;
    attribute_pattern_init(&pattern, href);
    captured_output sink(64);
    unsigned char buffer[16];
    scan_result result = scan_values(master, &pattern, scan_path_best(), buffer,
                                     sizeof buffer, &sink.out, false);
    close(master);
    EXPECT_EQ(result.outcome, scan_read_failed);
    EXPECT_EQ(result.error, EIO);
    output_flush(&sink.out);
    EXPECT_EQ(sink.written, "kept\npart");
}

TEST(scan_values, line_buffered_output_leaves_only_a_partial_line)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char data[] = "href=\"a\" href=\"b";
    ASSERT_EQ(write(fds[1], data, sizeof data - 1), (ssize_t)(sizeof data - 1));
    close(fds[1]);
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, href);
    captured_output sink(64);
    unsigned char buffer[64];
    scan_result result = scan_values(fds[0], &pattern, scan_path_best(), buffer,
                                     sizeof buffer, &sink.out, true);
    close(fds[0]);
    EXPECT_EQ(result.outcome, scan_finished);
    EXPECT_EQ(sink.written, "a\n");
    EXPECT_EQ(sink.out.used, 1u);
}


// --- The fault guard of a scan in place ------------------------------------------------------

// What happens on the first block a mapped scan takes under its guard.
enum guard_event {
    fault_outside_the_window,  // a page of another file, cut, is touched
    sent_naming_the_window,    // a SIGBUS sigqueued to itself names the window
    raised,                    // raise(SIGBUS)
    cut_under_the_mapping,     // the file is cut, pages after the cut follow
    cut_and_regrown,           // cut in the block's page, scanned, regrown as it was
};

struct guard_trial {
    guard_event event;
    int fd;
    std::string content;
    size_t cut;
    bool done;
};
guard_trial trial;

void scan_block_with_event(const attribute_pattern *pattern, scan_state *state,
                           const unsigned char *begin, const unsigned char *end,
                           output_buffer *out)
{
    const scan_path *inner = scan_path_best();
    if (!trial.done && scanning_in_place()) {
        trial.done = true;
        if (trial.event == fault_outside_the_window) {
            const int other = memfd_create("elsewhere", 0);
            if (other < 0 || ftruncate(other, 4096) != 0)
                abort();
            void *const page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, other, 0);
            if (page == MAP_FAILED || ftruncate(other, 0) != 0)
                abort();
            (void)*static_cast<volatile unsigned char *>(page);
        } else if (trial.event == sent_naming_the_window) {
            siginfo_t info;
            memset(&info, 0, sizeof info);
            info.si_signo = SIGBUS;
            info.si_code = SI_QUEUE;
            info.si_addr = const_cast<unsigned char *>(begin);
            syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &info);
        } else if (trial.event == raised) {
            raise(SIGBUS);
        } else if (trial.event == cut_under_the_mapping) {
            if (ftruncate(trial.fd, (off_t)trial.cut) != 0)
                abort();
        } else {
            // The block reads zeros past the cut, in its own page, and no
            // fault; the size is back before the next check.
            if (ftruncate(trial.fd, (off_t)trial.cut) != 0)
                abort();
            inner->scan_block(pattern, state, begin, end, out);
            const size_t rest = trial.content.size() - trial.cut;
            if (pwrite(trial.fd, trial.content.data() + trial.cut, rest, (off_t)trial.cut) !=
                (ssize_t)rest)
                abort();
            return;
        }
    }
    inner->scan_block(pattern, state, begin, end, out);
}

bool always_available() { return true; }
const scan_path path_with_event = {"with an event", always_available, scan_block_with_event};

// Scans `content` (of whole pages), mapped as one window in blocks of 256
// bytes, with `event` on the first block under the guard, the file cut at
// `cut`: the output, or where the scan failed, a note.
std::string scan_with_event(guard_event event, const std::string &content, size_t cut)
{
    const int fd = memfd_create("guarded", 0);
    if (fd < 0 || pwrite(fd, content.data(), content.size(), 0) != (ssize_t)content.size())
        return "(no file)";
    // The clock past the file's status change time, so that a change now
    // shows as a new one.
    struct stat status;
    fstat(fd, &status);
    for (struct timespec now;;) {
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > status.st_ctim.tv_sec ||
            (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec))
            break;
        sched_yield();
    }
    trial = {event, fd, content, cut, false};
    attribute_pattern pattern;
    attribute_pattern_init(&pattern, href);
    captured_output sink(1 << 16);
    const mapping_shape shape = {content.size(), 256, false};
    std::vector<unsigned char> buffer(4096);
    const scan_result result = scan_mapped(fd, content.size(), &pattern, &path_with_event,
                                           buffer.data(), buffer.size(), &sink.out, false,
                                           &shape);
    output_flush(&sink.out);
    close(fd);
    if (!trial.done)
        return "(no block under the guard)";
    if (result.outcome != scan_finished)
        return sink.written + "\n(the scan failed)";
    return sink.written;
}

// Lines `<a href="/v/NNNNNNN">` over `pages` pages.
std::string pages_of_values(size_t pages)
{
    std::string content;
    char line[32];
    for (size_t i = 0; content.size() < pages * 4096; ++i) {
        snprintf(line, sizeof line, "<a href=\"/v/%07zu\">\n", i);
        content += line;
    }
    content.resize(pages * 4096);
    return content;
}

// In a death test's child: the scan with `event`, its output on standard
// error if it comes back, and a normal exit.
void scan_or_say(guard_event event, const std::string &content)
{
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    fprintf(stderr, "%s", scan_with_event(event, content, 0).c_str());
    _exit(0);
}

// Only a fault of the window's own pages is the guard's: any other SIGBUS
// under it, a fault elsewhere or one sent, ends the process by the signal
// as it would without the guard.
TEST(fault_guard, any_other_bus_error_ends_the_process_by_the_signal)
{
    const std::string content = pages_of_values(8);
    for (guard_event event : {fault_outside_the_window, sent_naming_the_window, raised}) {
        EXPECT_EXIT(scan_or_say(event, content), ::testing::KilledBySignal(SIGBUS), "")
            << "event " << event;
    }
}

// A cut under the mapping is taken back to the last check and read from
// there; so is a cut and a regrowth to the same size between two checks,
// seen only by the file's status change time.
TEST(fault_guard, a_cut_under_the_mapping_gives_what_the_file_gives)
{
    const std::string content = pages_of_values(8);
    const size_t cut = 3 * 4096 + 1000;
    EXPECT_EQ(scan_with_event(cut_under_the_mapping, content, cut),
              reference_scan(href, content.substr(0, cut)));
    EXPECT_EQ(scan_with_event(cut_and_regrown, content, 100), reference_scan(href, content));
}

}  // namespace
