// sift-batch as sift-dask's workers run it: names on standard input, the
// values on standard output, the index on a descriptor of its own; each
// file's share checked against a run of the built linksift or assetsift on
// that file alone.
#include "read_until.h"

#include <gtest/gtest.h>

#ifdef SIFT_ARCHIVES
#include <brotli/encode.h>
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Ties the word sift-batch takes as its first argument to the built program that is run by itself
// for comparison. The tests hand `name` to the batch and `path` to run_alone(), so both must
// belong to the same scanner; otherwise a batch's share would be compared with values found for
// another attribute.
struct tool {
    const char *name;  // as sift-batch takes it
    const char *path;  // the built program
    const char *pattern;
};

const tool linksift = {"linksift", LINKSIFT_PATH, "href=\""};
const tool assetsift = {"assetsift", ASSETSIFT_PATH, "src=\""};

// Where a run's index descriptor (3) leads.
enum index_kind {
    index_pipe,       // read by the test
    index_full,       // /dev/full
    // The descriptor is open but cannot be written. The usage test expects the same "Bad file
    // descriptor" line for it as for index_none, so the batch has to find out more than whether
    // the number is open.
    index_read_only,  // /dev/null opened for reading only
    index_none,       // not open
};

// Describes one run for run(). Left at its defaults it starts sift-batch with output, errors and
// index each on a pipe of its own. An empty `stdin_data` closes the input pipe at once, so the
// program reads end of file rather than waiting.
struct invocation {
    const char *program = SIFT_BATCH_PATH;
    std::vector<std::string> args;  // after argument 0
    std::string stdin_data;
    std::string cwd;
    std::string stdout_path;        // empty: a pipe read by the test
    // Wins over `stdout_path`: the child tests it first, so a path given beside it is not opened.
    bool stdout_closed = false;
    index_kind index = index_pipe;
    // Applied in the child after the other descriptors are set up, so it replaces whatever
    // `index`, `stdout_path` or the error pipe put there. The matching string in the outcome then
    // stays empty.
    int reader_gone = -1;           // 1, 2 or 3: a pipe whose reader has closed it
};

// What a finished run left. `wait_status` is the raw value from waitpid(), not an exit code. `out`
// stays empty when standard output went to a file or was closed, and `index` when the index was
// not a pipe; tests that send output to a file read that file themselves.
struct outcome {
    int wait_status = 0;
    std::string out, err, index;

    // False for every code when a signal ended the run, which is why callers print the raw
    // `wait_status` beside a failure.
    bool exited_with(int code) const
    {
        return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
    }
};

// Starts the program with standard error and, unless told otherwise,
// standard output and the index on pipes read by the test, and feeds it
// its input. Gives up after a minute without any progress.
outcome run(const invocation &how)
{
    // A pair left at -1 marks a pipe that was not made. The closes below test for it, and poll()
    // ignores a negative descriptor, so the loop needs no other case for it.
    int in[2], out[2] = {-1, -1}, err[2], index[2] = {-1, -1};
    // pipe() stands last in each && so that the output and index pipes are made only where the run
    // wants them. `in` comes first, and so gets the lowest free numbers; the order of the dup2()
    // calls in the child allows for that.
    if (pipe(in) != 0 || pipe(err) != 0 ||
        (how.stdout_path.empty() && !how.stdout_closed && pipe(out) != 0) ||
        (how.index == index_pipe && pipe(index) != 0))
        abort();
    int gone[2] = {-1, -1};
    if (how.reader_gone >= 0) {
        if (pipe(gone) != 0)
            abort();
        // The read end is closed before the fork, so no process holds a reader and the child's
        // first write on the other end already meets a broken pipe, with no race to win.
        close(gone[0]);
    }
    // execv() takes pointers to non-const char but does not change the strings, hence the casts.
    // The pointers lead into `how`, which must stay unchanged until the fork has copied it.
    std::vector<char *> argv = {const_cast<char *>(how.program)};
    for (const std::string &arg : how.args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        // Standard input is copied before descriptor 3 is filled or closed: in[0] is often number
        // 3 itself, the lowest one free, and would be lost if the index were set up first.
        dup2(in[0], 0);
        dup2(err[1], 2);
        if (how.index == index_pipe)
            dup2(index[1], 3);
        else if (how.index == index_full)
            dup2(open("/dev/full", O_WRONLY), 3);
        else if (how.index == index_read_only)
            dup2(open("/dev/null", O_RDONLY), 3);
        else
            close(3);
        if (how.stdout_closed)
            close(1);
        else if (how.stdout_path.empty())
            dup2(out[1], 1);
        else
            dup2(open(how.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        // Comes after the index and output are in place, because it overrides one of them. Set
        // earlier, it would be overwritten by the ordinary pipe and the program would find a
        // living reader.
        if (how.reader_gone >= 0)
            dup2(gone[1], how.reader_gone);
        // Drops the inherited copies of every pipe end above the index. With its own copy of in[1]
        // open, the program would never read end of file on standard input. The bound supposes
        // that the test process holds no such pipe at 64 or above.
        for (int fd = 4; fd < 64; ++fd)
            close(fd);
        // The fixture ignores SIGPIPE, and an ignored signal stays ignored across execv(). Put
        // back to its default here, the signal acts as it does for a program started from a shell,
        // so a "Broken pipe" message shows that the program itself dealt with it.
        signal(SIGPIPE, SIG_DFL);
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
            _exit(127);
        // Runs after the chdir(), so a `program` path that does not start with a slash is looked
        // up below `cwd`.
        execv(how.program, argv.data());
        // No test expects 127, so a program that could not be started shows up as a status
        // mismatch. _exit() leaves the test's own buffered output alone, which exit() would flush
        // a second time from the child.
        _exit(127);
    }
    // The parent's copies of the child's ends must go. While one write end stays open here, read()
    // does not report end of file when the child exits, and the loop below would end only through
    // its one-minute limit.
    close(in[0]);
    close(err[1]);
    if (out[1] >= 0)
        close(out[1]);
    if (index[1] >= 0)
        close(index[1]);
    if (gone[1] >= 0)
        close(gone[1]);

    outcome result;
    int feed = in[1];
    size_t fed = 0;
    if (how.stdin_data.empty()) {
        close(feed);
        feed = -1;
    } else {
        // A program whose output pipe is full stops reading its input. If this side then blocked
        // in write(), neither would move again; without blocking, the loop can go back to emptying
        // the output pipes first.
        fcntl(feed, F_SETFL, O_NONBLOCK);
    }
    // `readers` and `into` run in step: what arrives on readers[i] is appended to *into[i], and
    // the same i picks the entry of `fds` below. The input is the fourth entry there and is
    // handled apart.
    int readers[3] = {out[0], err[0], index[0]};
    std::string *into[3] = {&result.out, &result.err, &result.index};
    for (;;) {
        // Built afresh on each pass because the descriptors turn to -1 as they are closed. poll()
        // skips a negative one and gives it zero `revents`, so a closed pipe is not touched again.
        struct pollfd fds[4] = {{readers[0], POLLIN, 0}, {readers[1], POLLIN, 0},
                                {readers[2], POLLIN, 0}, {feed, POLLOUT, 0}};
        // The run is over when the three outputs have ended, whether or not the input was taken. A
        // program that exits on a usage error without reading leaves `feed` open, and it is closed
        // after the loop.
        if (readers[0] < 0 && readers[1] < 0 && readers[2] < 0)
            break;
        // The limit counts from the last event, not from the start: a long run that keeps moving
        // bytes is not cut off.
        const int ready = poll(fds, 4, 60000);
        if (ready == 0) {
            ADD_FAILURE() << "no progress for a minute";
            kill(child, SIGKILL);
            break;
        }
        // An interrupted poll() is tried again. `revents` holds nothing to act on in that case.
        if (ready < 0)
            continue;
        // Any event counts, not just POLLOUT: when the program has closed its input, poll()
        // reports an error, the write below fails with EPIPE and `feed` is closed. Testing for
        // POLLOUT alone could spin on that error.
        if (fds[3].revents != 0) {
            const ssize_t put = write(feed, how.stdin_data.data() + fed,
                                      how.stdin_data.size() - fed);
            if (put > 0)
                fed += (size_t)put;
            // EAGAIN only means the pipe is full for now. Any other failure ends the feeding, and
            // so does the last byte; closing there is what gives the program its end of file.
            if ((put < 0 && errno != EAGAIN) || fed == how.stdin_data.size()) {
                close(feed);
                feed = -1;
            }
        }
        // A hang-up counts as an event too, so bytes still in the pipe are read first and the
        // read() that gives 0 then closes it. One chunk of up to 64 KiB is taken from each pipe in
        // a pass, which keeps the three moving together.
        for (int i = 0; i < 3; ++i) {
            if (fds[i].revents == 0)
                continue;
            char chunk[65536];
            const ssize_t got = read(readers[i], chunk, sizeof chunk);
            if (got > 0) {
                into[i]->append(chunk, (size_t)got);
            } else {
                close(readers[i]);
                readers[i] = -1;
            }
        }
    }
    if (feed >= 0)
        close(feed);
    // Comes after the pipes are drained or the child was killed. Waiting sooner could hang, with
    // the child blocked on a full pipe that nobody reads.
    waitpid(child, &result.wait_status, 0);
    return result;
}

// A run of the program itself on one file, as a user starts it.
outcome run_alone(const tool &program, const std::string &name, const std::string &cwd)
{
    invocation how;
    // `program.path` also becomes argument 0, and the checks on error messages rely on it: they
    // expect the line to begin with that same path, followed by the file's name as given.
    how.program = program.path;
    how.args = {name};
    how.cwd = cwd;
    how.index = index_none;
    return run(how);
}

// The values linksift itself finds in DATA on its standard input.
std::string values_on_stdin(const std::string &data)
{
    invocation how;
    how.program = LINKSIFT_PATH;
    how.stdin_data = data;
    how.index = index_none;
    return run(how).out;
}

// Overlaid byte for byte on what the batch writes, so order, widths and byte order must agree: 8 +
// 4 + 4 = 16 bytes, no padding. As the tests expect it, `stage` is 0 for a file done, 1 when it
// does not open, 2 when it does not read, 3 and 4 for a directory of the output's path (4 at a
// link), 5 for the output's own name and 6 for compressed or archive input that broke.
struct record {
    // Bytes of the file's share on standard output. With an output directory it is 0 instead,
    // except at stages 3 and 4, where it gives the position of the path component that failed,
    // counted from 1.
    uint64_t length;
    // An errno value, or 0. With archives it counts the lines told on standard error, so it can be
    // above 0 beside stage 0: five undecodable records in an archive read whole give 5.
    int32_t error;
    int32_t stage;
};

std::vector<record> records_of(const std::string &index)
{
    // EXPECT rather than ASSERT, as an ASSERT may only stand in a function returning void. The
    // division below then drops the odd bytes and the tests go on to compare the number of whole
    // records.
    EXPECT_EQ(index.size() % sizeof(record), 0u) << "a record cut short";
    std::vector<record> records(index.size() / sizeof(record));
    // Copied rather than read through a cast pointer: the bytes of a string need not be aligned
    // for a 64-bit field.
    memcpy(records.data(), index.data(), records.size() * sizeof(record));
    return records;
}

// The names as sift-batch reads them, each ended by a NUL byte.
std::string name_list(const std::vector<std::string> &names)
{
    std::string list;
    // `name + '\0'` appends one real NUL byte, which a std::string counts in its size, so the list
    // must be passed on by size and not as a C string. An empty name becomes a lone NUL, which one
    // test uses on purpose.
    for (const std::string &name : names)
        list += name + '\0';
    return list;
}

// Whether the kernel refuses the programs as programs at all: what a cross
// build meets where binfmt_misc has no emulator for them.
bool refused_as_programs()
{
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        char *argv[] = {const_cast<char *>(LINKSIFT_PATH), nullptr};
        execv(LINKSIFT_PATH, argv);
        // 126 is set apart for ENOEXEC alone. A program that is absent or may not be run gives
        // 127, which does not count as refused, so a build that lacks it fails the tests instead
        // of skipping them.
        _exit(errno == ENOEXEC ? 126 : 127);
    }
    int status;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 126;
}

class batch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Input fed to a run that ends without reading it must fail the
        // write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        // Static, so the trial run happens once in a process and its answer serves the tests after
        // it.
        static const bool refused = refused_as_programs();
        // A skip issued in SetUp() keeps the test's body from running, so the bodies need no check
        // of their own.
        if (refused)
            GTEST_SKIP() << LINKSIFT_PATH << " is not a program for this processor, and no "
                                             "emulator is registered for it with binfmt_misc";
    }
};

// A scratch directory, removed with its files at the end of the test.
struct scratch_dir {
    // The commands below put it between single quotes in a shell, which works because the
    // mkdtemp() name holds no quote itself.
    std::string path;
    scratch_dir()
    {
        // An array and not a pointer to the literal: mkdtemp() writes the name it chose over the
        // X's.
        char name[] = "/tmp/sift-batch-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~scratch_dir()
    {
        // Permissions come back first, since rm cannot empty a directory that its owner may not
        // write or search. Failures here are added to the test's result without ending anything,
        // as a destructor cannot return early for an ASSERT.
        chmod_all(path);
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << path;
    }
    static void chmod_all(const std::string &path)
    {
        std::string command = "chmod -R u+rwx '" + path + "'";
        if (system(command.c_str()) != 0)
            ADD_FAILURE() << "could not make " << path << " removable";
    }
    void write(const std::string &name, const std::string &content) const
    {
        const std::string file = path + "/" + name;
        // Replaces a file of the same name, which the tests with a table of cases use to write one
        // name anew each time. `name` may lead into a subdirectory, but that directory must exist
        // already.
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << file;
        // `::write` reaches the system call past this member of the same name. One call has to
        // take all the bytes: the test of files changed during a scan depends on the content going
        // out in a single write. A failed ASSERT leaves only this method; the caller goes on.
        ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
    }
};

// One file of a labelled batch, with the values it holds.
struct labelled_case {
    std::string name;
    std::string content;             // written unless `kind` says otherwise
    // In the order they stand in the file. An empty string is a value like any other: `href=""`
    // gives one.
    std::vector<std::string> values;
    // Changes what the program alone prints and nothing in the labelled output, where an open last
    // value gets its line feed too.
    bool last_open;                  // the last value has no closing quote
    // What the index must hold for the file. `error` also picks the status and message expected of
    // the program alone: 0 means status 0 and silence, anything else status 2 and the strerror()
    // text.
    int error, stage;
};

// How the helper makes each case's file: written with its content, left to
// the test (missing, or made beforehand), or a directory.
enum file_kind { regular_file, not_written, directory };

// What -H gives for one file: each value labelled, each with its line feed.
std::string labelled(const std::string &label, char separator,
                     const std::vector<std::string> &values)
{
    std::string text;
    // With label `a:b.html`, separator `:` and the one value `x.html` this gives `a:b.html:x.html`
    // and a line feed, 16 bytes. Neither label nor value is escaped, so a name with a colon or a
    // line feed goes out as it is.
    for (const std::string &value : values)
        text += label + separator + value + '\n';
    return text;
}

// What the program itself prints for the values: each closed one followed
// by a line feed.
std::string plain(const std::vector<std::string> &values, bool last_open)
{
    std::string text;
    // An open last value that is empty leaves no trace here: {"a", ""} with `last_open` gives just
    // "a" and a line feed, although the labelled form has a second line holding only the label and
    // separator.
    for (size_t i = 0; i < values.size(); ++i)
        text += values[i] + (last_open && i + 1 == values.size() ? "" : "\n");
    return text;
}

// A value with line feeds in it, long enough to cross the batch's and the
// scan's buffers; with `nuls`, a NUL byte about every 100 KiB.
std::string long_value(size_t length, unsigned seed, bool nuls)
{
    // The sequence for a given seed is fixed by the C++ standard, so the same arguments give the
    // same value on every run.
    std::mt19937 random(seed);
    std::string value;
    while (value.size() < length) {
        // Pick 0 gives a line feed, one byte in 40. A NUL needs pick 1 and then one chance in
        // 2500, so one byte in 100,000. The rest are letters: pick 39 gives 39 % 26 = 13, an `n`.
        // No quote can come out, so the value ends only where its caller closes it.
        const unsigned pick = random() % 40;
        value += pick == 0                                    ? '\n'
                 : pick == 1 && nuls && random() % 2500 == 0 ? '\0'
                                                              : (char)('a' + pick % 26);
    }
    return value;
}

// Runs a batch over `cases` with -H (and -Z) and checks every file's share
// of the output and its record against the cases and the program's own
// run on the file.
void expect_labelled_batch(const scratch_dir &dir, const tool &program,
                           const std::vector<labelled_case> &cases,
                           const std::vector<file_kind> &kinds)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i) {
        // `kinds` runs in step with `cases` and must be as long. A case marked not_written still
        // has its name in the batch; it is either absent on purpose or was made by the test
        // beforehand.
        if (kinds[i] == regular_file) {
            dir.write(cases[i].name, cases[i].content);
        } else if (kinds[i] == directory) {
            ASSERT_EQ(mkdir((dir.path + "/" + cases[i].name).c_str(), 0755), 0);
        }
        names.push_back(cases[i].name);
    }
    // The program alone is checked against the table first. Once that holds, a difference further
    // down lies in the batch and not in the values written in the table.
    for (const auto &c : cases) {
        const outcome alone = run_alone(program, c.name, dir.path);
        EXPECT_EQ(alone.out, plain(c.values, c.last_open)) << c.name << ": the case's values";
        if (c.error == 0) {
            EXPECT_TRUE(alone.exited_with(0)) << c.name;
            EXPECT_EQ(alone.err, "") << c.name;
        } else {
            EXPECT_TRUE(alone.exited_with(2)) << c.name;
            EXPECT_EQ(alone.err, std::string(program.path) + ": " + c.name + ": " +
                                     strerror(c.error) + "\n");
        }
    }
    // The second literal is a string whose first character is already NUL, so separator[0] gives
    // the byte that -Z puts after the label. Both forms run over the same files.
    for (const char *separator : {":", "\0"}) {
        const bool nul = separator[0] == '\0';
        invocation how;
        how.cwd = dir.path;
        how.args = {program.name, "--index-fd", "3", "-H"};
        if (nul)
            how.args.push_back("-Z");
        how.stdin_data = name_list(names);
        const outcome r = run(how);
        // Files that cannot be opened or read do not fail the batch: status 0 and silence are
        // expected even with such cases in the table, and their failures show only in the index.
        EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
        EXPECT_EQ(r.err, "");
        const std::vector<record> records = records_of(r.index);
        ASSERT_EQ(records.size(), cases.size());
        std::string expected;
        // Walks through the whole output by the sizes expected, so each share is compared at the
        // place where the ones before it end. A failed file adds nothing and leaves it where it
        // was.
        size_t at = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string mine = labelled(cases[i].name, separator[0], cases[i].values);
            expected += mine;
            EXPECT_EQ(records[i].length, mine.size()) << cases[i].name;
            EXPECT_EQ(records[i].error, cases[i].error) << cases[i].name;
            EXPECT_EQ(records[i].stage, cases[i].stage) << cases[i].name;
            // A truth test instead of EXPECT_EQ, because some shares run to hundreds of kilobytes
            // and a mismatch would print them.
            EXPECT_TRUE(r.out.compare(at, mine.size(), mine) == 0)
                << cases[i].name << (nul ? " (-Z)" : "") << ": labelled values differ";
            at += mine.size();
        }
        // The shares matched one by one from the start; equal totals then leave no room for bytes
        // after the last.
        EXPECT_EQ(r.out.size(), expected.size());
    }
}

// Names with the separator, spaces and a line feed in them; values open at
// the end, spanning lines, empty; files empty, missing, a directory; and
// files that hold NUL bytes among their values, long and short.
TEST_F(batch, labelled_values_are_the_programs_values_each_with_its_name)
{
    const std::string big_value = long_value(300 * 1024, 1, false);
    const std::string nul_value = long_value(600 * 1024, 2, true);
    std::string big_page;
    std::vector<std::string> big_values;
    for (int i = 0; i < 3000; ++i) {
        // Six values are prefixes of the long one: i = 7 asks for 7,000 bytes, and i = 507, 1007
        // up to 2507 ask for more than its 307,200 and so get all of it. The others are short,
        // every ninth with a line feed inside.
        const std::string value = i % 500 == 7 ? big_value.substr(0, 1000u * (size_t)i)
                                               : "/v/" + std::to_string(i) + (i % 9 == 0 ? "\nx" : "");
        // The `hhref="x"` ahead of each link must give no value, so `x` is missing from the
        // expected list. The run of 0 to 49 line feeds shifts the following links, so that matches
        // fall at varying offsets in the scanner's blocks.
        big_page += "<p>hhref=\"x\" <a href=\"" + value + "\">" + std::string(i % 50, '\n');
        big_values.push_back(value);
    }
    // A byte that breaks a partial match is not the start of another.
    const std::string nul_page =
        std::string("\0<a href=\"a\0b\nc\">\0", 18) + "hhref=\"no\" hrhref=\"no\" href=\"d\"";
    const std::vector<labelled_case> cases = {
        {"a:b.html", "<a href=\"x.html\">y</a> <img src=\"i.png\">", {"x.html"}, false, 0, 0},
        {"with space.html", "<a href=\"\">href=\"q r\"", {"", "q r"}, false, 0, 0},
        {"line\nfeed.html", "href=\"one\ntwo\n\nthree\"\nhref=\"\n\"", {"one\ntwo\n\nthree", "\n"},
         false, 0, 0},
        {"open.html", "href=\"a\"href=\"still open\nat the end", {"a", "still open\nat the end"},
         true, 0, 0},
        {"opened.html", "href=\"a\" href=\"", {"a", ""}, true, 0, 0},
        {"empty.html", "", {}, false, 0, 0},
        {"missing.html", "", {}, false, ENOENT, 1},
        {"dir", "", {}, false, EISDIR, 2},
        {"nul.html", nul_page, {std::string("a\0b\nc", 5), "d"}, false, 0, 0},
        {"big.html", big_page, big_values, false, 0, 0},
        {"big-open.html", big_page + "href=\"" + nul_value, [&] {
             std::vector<std::string> v = big_values;
             v.push_back(nul_value);
             return v;
         }(), true, 0, 0},
        {"after.html", "href=\"last\"", {"last"}, false, 0, 0},
    };
    // Positions 6 and 7 are missing.html and dir in the table above. A row put in before them must
    // move these numbers too.
    std::vector<file_kind> kinds(cases.size(), regular_file);
    kinds[6] = not_written;
    kinds[7] = directory;
    // The directory is a temporary that lives until the end of this statement, so its files exist
    // for the whole check and are gone before the second table makes a `dir` of its own.
    expect_labelled_batch(scratch_dir(), linksift, cases, kinds);

    const std::vector<labelled_case> asset_cases = {
        {"p:1.html", "<img src=\"i.png\"><a href=\"no\">", {"i.png"}, false, 0, 0},
        {"q 2.html", "src=\"a\nb\" src=\"open", {"a\nb", "open"}, true, 0, 0},
        {"dir", "", {}, false, EISDIR, 2},
    };
    expect_labelled_batch(scratch_dir(), assetsift, asset_cases,
                          {regular_file, regular_file, directory});
}

// Skipped as root, as its name says on ctest's one line.
TEST_F(batch, an_unreadable_file_is_an_open_failure_unless_root)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    scratch_dir dir;
    // Written first and closed to its owner afterwards. The table then marks it not_written, so
    // that the helper does not try to write over a file it may no longer open.
    dir.write("secret.html", "href=\"x\"");
    chmod((dir.path + "/secret.html").c_str(), 0);
    expect_labelled_batch(dir, linksift,
                          {{"secret.html", "", {}, false, EACCES, 1},
                           {"after.html", "href=\"y\"", {"y"}, false, 0, 0}},
                          {not_written, regular_file});
}

// A page of `count` values, each unique, padded to various lengths.
std::string generated_page(std::mt19937 &random, size_t count, bool line_feeds_in_values = true)
{
    std::string page;
    for (size_t i = 0; i < count; ++i) {
        // Each line holds one href value and one src value, so the same page serves either
        // scanner. The random number and up to 199 letters of padding vary the length, and the
        // href value begins with a slash, which tells it from an `open` value that a test adds at
        // the end.
        page += "<li><a class=\"x\" href=\"/" + std::to_string(random()) + "/" +
                std::string(random() % 200, 'p') + "\">t</a> <img src=\"/i/" +
                std::to_string(i) + ".png\">\n";
        // The value here is `h`, a line feed and `ref=`: it looks like the pattern broken by a
        // line feed and must come out as one value. The padding after its closing quote belongs to
        // no value. Callers that split output at line feeds pass false to keep such values out.
        if (line_feeds_in_values && random() % 7 == 0)
            page += "href=\"h\nref=\"" + std::string(random() % 3000, 'z') + "\n";
    }
    return page;
}

// Without -H the output is the concatenation of the programs' own outputs,
// byte for byte, and the index gives each file's share: many small files,
// files bigger than every buffer, open last values, failures between, more
// names than one block of records holds, and a last name without its NUL.
TEST_F(batch, plain_output_is_each_files_output_in_turn)
{
    scratch_dir dir;
    std::mt19937 random(11);
    std::vector<std::string> files;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "small" + std::to_string(i) + ".html";
        // Every tenth page, from number 3 on, ends inside a value. Its output has no line feed at
        // the end, so the next file's output follows directly in the batch, and the index alone
        // tells where one stops.
        dir.write(name, generated_page(random, random() % 40) +
                            (i % 10 == 3 ? "href=\"open at the end" : ""));
        files.push_back(name);
    }
    // About 1,365 links for the smallest page and 20,971 for the largest, each page then followed
    // by an open value of half its nominal size: 102,400 up to 1,572,864 bytes.
    for (size_t size : {200u << 10, 1u << 20, 3u << 20}) {
        const std::string name = "big" + std::to_string(size) + ".html";
        std::string page = generated_page(random, size / 150);
        page += "href=\"" + std::string(size / 2, 'o');  // open, longer than the buffers
        dir.write(name, page);
        files.push_back(name);
    }
    ASSERT_EQ(mkdir((dir.path + "/dir").c_str(), 0755), 0);
    dir.write("empty.html", "");
    // Names that fail in different ways: a directory, an absent file, an empty name and one of
    // 70,000 bytes, longer than a path may be. That last one still fits in a single program
    // argument, which run_alone() needs.
    files.insert(files.end(), {"dir", "missing.html", "empty.html", "", std::string(70000, 'n'),
                               dir.path + "/small1.html"});

    // The program's own output, status and message for each file.
    std::vector<outcome> alone;
    for (const std::string &file : files)
        alone.push_back(run_alone(linksift, file, dir.path));

    // Names over several blocks of records: the files again and again.
    std::vector<size_t> order;
    // The first 159 entries take each file once, in order, so none is left to chance; the rest are
    // drawn at random up to 4,200.
    for (size_t i = 0; i < 4200; ++i)
        order.push_back(i < files.size() ? i : (size_t)random() % files.size());
    // The last name becomes small0.html, a file that exists. It loses its NUL below, and a name
    // that fails or is empty would say little about whether an unended name is read.
    order.back() = 0;
    std::vector<std::string> names;
    for (size_t i : order)
        names.push_back(files[i]);
    std::string list = name_list(names);
    list.pop_back();  // the last name without its NUL

    for (bool into_file : {false, true}) {
        invocation how;
        how.cwd = dir.path;
        how.args = {"linksift", "--index-fd", "3"};
        how.stdin_data = list;
        if (into_file)
            how.stdout_path = dir.path + "/out";
        outcome r = run(how);
        // run() collects nothing when the output goes to a file, so the file is read back into the
        // same string and the checks below serve both forms.
        if (into_file) {
            FILE *f = fopen(how.stdout_path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char chunk[65536];
            for (size_t got; (got = fread(chunk, 1, sizeof chunk, f)) > 0;)
                r.out.append(chunk, got);
            fclose(f);
        }
        EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
        EXPECT_EQ(r.err, "");
        const std::vector<record> records = records_of(r.index);
        ASSERT_EQ(records.size(), order.size());
        size_t at = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            const outcome &expected = alone[order[k]];
            // One of the names is 70,000 bytes long; 40 are enough to tell the files apart in a
            // message.
            const std::string shown = files[order[k]].substr(0, 40);
            // Stops at the first difference, because a share of another length shifts all those
            // after it and would bring thousands of failures with one cause.
            ASSERT_EQ(records[k].length, expected.out.size()) << shown;
            ASSERT_TRUE(r.out.compare(at, expected.out.size(), expected.out) == 0)
                << shown << ": output differs";
            at += expected.out.size();
            if (records[k].error == 0) {
                EXPECT_EQ(records[k].stage, 0) << shown;
                EXPECT_TRUE(expected.exited_with(0)) << shown;
            } else {
                // The program's message ends with the same reason.
                const std::string reason = std::string(": ") + strerror(records[k].error) + "\n";
                EXPECT_TRUE(expected.exited_with(2)) << shown;
                EXPECT_GE(expected.err.size(), reason.size()) << shown;
                EXPECT_TRUE(expected.err.compare(expected.err.size() - reason.size(),
                                                 reason.size(), reason) == 0)
                    << shown << ": " << expected.err;
                // A directory opens and then fails to read, hence stage 2. The other names that
                // fail here do so at the opening, stage 1.
                EXPECT_EQ(records[k].stage, records[k].error == EISDIR ? 2 : 1) << shown;
            }
        }
        EXPECT_EQ(at, r.out.size());
    }
}

// The contents of a file, or "(none)" when it cannot be read.
std::string contents_of(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    // Kept apart from an empty string, so that a test can tell an output that was not made from
    // one made with nothing in it.
    if (fd < 0)
        return "(none)";
    std::string data;
    char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
        data.append(chunk, (size_t)got);
    close(fd);
    return data;
}

// A page of `size` bytes (a multiple of 22) of lines `<a href="/X/NNNNNNN">`,
// X being `letter`.
std::string lines_of_values(char letter, size_t size)
{
    std::string content;
    char line[32];
    for (size_t i = 0; content.size() < size; ++i) {
        // Nine bytes up to the opening quote, three for `/X/`, seven digits, `">` and the line
        // feed make 22, so value number i begins its line at byte 22 * i. The remainder keeps the
        // number at seven digits however long the page.
        snprintf(line, sizeof line, "<a href=\"/%c/%07zu\">\n", letter, i % 10000000);
        content += line;
    }
    return content;
}

// Starts `sift-batch linksift -H` on `names` in `dir`, its index into
// `index_path`, its output into a pipe made small, which the test reads
// from `*out`: the batch is held back where the test has read to.
pid_t start_held_batch(const std::string &dir, const std::vector<std::string> &names,
                       const std::string &index_path, int *out)
{
    int list[2], output[2];
    if (pipe(list) != 0 || pipe(output) != 0)
        return -1;
    // With little room in the pipe the batch soon blocks on its output. A pipe of ordinary size
    // would let it run further ahead before the test changes the file or sends its signal.
    fcntl(output[0], F_SETPIPE_SZ, 4096);
    const pid_t child = fork();
    if (child == 0) {
        dup2(list[0], 0);
        dup2(output[1], 1);
        // A file takes the index without a reader, so the test can leave it alone until the batch
        // has ended. It is opened before the chdir(), so a relative `index_path` would be taken
        // from the test's directory.
        dup2(open(index_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 3);
        for (int fd = 4; fd < 64; ++fd)
            close(fd);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        execl(SIFT_BATCH_PATH, SIFT_BATCH_PATH, "linksift", "--index-fd", "3", "-H",
              (char *)nullptr);
        _exit(127);
    }
    close(list[0]);
    close(output[1]);
    const std::string listed = name_list(names);
    // Sent in one blocking write before any output is read, so the list has to be short enough for
    // the pipe. Closing it afterwards tells the batch that no more names come.
    const bool sent = write(list[1], listed.data(), listed.size()) == (ssize_t)listed.size();
    close(list[1]);
    *out = output[0];
    return sent ? child : -1;
}

// Everything left to read from `fd`, which it closes.
std::string rest_of(int fd)
{
    std::string rest;
    for (char chunk[65536];;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        rest.append(chunk, (size_t)got);
    }
    close(fd);
    return rest;
}

// linksift's values of `content`, each labelled with `label`, an open last
// one ended.
std::string labelled_values(const std::string &label, const std::string &content)
{
    invocation piped;
    piped.program = LINKSIFT_PATH;
    piped.stdin_data = content;
    piped.index = index_none;
    std::string values = run(piped).out;
    if (!values.empty() && values.back() != '\n')
        values += '\n';
    std::string labelled;
    for (size_t at = 0; at < values.size();) {
        // The line feed put on above is found at the latest, so find() cannot fail. Each line
        // counts as one value, and so `content` must hold no value with a line feed in it.
        const size_t end = values.find('\n', at) + 1;
        labelled += label + ":" + values.substr(at, end - at);
        at = end;
    }
    return labelled;
}

// A file of a batch cut short, or grown, while the batch scans it with -H:
// its share is its labelled values as the file ends, and the next file's
// follow; also where a file scanned in place came before it in the batch.
// The files are written in one call, so that they are mapped as the
// programs map a file read in from disk; a small output pipe holds the
// batch back near the file's start until the test has changed it.
TEST_F(batch, a_file_changed_while_scanned_gives_its_values_as_it_ends)
{
    scratch_dir dir;
    const size_t size = 22 * 800000;
    struct {
        const char *what;
        bool grow;
        // Where the file is cut, for the rows that cut. Lines are 22 bytes long and the value's
        // number starts 12 bytes in, so 22 * 300000 + 12 leaves `<a href="/v/` at the end and the
        // open value `/v/`. The second row cuts 868 bytes before the old end, inside the last
        // 4,096-byte page.
        size_t at;
        bool after_a_mapped_file;
    } cases[] = {
        {"truncated inside a value", false, 22 * 300000 + 12, false},
        {"truncated inside a value in the last page", false, size - 22 * 40 + 12, false},
        {"grown", true, 1u << 20, false},
        {"truncated inside a value, after a file scanned in place", false, 22 * 300000 + 12,
         true},
    };
    dir.write("after.html", "href=\"last\"");
    const std::string before = lines_of_values('b', 22 * 200000);
    dir.write("before.html", before);
    for (const auto &c : cases) {
        std::string content = lines_of_values('v', size);
        dir.write("changing.html", content);
        const std::string index_path = dir.path + "/index";
        std::vector<std::string> names = {"changing.html", "after.html"};
        if (c.after_a_mapped_file)
            names.insert(names.begin(), "before.html");
        int out;
        const pid_t child = start_held_batch(dir.path, names, index_path, &out);
        ASSERT_GT(child, 0) << c.what;
        std::string written;
        // Seeing value 2000 proves the scan is under way, while that line lies only 44,000 bytes
        // into a file of 17,600,000. With the small pipe full, the batch cannot go far beyond it
        // until the test reads on.
        ASSERT_TRUE(read_until(out, "changing.html:/v/0002000\n", &written)) << c.what;
        const std::string file = dir.path + "/changing.html";
        // The share expected below is worked out from `content` after this call, so it has to
        // match the file as changed and not as first written.
        ASSERT_TRUE(change_file(file, c.grow, c.at, &content)) << c.what;
        written += rest_of(out);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
        const std::string first = c.after_a_mapped_file ? labelled_values("before.html", before) : "";
        const std::string share = labelled_values("changing.html", content);
        const std::string expected = first + share + "after.html:last\n";
        EXPECT_TRUE(written == expected)
            << c.what << ": " << written.size() << " bytes, not " << expected.size();
        // Read after waitpid(), when the batch can add nothing more to the index.
        const std::vector<record> records = records_of(contents_of(index_path));
        ASSERT_EQ(records.size(), names.size()) << c.what;
        // changing.html is the last name but one in either order, with or without before.html
        // ahead of it, so this picks its record in both.
        EXPECT_EQ(records[names.size() - 2].length, share.size()) << c.what;
        EXPECT_EQ(records[names.size() - 2].error, 0) << c.what;
    }
}

// A SIGBUS sent to a batch scanning a file in place ends the batch by it.
TEST_F(batch, a_bus_error_sent_mid_scan_ends_the_batch_by_the_signal)
{
    const struct rlimit no_core = {0, 0};
    // The limit is inherited by the batch, which is about to die of a signal that normally writes
    // a core file. It stays in force for the rest of this test process.
    setrlimit(RLIMIT_CORE, &no_core);
    scratch_dir dir;
    dir.write("held.html", lines_of_values('v', 22 * 800000));
    dir.write("after.html", "href=\"last\"");
    int out;
    const pid_t child =
        start_held_batch(dir.path, {"held.html", "after.html"}, dir.path + "/index", &out);
    ASSERT_GT(child, 0);
    std::string written;
    // Waits until values of held.html arrive, so that the signal lands in the middle of the scan
    // and not while the program starts.
    ASSERT_TRUE(read_until(out, "held.html:/v/0002000\n", &written));
    ASSERT_EQ(kill(child, SIGBUS), 0);
    // What the batch had already put into the pipe can still be read after its death. It is
    // collected to make sure that the second file was not begun.
    written += rest_of(out);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
    EXPECT_EQ(written.find("after.html:"), std::string::npos);
}

// Every file below `path`, by its name there.
std::vector<std::string> files_below(const std::string &path)
{
    std::vector<std::string> found;
    // Only regular files are listed, and find does not follow links, so neither an empty directory
    // nor a link appears, while a file written through a link shows under its real directory.
    // Names come out as `./x/y`, the form the expected lists use.
    const std::string command = "cd '" + path + "' && find . -type f | sort";
    FILE *listing = popen(command.c_str(), "r");
    char line[4096];
    while (listing != nullptr && fgets(line, sizeof line, listing) != nullptr)
        found.push_back(std::string(line, strcspn(line, "\n")));
    if (listing != nullptr)
        pclose(listing);
    return found;
}

// --out-dir: each file's values in its own output, put in place only when
// the file was scanned whole; no directory reached through a link.
TEST_F(batch, outputs_are_put_in_place_only_for_files_scanned_whole)
{
    scratch_dir dir;
    std::mt19937 random(5);
    dir.write("a.html", generated_page(random, 30));
    dir.write("b.html", generated_page(random, 3000) + "href=\"" + std::string(300000, 'o'));
    dir.write("empty.html", "");
    ASSERT_EQ(mkdir((dir.path + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path + "/out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path + "/out/real").c_str(), 0755), 0);
    // The target is relative to `out`, so out/linked leads to out/real. Were the link followed,
    // the output would turn up as ./real/a.html.links in the listing at the end.
    ASSERT_EQ(symlink("real", (dir.path + "/out/linked").c_str()), 0);
    // A regular file where one case needs a directory: the path plain/a.html.links must fail with
    // ENOTDIR and leave this file as the only thing there.
    dir.write("out/plain", "");
    struct {
        std::string name, out_name;
        int32_t stage, error;
        // The component of `out_name`, counted from 1, at which the directories could not be
        // followed. In x/linked/../a.html.links it is 3, the `..`; in plain/a.html.links it is 1.
        // The index gives it in `length`.
        uint64_t reached;  // with a directory's failure
    } cases[] = {
        {"a.html", "a.html.links", 0, 0, 0},
        {"b.html", "x/y/b.html.links", 0, 0, 0},
        {"empty.html", "x/y/empty.html.links", 0, 0, 0},
        {"a.html", "x/z/a.html.links", 0, 0, 0},
        {"missing.html", "missing.html.links", 1, ENOENT, 0},
        {"dir", "dir.links", 2, EISDIR, 0},
        {std::string(70000, 'n'), "long.links", 1, ENAMETOOLONG, 0},
        {"a.html", "linked/a.html.links", 4, 0, 1},
        {"a.html", "x/linked/../a.html.links", 3, EINVAL, 3},
        {"a.html", "plain/a.html.links", 3, ENOTDIR, 1},
        {"a.html", std::string(300, 'l'), 5, ENAMETOOLONG, 0},
    };
    std::string list;
    // With an output directory the list holds pairs: the file to scan, then the output's name
    // below the directory, each ended by its own NUL.
    for (const auto &c : cases)
        list += c.name + '\0' + c.out_name + '\0';
    invocation how;
    how.cwd = dir.path;
    // `.tmp-run-` starts the names of files still being written. Outputs appear under their final
    // names only when complete, so the listing at the end would show such a prefix if one were
    // left.
    how.args = {"linksift", "--index-fd", "3", "--out-dir", dir.path + "/out",
                "--temporary", ".tmp-run-"};
    how.stdin_data = list;
    const outcome r = run(how);
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    EXPECT_EQ(r.out + r.err, "");
    const std::vector<record> records = records_of(r.index);
    ASSERT_EQ(records.size(), sizeof cases / sizeof cases[0]);
    std::vector<std::string> expected_files = {"./plain"};
    for (size_t k = 0; k < records.size(); ++k) {
        const auto &c = cases[k];
        const std::string shown = c.name.substr(0, 20) + " -> " + c.out_name.substr(0, 30);
        EXPECT_EQ(records[k].stage, c.stage) << shown;
        // For an output directory that is a link, the table gives no errno to expect; its 0 is not
        // compared, just the stage and position.
        if (c.stage != 4) {
            EXPECT_EQ(records[k].error, c.error) << shown << ": " << strerror(records[k].error);
        }
        EXPECT_EQ(records[k].length, c.reached) << shown;
        const std::string output = contents_of(dir.path + "/out/" + c.out_name);
        if (c.stage == 0) {
            // The output file holds the plain form, without labels and with an open last value
            // left unended. The directories x, x/y and x/z were not made by the test, so the batch
            // has to make them on the way.
            EXPECT_EQ(output, run_alone(linksift, c.name, dir.path).out) << shown;
            expected_files.push_back("./" + c.out_name);
        } else if (c.stage != 4) {
            EXPECT_EQ(output, "(none)") << shown;
        }
    }
    // Nothing else: no output of a failed file, no temporary, nothing
    // through the link.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_below(dir.path + "/out"), expected_files);
}

// --stdin: standard input is the batch's one file, labelled as told.
TEST_F(batch, standard_input_is_one_labelled_file)
{
    std::mt19937 random(5);
    const std::string page = generated_page(random, 4000, false) + "href=\"open\nend";
    const std::string values = values_on_stdin(page);
    ASSERT_GT(values.size(), 256u << 10) << "the values cross the output buffer";
    std::string with_names;
    for (size_t at = 0; at < values.size();) {
        // The values hold no line feed of their own but the last.
        size_t end = values.find('\n', at);
        // The generated values begin with a slash, so `open` marks the added last one. It holds a
        // line feed itself and must not be split there; it runs to the end of the output, which
        // has no closing line feed.
        if (values.compare(at, 4, "open") == 0)
            end = values.size();
        // The label is taken as it is, its colon and line feed included: a value `/1/p` goes out
        // as `gz:label`, a line feed, then `:/1/p` and a line feed.
        with_names += "gz:label\n" + std::string(":") + values.substr(at, end - at) + "\n";
        at = end + 1;
    }
    struct {
        std::vector<std::string> options;
        std::string expected;
    } cases[] = {
        {{}, values},
        {{"-H"}, with_names},
    };
    for (const auto &c : cases) {
        invocation how;
        how.args = {"linksift", "--stdin", "gz:label\n", "--index-fd", "3"};
        how.args.insert(how.args.end(), c.options.begin(), c.options.end());
        how.stdin_data = page;
        const outcome r = run(how);
        EXPECT_TRUE(r.exited_with(0));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == c.expected) << c.options.size() << ": output differs";
        const std::vector<record> records = records_of(r.index);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].length, c.expected.size());
        EXPECT_EQ(records[0].error, 0);
        EXPECT_EQ(records[0].stage, 0);
    }
}

// --stdin with --out-dir: the one file's values go to the output named by
// the label, under the same rules as a named file's.
TEST_F(batch, standard_input_goes_to_the_output_its_label_names)
{
    scratch_dir dir;
    std::mt19937 random(7);
    const std::string page = generated_page(random, 3000, false) + "href=\"open\nend";
    const std::string values = values_on_stdin(page);
    ASSERT_GT(values.size(), 256u << 10) << "the values cross the output buffer";
    ASSERT_EQ(mkdir((dir.path + "/out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path + "/out/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir.path + "/out/linked").c_str()), 0);
    dir.write("out/plain", "");
    struct {
        std::string label, content;
        int32_t stage, error;
        // Counted in components from 1, as for named files: x/../gone.links fails at 2, the `..`,
        // while linked/page.links and plain/page.links fail at 1.
        uint64_t reached;
    } cases[] = {
        {"page.links", page, 0, 0, 0},
        {"x/y/page.links", page, 0, 0, 0},
        {"x/empty.links", "", 0, 0, 0},
        {"linked/page.links", page, 4, 0, 1},
        {"plain/page.links", page, 3, ENOTDIR, 1},
        {"x/../gone.links", page, 3, EINVAL, 2},
        {std::string(300, 'l'), page, 5, ENAMETOOLONG, 0},
    };
    std::vector<std::string> expected_files = {"./plain"};
    for (const auto &c : cases) {
        const std::string shown = c.label.substr(0, 30);
        invocation how;
        how.cwd = dir.path;
        how.args = {"linksift", "--index-fd", "3", "--stdin", c.label, "--out-dir",
                    dir.path + "/out", "--temporary", ".tmp-run-"};
        how.stdin_data = c.content;
        const outcome r = run(how);
        EXPECT_TRUE(r.exited_with(0)) << shown << ": " << r.wait_status;
        EXPECT_EQ(r.out + r.err, "") << shown;
        const std::vector<record> records = records_of(r.index);
        ASSERT_EQ(records.size(), 1u) << shown;
        EXPECT_EQ(records[0].stage, c.stage) << shown;
        if (c.stage != 4) {
            EXPECT_EQ(records[0].error, c.error) << shown << ": " << strerror(records[0].error);
        }
        EXPECT_EQ(records[0].length, c.reached) << shown;
        const std::string output = contents_of(dir.path + "/out/" + c.label);
        if (c.stage == 0) {
            // An empty input still gets its output file, with nothing in it. contents_of() tells
            // that from an output not made at all, for which it gives "(none)".
            EXPECT_TRUE(output == (c.content.empty() ? "" : values)) << shown << ": differs";
            expected_files.push_back("./" + c.label);
        } else if (c.stage != 4) {
            EXPECT_TRUE(output == "(none)") << shown << ": an output written";
        }
    }
    // Nothing else: no temporary, nothing through the link.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_below(dir.path + "/out"), expected_files);
}

// Output that cannot be written ends the batch with status 2 and one line;
// so does an index that cannot. Nothing to write is no error.
TEST_F(batch, output_and_index_errors_fail_the_batch)
{
    scratch_dir dir;
    dir.write("page.html", "<a href=\"x\">");
    dir.write("empty.html", "");
    // Each row breaks one descriptor and leaves the others working. The row with an empty page
    // sends output to /dev/full and still expects success: nothing is written, so nothing fails.
    struct {
        const char *what;
        std::string stdout_path;
        bool stdout_closed;
        index_kind index;
        const char *file;
        int status;
        std::string err;
        int reader_gone;
    } cases[] = {
        {"full disk", "/dev/full", false, index_pipe, "page.html", 2,
         "sift-batch: write error: No space left on device\n", -1},
        {"closed output", "", true, index_pipe, "page.html", 2,
         "sift-batch: write error: Bad file descriptor\n", -1},
        {"full index", "", false, index_full, "page.html", 2,
         "sift-batch: index: No space left on device\n", -1},
        {"nothing written", "/dev/full", false, index_pipe, "empty.html", 0, "", -1},
        // A pipe whose reader is gone fails the write, not the process.
        {"output read no more", "", false, index_pipe, "page.html", 2,
         "sift-batch: write error: Broken pipe\n", 1},
        {"index read no more", "", false, index_pipe, "page.html", 2,
         "sift-batch: index: Broken pipe\n", 3},
    };
    for (const auto &c : cases) {
        invocation how;
        how.cwd = dir.path;
        how.args = {"linksift", "--index-fd", "3"};
        how.stdin_data = name_list({c.file});
        how.stdout_path = c.stdout_path;
        how.stdout_closed = c.stdout_closed;
        how.index = c.index;
        how.reader_gone = c.reader_gone;
        const outcome r = run(how);
        EXPECT_TRUE(r.exited_with(c.status)) << c.what << ": " << r.wait_status;
        // Compared whole, so a second message after the first, such as one about the index after a
        // failed output, would fail the row too.
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// A batch whose worker is killed while it waits for names (as on a name
// that is a pipe) ends with it, not left behind for good.
TEST_F(batch, a_batch_ends_when_its_parent_is_killed)
{
    // Three processes take part: the test, a parent it starts and kills, and the batch as that
    // parent's child. `names` is the batch's input, and `told` brings the batch's process number
    // back to the test.
    int names[2], told[2];
    ASSERT_EQ(pipe(names), 0);
    ASSERT_EQ(pipe(told), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const pid_t scan = fork();
        if (scan == 0) {
            // The batch inherits the writing end of `names` as well, and the test keeps its own
            // copy open to the end. No end of file can therefore reach it, and only the loss of
            // its parent can end it.
            dup2(names[0], STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 3);
            execl(SIFT_BATCH_PATH, "sift-batch", "linksift", "--index-fd", "3", (char *)nullptr);
            _exit(127);
        }
        if (write(told[1], &scan, sizeof scan) != (ssize_t)sizeof scan)
            _exit(1);
        // Keeps the parent alive and idle, so that it goes when the test kills it and not before.
        pause();
        _exit(0);
    }
    close(names[0]);
    close(told[1]);
    pid_t scan = 0;
    ASSERT_EQ(read(told[0], &scan, sizeof scan), (ssize_t)sizeof scan);
    close(told[0]);
    const std::string stat_path = "/proc/" + std::to_string(scan) + "/stat";
    // The state field of /proc/PID/stat, or 0 once the process is gone.
    auto state = [&]() {
        int fd = open(stat_path.c_str(), O_RDONLY);
        if (fd < 0)
            return '\0';
        char text[512];
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        text[got > 0 ? got : 0] = '\0';
        // The program's name stands in parentheses ahead of the state and may itself hold spaces
        // or parentheses, so the last `)` is searched for. In `12 (a b) S 1` the state is the
        // character two places after it.
        const char *end = strrchr(text, ')');
        return end != nullptr && end[1] == ' ' ? end[2] : '\0';
    };
    // Until the exec has happened, the process still shows the test's own command line, so this
    // tells a started batch from a mere fork. The arguments are separated by NUL bytes, which is
    // why memmem() is used and not a string search.
    auto command_is_the_batch = [&]() {
        int fd = open(("/proc/" + std::to_string(scan) + "/cmdline").c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        char text[4096];
        const ssize_t got = read(fd, text, sizeof text);
        close(fd);
        return got > 0 && memmem(text, (size_t)got, "--index-fd", 10) != nullptr;
    };
    // Started and waiting for names: past its first steps.
    for (int i = 0; i < 600 && !(command_is_the_batch() && state() == 'S'); ++i)
        usleep(50 * 1000);
    ASSERT_TRUE(command_is_the_batch()) << "the batch did not start in 30 s";
    // SIGKILL gives the parent no chance to pass anything on, so the batch has to notice the death
    // by itself.
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    // The batch is not a child of this process, so waitpid() cannot be used on it and its state is
    // polled for up to 600 * 50 ms = 30 s. `Z` counts as ended: the process has exited and merely
    // waits to be collected.
    for (int i = 0; i < 600 && state() != '\0' && state() != 'Z'; ++i)
        usleep(50 * 1000);
    const char left = state();
    // A batch that outlived its parent is killed here, before the check fails, so that the test
    // leaves no process waiting behind it.
    if (left != '\0' && left != 'Z')
        kill(scan, SIGKILL);
    close(names[1]);
    EXPECT_TRUE(left == '\0' || left == 'Z') << "the batch still runs, state " << left;
}

TEST_F(batch, usage_errors_are_one_line_and_status_2)
{
    const std::string usage =
        "sift-batch: usage: sift-batch linksift|assetsift --index-fd N [-H [-Z]] [--stdin LABEL]"
        " [--out-dir DIR --temporary PREFIX] [--warc [--records] | --gunzip]\n";
    const std::string bad_index = "sift-batch: index: Bad file descriptor\n";
    // Most rows break the arguments and expect the usage line, whatever the descriptors are. The
    // last two have proper arguments and an index that cannot be written, and expect the other
    // message.
    struct {
        std::vector<std::string> args;
        index_kind index;
        std::string err;
    } cases[] = {
        {{}, index_pipe, usage},
        {{"grep", "--index-fd", "3"}, index_pipe, usage},
        {{"/usr/bin/linksift", "--index-fd", "3"}, index_pipe, usage},
        {{"linksift"}, index_pipe, usage},
        {{"linksift", "--index-fd"}, index_pipe, usage},
        {{"linksift", "--index-fd", "three"}, index_pipe, usage},
        {{"linksift", "--index-fd", "1"}, index_pipe, usage},
        {{"linksift", "--index-fd", "99999999999"}, index_pipe, usage},
        {{"linksift", "--index-fd", "3", "-Z"}, index_pipe, usage},
        {{"linksift", "--index-fd", "3", "-x"}, index_pipe, usage},
        {{"linksift", "--index-fd", "3", "--stdin"}, index_pipe, usage},
        {{"linksift", "--index-fd", "3", "--out-dir", "/tmp"}, index_pipe, usage},
        {{"linksift", "--index-fd", "3", "--temporary", "t"}, index_pipe, usage},
        {{"linksift", "--index-fd", "3", "--out-dir", "/tmp", "--temporary", "t", "-H"},
         index_pipe, usage},
        {{"linksift", "--records"}, index_pipe, usage},
        {{"linksift", "--warc", "--records", "-H"}, index_pipe, usage},
        {{"linksift", "--warc", "--gunzip", "--index-fd", "3"}, index_pipe, usage},
        {{"linksift", "--gunzip", "--index-fd", "3", "-Z"}, index_pipe, usage},
        {{"linksift", "--index-fd", "3"}, index_none, bad_index},
        {{"linksift", "--index-fd", "3"}, index_read_only, bad_index},
    };
    for (const auto &c : cases) {
        invocation how;
        how.args = c.args;
        how.index = c.index;
        // A name that could be scanned is waiting in every row, so an empty output and index show
        // that the batch refused before doing any work.
        how.stdin_data = name_list({"/dev/null"});
        const outcome r = run(how);
        std::string shown;
        for (const std::string &arg : c.args)
            shown += arg + " ";
        EXPECT_TRUE(r.exited_with(2)) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.index, "") << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

#ifdef SIFT_ARCHIVES
// --- Crawl archives ------------------------------------------------------------------------

std::string gzip_of(const std::string &data)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    // Room for the worst case is made first, which keeps the compressor from running out of space;
    // the string is then cut to the size it returns. One call makes one gzip member, so joining
    // results gives a file of several members.
    std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
    out.resize(libdeflate_gzip_compress(c, data.data(), data.size(), &out[0], out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// The same compressed data as deflate_of() makes, but inside a zlib header and checksum.
// `Content-Encoding: deflate` is met in both forms, and the table has a record of each.
std::string zlib_of(const std::string &data)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_zlib_compress_bound(c, data.size()), '\0');
    out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), &out[0], out.size()));
    libdeflate_free_compressor(c);
    return out;
}

std::string deflate_of(const std::string &data)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), &out[0], out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// `window_bits` is a power of two: 18 gives 256 KiB, and 22 gives 4 MiB, which one case uses to
// get the record turned down.
std::string brotli_of(const std::string &data, int window_bits = 18)
{
    // Goes in as the room available and comes back as the bytes written, which the resize() below
    // relies on.
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(5, window_bits, BROTLI_MODE_TEXT, data.size(),
                          reinterpret_cast<const uint8_t *>(data.data()), &size,
                          reinterpret_cast<uint8_t *>(&out[0]));
    out.resize(size);
    return out;
}

// A record: its version line, headers and block, each header line ended
// by `eol`, the block followed by `after`.
std::string warc_record(const std::string &type, const std::string &uri_field,
                        const std::string &content_type, const std::string &block,
                        const std::string &version = "WARC/1.1", const std::string &eol = "\r\n",
                        const std::string &after = "\r\n\r\n", const std::string &extra = "")
{
    std::string header = version + eol + "WARC-Type: " + type + eol;
    // The field goes in as given, with or without angle brackets, which the table uses to test
    // both spellings. An empty field or content type leaves its line out altogether, as for a
    // warcinfo record without a URI.
    if (!uri_field.empty())
        header += "WARC-Target-URI: " + uri_field + eol;
    header += "WARC-Date: 2027-01-03T13:00:00Z" + eol;
    if (!content_type.empty())
        header += "Content-Type: " + content_type + eol;
    header += extra;
    // Counts the block alone, not `after`. Tests that want a length at odds with the block edit
    // this number in the finished record.
    header += "Content-Length: " + std::to_string(block.size()) + eol + eol;
    return header + block + after;
}

const char http_type[] = "application/http; msgtype=response";

std::string http_response(const std::string &headers, const std::string &body,
                          const std::string &status = "HTTP/1.1 200 OK")
{
    // The Link header carries `href="header-value"` in every response. If a reader scanned the
    // headers with the body, that text would come out as a value, and no expected output has it.
    // `headers` must end each of its own lines.
    return status + "\r\nServer: test\r\nLink: <a.css>; href=\"header-value\"\r\n" + headers +
           "\r\n" + body;
}

// `body` in chunks of the sizes given, then the last chunk and a trailer.
std::string chunked(const std::string &body, const std::vector<size_t> &sizes,
                    const std::string &extension, const std::string &trailer)
{
    std::string out;
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
        // The sizes are used in turn and again from the start, the last one trimmed to what is
        // left: 100 bytes with {5, 77} give chunks of 5, 77, 5 and 13. Each size must be at least
        // 1, since a 0 would write the closing chunk early and take nothing from the body.
        const size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
        char size[32];
        // Chunk sizes are hexadecimal: 65536 is written `10000` and 700000 `aae60`.
        snprintf(size, sizeof size, "%zx", n);
        out += size + extension + "\r\n" + body.substr(at, n) + "\r\n";
        at += n;
    }
    return out + "0" + extension + "\r\n" + trailer + "\r\n";
}

// One record of a table, with what reading it must give.
struct archive_case {
    std::string what;
    std::string record;
    std::string type, label;  // as listed
    // False both for record types that are passed over and for responses that cannot be decoded;
    // `undecoded` tells the two apart.
    bool scanned;             // its payload's values come out
    std::string payload;      // what the scan sees
    std::string undecoded;    // the reason told for it, if any
};

// The values of a payload as an archive's reading gives them: without a
// label, the programs' own for it as a file, an open last one left open;
// with `label`, each labelled and ended by a line feed, an open last one too.
std::string archive_values(const std::string &payload, const std::string *label, char separator)
{
    // The expected text rests on linksift reading the payload from standard input, so these tests
    // check the reading of the archive and not the scanner itself.
    std::string values = values_on_stdin(payload);
    if (label == nullptr)
        return values;
    if (!values.empty() && values.back() != '\n')
        values += '\n';
    std::string out;
    for (size_t at = 0; at < values.size();) {
        const size_t end = values.find('\n', at) + 1;
        out += *label + separator + values.substr(at, end - at);
        at = end;
    }
    return out;
}

enum archive_form { uncompressed, member_a_record, one_member };

std::string archive_of(const std::vector<std::string> &records, archive_form form)
{
    std::string whole;
    // With a member a record, each is compressed by itself and the results are joined. For
    // one_member the records are joined first and compressed once, so no record begins at a place
    // that can be reached without decompressing.
    for (const std::string &r : records)
        whole += form == member_a_record ? gzip_of(r) : r;
    return form == one_member ? gzip_of(whole) : whole;
}

std::vector<archive_case> archive_cases()
{
    std::mt19937 random(3);
    const std::string page = generated_page(random, 30, false);
    // Begins with a known value and ends inside another, so a record using it shows both that its
    // first bytes are not lost and how an open last value is put out.
    const std::string cut_page = "<a href=\"one\">" + page + "<a href=\"open at the end";
    // Larger than the reader's buffers and a mapped window, with values all
    // through it.
    const std::string big = generated_page(random, 40000, false);
    EXPECT_GT(big.size(), 5u << 20);
    // The order matters: five undecodable records stand behind those passed over, and two good
    // ones follow, so their values prove that reading goes on after a failure. The `href="no"` put
    // in headers, trailers and requests must not come out anywhere.
    std::vector<archive_case> cases = {
        {"WARC/1.1, <uri>", warc_record("response", "<http://h/a.html>", http_type,
                                        http_response("Content-Type: text/html\r\n", page)),
         "response", "http://h/a.html", true, page, ""},
        {"WARC/1.0, bare uri", warc_record("response", "http://h/b:c.html", http_type,
                                           http_response("", cut_page), "WARC/1.0"),
         "response", "http://h/b:c.html", true, cut_page, ""},
        {"line feeds alone", warc_record("response", "<http://h/lf>", http_type,
                                         "HTTP/1.1 200 OK\nX: href=\"no\"\n\n" + page, "WARC/1.1",
                                         "\n", "\n\n"),
         "response", "http://h/lf", true, page, ""},
        {"nothing after the block", warc_record("response", "<http://h/tight>", http_type,
                                                http_response("", page), "WARC/1.1", "\r\n", ""),
         "response", "http://h/tight", true, page, ""},
        {"blank lines between", "\r\n\r\n" + warc_record("resource", "<urn:x:res>", "text/html",
                                                         page, "WARC/1.1", "\r\n", "\r\n\r\n\r\n"),
         "resource", "urn:x:res", true, page, ""},
        {"empty payload", warc_record("response", "<http://h/empty>", http_type,
                                      http_response("Content-Length: 0\r\n", "")),
         "response", "http://h/empty", true, "", ""},
        {"304 without a body", warc_record("response", "<http://h/304>", http_type,
                                           "HTTP/1.1 304 Not Modified\r\nETag: \"href=\\\"x\"\r\n\r\n"),
         "response", "http://h/304", true, "", ""},
        {"headers cut short", warc_record("response", "<http://h/cut-headers>", http_type,
                                          "HTTP/1.1 200 OK\r\nLink: href=\"no\""),
         "response", "http://h/cut-headers", true, "", ""},
        {"chunks, extensions, trailer",
         warc_record("response", "<http://h/chunked>", http_type,
                     http_response("Transfer-Encoding: chunked\r\n",
                                   chunked(cut_page, {7, 1, 300, 4}, ";name=\"href=x\"",
                                           "Trailer-Field: href=\"no\"\r\n"))),
         "response", "http://h/chunked", true, cut_page, ""},
        {"gzip", warc_record("response", "<http://h/gz>", http_type,
                             http_response("Content-Encoding: gzip\r\n", gzip_of(page))),
         "response", "http://h/gz", true, page, ""},
        {"x-gzip chunked", warc_record("response", "<http://h/xgz>", http_type,
                                       http_response("Content-Encoding: x-gzip\r\n"
                                                     "Transfer-Encoding: chunked\r\n",
                                                     chunked(gzip_of(cut_page), {5, 77}, "", ""))),
         "response", "http://h/xgz", true, cut_page, ""},
        {"deflate, zlib", warc_record("response", "<http://h/zlib>", http_type,
                                      http_response("Content-Encoding: deflate\r\n", zlib_of(page))),
         "response", "http://h/zlib", true, page, ""},
        {"deflate, raw, chunked",
         warc_record("response", "<http://h/raw>", http_type,
                     http_response("content-encoding: Deflate\r\ntransfer-encoding: chunked\r\n",
                                   chunked(deflate_of(page), {1, 2, 1000}, "", ""))),
         "response", "http://h/raw", true, page, ""},
        {"br", warc_record("response", "<http://h/br>", http_type,
                           http_response("Content-Encoding: br\r\n", brotli_of(cut_page))),
         "response", "http://h/br", true, cut_page, ""},
        {"a block that is no HTTP", warc_record("response", "<http://h/plain>", "text/html", page),
         "response", "http://h/plain", true, page, ""},
        {"request", warc_record("request", "<http://h/a.html>", "application/http; msgtype=request",
                                "GET /?href=\"no\" HTTP/1.1\r\n\r\n" + page),
         "request", "http://h/a.html", false, "", ""},
        {"metadata", warc_record("metadata", "<http://h/a.html>", "text/plain", page),
         "metadata", "http://h/a.html", false, "", ""},
        {"warcinfo", warc_record("warcinfo", "", "application/warc-fields", "href=\"no\"\r\n"),
         "warcinfo", "", false, "", ""},
        {"revisit", warc_record("revisit", "<http://h/a.html>", http_type, http_response("", page)),
         "revisit", "http://h/a.html", false, "", ""},
        {"conversion", warc_record("conversion", "<http://h/c>", "text/plain", page),
         "conversion", "http://h/c", false, "", ""},
        {"unknown coding", warc_record("response", "<http://h/compress>", http_type,
                                       http_response("Content-Encoding: compress\r\n", page)),
         "response", "http://h/compress", false, "", "unknown Content-Encoding"},
        {"corrupt gzip content",
         warc_record("response", "<http://h/bad-gz>", http_type,
                     http_response("Content-Encoding: gzip\r\n",
                                   gzip_of(page).substr(0, 10) + std::string(40, '\x07'))),
         "response", "http://h/bad-gz", false, "", "corrupt gzip content"},
        {"gzip content cut short",
         warc_record("response", "<http://h/short-gz>", http_type,
                     http_response("Content-Encoding: gzip\r\n", gzip_of(page).substr(0, 30))),
         "response", "http://h/short-gz", false, "", "gzip content cut short"},
        // A 4 MiB window, for a body larger than that: more than a batch
        // program in 8 MiB can hold.
        {"brotli window too large",
         warc_record("response", "<http://h/br-window>", http_type,
                     http_response("Content-Encoding: br\r\n", brotli_of(big, 22))),
         "response", "http://h/br-window", false, "", "brotli window too large"},
        {"bad chunk", warc_record("response", "<http://h/bad-chunk>", http_type,
                                  http_response("Transfer-Encoding: chunked\r\n", "zz\r\n" + page)),
         "response", "http://h/bad-chunk", false, "", "bad chunk size"},
        {"big, chunked", warc_record("response", "<http://h/big>", http_type,
                                     http_response("Transfer-Encoding: chunked\r\n",
                                                   chunked(big, {65536, 10, 700000}, "", ""))),
         "response", "http://h/big", true, big, ""},
        {"after", warc_record("response", "<http://h/last\x01>", http_type,
                              http_response("", "href=\"last\"")),
         "response", "http://h/last\x01", true, "href=\"last\"", ""},
    };
    return cases;
}

// The payload lengths listed count undecoded records' bytes up to the
// failure; the table's cases list those decoded whole only.
std::string listed(const archive_case &c)
{
    // The record's own header comes before any HTTP header, so the first match is the WARC length
    // even where the block has a Content-Length too. 16 is the length of `Content-Length: `, and
    // stoul() stops at the carriage return after the digits.
    const size_t field = c.record.find("Content-Length: ") + 16;
    const size_t length = c.scanned ? c.payload.size()
                                    : std::stoul(c.record.substr(field, 12));
    return c.type + "\t" + c.label + "\t" + std::to_string(length) + "\n";
}

class archives : public batch {};

// Every case in one archive, in each form: its values as the programs find
// them in each payload, labelled with the record's URI; every undecoded
// record told once; every record listed.
TEST_F(archives, each_records_payload_is_scanned_as_a_file)
{
    scratch_dir dir;
    const std::vector<archive_case> cases = archive_cases();
    std::vector<std::string> records;
    for (const auto &c : cases)
        records.push_back(c.record);
    std::string messages;
    for (const auto &c : cases)
        if (!c.undecoded.empty())
            messages += "sift-batch: ARCHIVE: " + c.label + ": " + c.undecoded + "\n";
    for (archive_form form : {uncompressed, member_a_record, one_member}) {
        // Every form gets a name ending in .warc, the compressed ones too, so the batch has to
        // tell them apart by content.
        const std::string name = "crawl-" + std::to_string(form) + ".warc";
        dir.write(name, archive_of(records, form));
        std::string shown_messages = messages;
        // Puts the file's name in place of the marker. It ends because the names hold no `ARCHIVE`
        // themselves; one that did would be replaced for ever.
        for (size_t at; (at = shown_messages.find("ARCHIVE")) != std::string::npos;)
            shown_messages.replace(at, 7, name);
        // `-Z` here stands for the run with both -H and -Z, since -Z alone is a usage error on
        // standard output. Without either, an open last value runs straight into the next record's
        // first one.
        for (const char *mode : {"-H", "-Z", "plain"}) {
            const std::string m = mode;
            const char separator = m == "-Z" ? '\0' : ':';
            std::string expected;
            for (const auto &c : cases)
                if (c.scanned)
                    expected += archive_values(c.payload, m == "plain" ? nullptr : &c.label,
                                               separator);
            invocation how;
            how.cwd = dir.path;
            how.args = {"linksift", "--warc", "--index-fd", "3"};
            if (m != "plain")
                how.args.push_back("-H");
            if (m == "-Z")
                how.args.push_back("-Z");
            how.stdin_data = name_list({name});
            const outcome r = run(how);
            const std::string shown = name + " " + m;
            EXPECT_TRUE(r.exited_with(0)) << shown;
            // The URI with a control byte in it is shown quoted.
            std::string err = r.err;
            EXPECT_TRUE(r.out == expected)
                << shown << ": " << r.out.size() << " bytes, not " << expected.size();
            EXPECT_EQ(err, shown_messages) << shown;
            const std::vector<record> index = records_of(r.index);
            // One index record for the whole archive, however many records it holds, with the
            // bytes of all their values together.
            ASSERT_EQ(index.size(), 1u) << shown;
            EXPECT_EQ(index[0].length, r.out.size()) << shown;
            EXPECT_EQ(index[0].stage, 0) << shown;
            // Five rows of the table cannot be decoded: the unknown coding, the two gzip ones, the
            // brotli window and the bad chunk. A row added with a reason in `undecoded` must raise
            // this number. The stage stays 0, since the archive itself was read whole.
            EXPECT_EQ(index[0].error, 5) << shown << ": the lines told";
        }
        invocation how;
        how.cwd = dir.path;
        how.args = {"linksift", "--warc", "--records"};
        // Listing needs no index descriptor. Records that are passed over appear as well, with the
        // length of their block.
        how.stdin_data = name_list({name});
        const outcome r = run(how);
        std::string expected;
        for (const auto &c : cases)
            if (c.undecoded.empty())
                expected += listed(c);
        std::string got;
        // Undecoded records are listed too, with the bytes decoded before
        // the failure: left out here.
        for (size_t at = 0; at < r.out.size();) {
            const size_t end = r.out.find('\n', at) + 1;
            const std::string line = r.out.substr(at, end - at);
            bool undecoded = false;
            for (const auto &c : cases)
                undecoded |= !c.undecoded.empty() &&
                             line.find("\t" + c.label + "\t") != std::string::npos;
            if (!undecoded)
                got += line;
            at = end;
        }
        EXPECT_EQ(got, expected) << name;
        EXPECT_TRUE(r.exited_with(0)) << name;
    }
}

// An archive that breaks: the values of its whole records, then one line
// saying where; the next archive is still read.
TEST_F(archives, a_broken_archive_gives_its_whole_records_and_says_where)
{
    scratch_dir dir;
    std::mt19937 random(9);
    const std::string page = generated_page(random, 20, false);
    // Its values fit in what a record's values are held in.
    const std::string big = generated_page(random, 1000, false);
    const std::string good1 = warc_record("response", "<http://h/1>", http_type,
                                          http_response("", page + "href=\"open"));
    const std::string good2 = warc_record("resource", "<http://h/2>", "text/html", page);
    const std::string cut = warc_record("response", "<http://h/3>", http_type,
                                        http_response("", big));
    std::string no_length = good2;
    // The header stays well formed but now has another name, so the record has no length at all
    // and its end cannot be known.
    no_length.replace(no_length.find("Content-Length"), 14, "Content-Lengthy");
    std::string bad_length = good2;
    // Overwrites the first digit, leaving a length that is not a number.
    bad_length.replace(bad_length.find("Content-Length: ") + 16, 1, "x");
    std::string long_length = good2;
    // Puts a 9 in front of the digits, so 5000 would become 95000: a proper number that runs past
    // whatever follows.
    long_length.replace(long_length.find("Content-Length: ") + 16, 0, "9");
    const std::string label1 = "http://h/1", label2 = "http://h/2";
    // The same for every row below, since each breaks only at the third record. The open value of
    // the first record gets its line feed, as labelled ones do.
    const std::string values = archive_values(page + "href=\"open", &label1, ':') +
                               archive_values(page, &label2, ':');
    const std::string corrupt_member = [&] {
        std::string m = gzip_of(cut);
        // Changes 60 bytes well behind the member's header, in the compressed data, so the member
        // is recognised as gzip and fails only while it is read.
        for (size_t i = 200; i < 260; ++i)
            m[i] = (char)(m[i] ^ 0x5a);
        return m;
    }();
    // Where the third record begins, uncompressed and as a member. The messages must name this
    // place, even when the bytes that fail come much later.
    const size_t plain_at = good1.size() + good2.size();
    const size_t member_at = gzip_of(good1).size() + gzip_of(good2).size();
    struct {
        std::string what, archive;
        size_t at;
        std::string reason;
    } cases[] = {
        {"record cut", good1 + good2 + cut.substr(0, cut.size() / 2), plain_at, "record cut short"},
        {"header cut", good1 + good2 + cut.substr(0, 40), plain_at, "record header cut short"},
        {"member cut", gzip_of(good1) + gzip_of(good2) + gzip_of(cut).substr(0, 5000), member_at,
         "gzip member cut short"},
        {"a member holding a record header cut short",
         gzip_of(good1) + gzip_of(good2) + gzip_of(cut.substr(0, 40)) + gzip_of(good1), member_at,
         "record header cut short"},
        {"member cut in its trailer",
         gzip_of(good1) + gzip_of(good2) + gzip_of(cut).substr(0, gzip_of(cut).size() - 3),
         member_at, "gzip member cut short"},
        {"corrupt member", gzip_of(good1) + gzip_of(good2) + corrupt_member + gzip_of(good1),
         member_at, "corrupt gzip member"},
        {"wrong checksum", gzip_of(good1) + gzip_of(good2) + [&] {
             std::string m = gzip_of(cut);
             // A gzip member ends with a four-byte checksum and a four-byte length, so the byte
             // eight from the end belongs to the checksum. The data inflates in full, and only
             // that last test can turn it down.
             m[m.size() - 8] = (char)(m[m.size() - 8] ^ 1);
             return m;
         }() + gzip_of(good1),
         member_at, "corrupt gzip member"},
        {"not a member", gzip_of(good1) + gzip_of(good2) + "garbage" + gzip_of(good1), member_at,
         "not a gzip member"},
        {"bad header", good1 + good2 + "HTTP/1.1 200 OK\r\n\r\n" + good1, plain_at,
         "not a WARC record"},
        {"no Content-Length", good1 + good2 + no_length + good1, plain_at,
         "record header without Content-Length"},
        {"bad Content-Length", good1 + good2 + bad_length + good1, plain_at, "bad Content-Length"},
        {"overlong Content-Length", good1 + good2 + long_length + good1, plain_at,
         "record cut short"},
        {"overlong Content-Length, members",
         gzip_of(good1) + gzip_of(good2) + gzip_of(long_length) + gzip_of(good1), member_at,
         "record cut short"},
    };
    for (const auto &c : cases) {
        dir.write("broken.warc", c.archive);
        // Follows the broken archive in the batch and must come out complete: a break ends one
        // archive, not the run.
        dir.write("after.warc", gzip_of(good2));
        invocation how;
        how.cwd = dir.path;
        how.args = {"linksift", "--warc", "--index-fd", "3", "-H"};
        how.stdin_data = name_list({"broken.warc", "after.warc"});
        const outcome r = run(how);
        const std::string after = archive_values(page, &label2, ':');
        EXPECT_TRUE(r.exited_with(0)) << c.what;
        EXPECT_TRUE(r.out == values + after) << c.what << ": " << r.out.size() << " bytes, not "
                                             << (values + after).size();
        EXPECT_EQ(r.err, "sift-batch: broken.warc: byte " + std::to_string(c.at) + ": " +
                             c.reason + "\n")
            << c.what;
        const std::vector<record> index = records_of(r.index);
        ASSERT_EQ(index.size(), 2u) << c.what;
        // Stage 6 and one line told, while the length still counts the values of the two whole
        // records, which were already good.
        EXPECT_EQ(index[0].stage, 6) << c.what;
        EXPECT_EQ(index[0].error, 1) << c.what;
        EXPECT_EQ(index[0].length, values.size()) << c.what;
        EXPECT_EQ(index[1].stage, 0) << c.what;
        EXPECT_EQ(index[1].length, after.size()) << c.what;
    }
}

// A Content-Length running past the end of an uncompressed file, or past
// its member into the next record's: the records after it are not read as
// its block, so that none of their values, nor any from their headers,
// comes out under its URI, however many they are.
TEST_F(archives, a_content_length_past_the_end_reads_no_record_after_it)
{
    scratch_dir dir;
    std::mt19937 random(15);
    const std::string page = generated_page(random, 20, false);
    const std::string first = warc_record("response", "<http://h/1>", http_type,
                                          http_response("", page));
    std::string overlong = warc_record("response", "<http://h/overlong>", http_type,
                                       http_response("", page));
    // Put in front of the existing digits, so 5000 would become 90000005000, far past the end of
    // the archive in either form.
    overlong.replace(overlong.find("Content-Length: ") + 16, 0, "9000000");
    // Records after it with more values than a record's are held, each
    // HTTP header with href=" in it; the first larger than a member read
    // whole, so that its member is streamed.
    std::vector<std::string> after;
    size_t values_after = 0;
    // Goes on until the later records hold 1 MiB of values, twice what is held of one record. If
    // they were read as the overlong record's block, the hold would overflow and some would go
    // out.
    while (values_after < 2 * (512u << 10)) {
        const std::string more = generated_page(random, after.empty() ? 20000 : 2000, false);
        EXPECT_TRUE(!after.empty() || more.size() > 2u << 20);
        values_after += values_on_stdin(more).size();
        after.push_back(warc_record("response", "<http://h/more>", http_type,
                                    http_response("", more)));
    }
    const std::string label = "http://h/1";
    for (archive_form form : {uncompressed, member_a_record}) {
        std::vector<std::string> records = {first, overlong};
        records.insert(records.end(), after.begin(), after.end());
        dir.write("overlong.warc", archive_of(records, form));
        // The overlong record comes second, so the break is told at the end of the first record,
        // or of its member.
        const size_t at = form == uncompressed ? first.size() : gzip_of(first).size();
        for (const char *mode : {"-H", "plain"}) {
            const std::string shown = std::to_string(form) + " " + mode;
            invocation how;
            how.cwd = dir.path;
            how.args = {"linksift", "--warc", "--index-fd", "3"};
            if (mode[0] == '-')
                how.args.push_back(mode);
            how.stdin_data = name_list({"overlong.warc"});
            const outcome r = run(how);
            const std::string expected = archive_values(page, mode[0] == '-' ? &label : nullptr,
                                                        ':');
            EXPECT_TRUE(r.out == expected)
                << shown << ": " << r.out.size() << " bytes, not " << expected.size();
            EXPECT_EQ(r.err, "sift-batch: overlong.warc: byte " + std::to_string(at) +
                                 ": record cut short\n")
                << shown;
            const std::vector<record> index = records_of(r.index);
            ASSERT_EQ(index.size(), 1u) << shown;
            EXPECT_EQ(index[0].stage, 6) << shown;
            EXPECT_EQ(index[0].error, 1) << shown;
        }
    }
}

// A record whose values outgrow what is held of them: in a regular file it
// is read to its end before any of them goes out, in every form, so that
// one cut short or overlong gives none, and one whole gives them all. Read
// from a pipe, those found before the break go out, an open one ended.
TEST_F(archives, a_record_whose_values_outgrow_the_hold_goes_out_only_whole)
{
    scratch_dir dir;
    std::mt19937 random(12);
    const std::string page = generated_page(random, 8000, false) + "<a href=\"open";
    // 512 KiB is record_hold_size. If the generated pages shrank below it, the values would be
    // held as usual and the rows below would no longer reach the second reading.
    ASSERT_GT(values_on_stdin(page).size(), 512u << 10) << "more than is held";
    const std::string small_page = generated_page(random, 20, false);
    const std::string small = warc_record("resource", "<http://h/small>", "text/html",
                                          small_page);
    // The 100 letters carry on the open value at the end of the page, so how many of them come out
    // shows exactly how far the record was read.
    const std::string big = warc_record("response", "<http://h/big>", http_type,
                                        http_response("", page + std::string(100, 'x')));
    std::string overlong = big;
    const size_t field = overlong.find("Content-Length: ") + 16;
    const size_t length = std::stoul(overlong.substr(field, 12));
    // Four bytes, two line ends, follow the block. A length 5 too large takes them in and runs one
    // byte beyond, the smallest overrun that leaves its own member.
    overlong.replace(field, std::to_string(length).size(), std::to_string(length + 5));
    // Takes away the four bytes after the block and 56 of its letters, so the open value is left
    // as `open` and 44 letters.
    const std::string cut = big.substr(0, big.size() - 60);
    const size_t after_small = gzip_of(small).size();
    // Cut near their ends, well past the hold.
    const std::string big_member = gzip_of(big), one = gzip_of(small + big);
    struct {
        std::string what, archive;
        bool whole;
        size_t at;
        std::string reason;
    } cases[] = {
        {"uncompressed", small + big + small, true, 0, ""},
        {"a member a record", gzip_of(small) + gzip_of(big) + gzip_of(small), true, 0, ""},
        {"one member", gzip_of(small + big + small), true, 0, ""},
        {"uncompressed, cut", small + cut, false, small.size(), "record cut short"},
        {"a member a record, the record cut", gzip_of(small) + gzip_of(cut), false, after_small,
         "record cut short"},
        {"a member a record, the member cut", gzip_of(small) + big_member.substr(0, big_member.size() - 100),
         false, after_small, "gzip member cut short"},
        {"a member a record, 5 bytes overlong", gzip_of(small) + gzip_of(overlong) +
                                                    gzip_of(small),
         false, after_small, "record cut short"},
        {"one member, cut", one.substr(0, one.size() - 100), false, 0,
         "gzip member cut short"},
    };
    dir.write("after.warc", warc_record("resource", "<http://h/after>", "text/html",
                                        "href=\"after\""));
    const std::string small_label = "http://h/small", big_label = "http://h/big";
    for (const auto &c : cases) {
        dir.write("big.warc", c.archive);
        for (const char *mode : {"-H", "plain"}) {
            const bool labelled = mode[0] == '-';
            const std::string shown = c.what + " " + mode;
            invocation how;
            how.cwd = dir.path;
            how.args = {"linksift", "--warc", "--index-fd", "3"};
            if (labelled)
                how.args.push_back(mode);
            how.stdin_data = name_list({"big.warc", "after.warc"});
            const outcome r = run(how);
            std::string expected = archive_values(small_page, labelled ? &small_label : nullptr,
                                                  ':');
            if (c.whole)
                expected += archive_values(page + std::string(100, 'x'),
                                           labelled ? &big_label : nullptr, ':') +
                            expected;
            const std::string after = labelled ? "http://h/after:after\n" : "after\n";
            EXPECT_TRUE(r.out == expected + after)
                << shown << ": " << r.out.size() << " bytes, not " << (expected + after).size();
            EXPECT_EQ(r.err, c.whole ? "" : "sift-batch: big.warc: byte " + std::to_string(c.at) +
                                                ": " + c.reason + "\n")
                << shown;
            const std::vector<record> index = records_of(r.index);
            ASSERT_EQ(index.size(), 2u) << shown;
            EXPECT_EQ(index[0].stage, c.whole ? 0 : 6) << shown;
            // The length must not count values of the big record that were found and then dropped.
            EXPECT_EQ(index[0].length, expected.size()) << shown;
        }
    }
    // From a pipe: the record cut, its values found going out.
    invocation how;
    // run() feeds standard input through a pipe, which cannot be read a second time, so the values
    // past the hold go out as they are found. The name given here takes the file's place in the
    // message.
    how.args = {"linksift", "--warc", "--index-fd", "3", "-H", "--stdin", "piped"};
    how.stdin_data = gzip_of(small) + gzip_of(cut);
    const outcome r = run(how);
    EXPECT_EQ(r.err, "sift-batch: piped: byte " + std::to_string(after_small) +
                         ": record cut short\n");
    const std::string found = archive_values(small_page, &small_label, ':');
    EXPECT_EQ(r.out.compare(0, found.size(), found), 0);
    const std::string open = "\nhttp://h/big:open" + std::string(44, 'x') + "\n";
    // Makes sure that the end checked below is not part of the small record's values. The text
    // searched for starts with a line feed, so it has to be a whole line.
    ASSERT_GT(r.out.size(), found.size() + open.size());
    EXPECT_EQ(r.out.substr(r.out.size() - open.size()), open);
}

// --out-dir: an archive's labelled values, put in place only when it was
// read whole; a missing archive fails to open, as a page does.
TEST_F(archives, outputs_hold_the_labelled_values_of_archives_read_whole)
{
    scratch_dir dir;
    std::mt19937 random(4);
    const std::string page = generated_page(random, 50, false);
    const std::string one_record = warc_record("response", "<http://h/p>", http_type,
                                               http_response("", page + "href=\"open"));
    dir.write("a.warc.gz", gzip_of(one_record) + gzip_of(one_record));
    // The first 100 bytes of a second record end inside its Content-Type line, before the blank
    // line that would close its header. The record before them is whole, yet the archive gets no
    // output.
    dir.write("cut.warc", one_record + one_record.substr(0, 100));
    ASSERT_EQ(mkdir((dir.path + "/out").c_str(), 0755), 0);
    // The second round finds the first one's output in place and must replace it, since the
    // separator differs.
    for (bool nul : {false, true}) {
        invocation how;
        how.cwd = dir.path;
        // No -H is given: values of an archive are labelled in an output directory anyway, and -Z
        // alone picks the separator there.
        how.args = {"linksift", "--warc", "--index-fd", "3", "--out-dir", dir.path + "/out",
                    "--temporary", ".tmp-"};
        if (nul)
            how.args.push_back("-Z");
        how.stdin_data = name_list({"a.warc.gz", "x/a.links", "cut.warc", "cut.links",
                                    "missing.warc", "missing.links"});
        const outcome r = run(how);
        EXPECT_TRUE(r.exited_with(0));
        EXPECT_EQ(r.err, "sift-batch: cut.warc: byte " + std::to_string(one_record.size()) +
                             ": record header cut short\n");
        const std::string label = "http://h/p";
        const std::string one = archive_values(page + "href=\"open", &label, nul ? '\0' : ':');
        // Checks the expectation itself: ten bytes of URI, the separator, `open` and a line feed
        // make 16. The NUL has to be added as a character for it to count.
        EXPECT_EQ(one.substr(one.size() - 16), label + (nul ? '\0' : ':') + "open\n");
        EXPECT_TRUE(contents_of(dir.path + "/out/x/a.links") == one + one) << nul;
        EXPECT_EQ(contents_of(dir.path + "/out/cut.links"), "(none)");
        const std::vector<record> index = records_of(r.index);
        ASSERT_EQ(index.size(), 3u);
        EXPECT_EQ(index[0].stage, 0);
        // With an output directory nothing goes to standard output, so the length is 0 even for an
        // archive that gave values.
        EXPECT_EQ(index[0].length, 0u);
        EXPECT_EQ(index[1].stage, 6);
        EXPECT_EQ(index[1].length, 0u);
        EXPECT_EQ(index[2].stage, 1);
        EXPECT_EQ(index[2].error, ENOENT);
        EXPECT_EQ(files_below(dir.path + "/out"), std::vector<std::string>{"./x/a.links"});
    }
}

// --out-dir: no temporary file is left when a reader of the batch is gone
// (its lines' or its index's), nor when a signal ends it mid-output.
TEST_F(archives, no_temporary_is_left_by_a_reader_gone_or_an_ending_signal)
{
    scratch_dir dir;
    std::mt19937 random(6);
    const std::string page = generated_page(random, 50, false);
    const std::string good = warc_record("response", "<http://h/p>", http_type,
                                         http_response("", page));
    const std::string bad = warc_record("response", "<http://h/bad>", http_type,
                                        http_response("Content-Encoding: compress\r\n", page));
    // The undecodable record stands between two good ones, so the output is complete only if the
    // batch goes on after the line about it, even when that line cannot be written.
    dir.write("a.warc.gz", gzip_of(good) + gzip_of(bad) + gzip_of(good));
    const std::string label = "http://h/p";
    const std::string values = archive_values(page, &label, ':');
    const std::string out_dir = dir.path + "/out";
    ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
    struct {
        const char *what;
        int reader_gone, status;
        std::string err;
    } cases[] = {
        // The line of the record undecoded cannot be told; the rest is done.
        {"lines read no more", 2, 0, ""},
        {"index read no more", 3, 2,
         "sift-batch: a.warc.gz: http://h/bad: unknown Content-Encoding\n"
         "sift-batch: index: Broken pipe\n"},
    };
    for (const auto &c : cases) {
        invocation how;
        how.cwd = dir.path;
        how.args = {"linksift", "--warc", "--index-fd", "3", "--out-dir", out_dir,
                    "--temporary", ".tmp-"};
        how.stdin_data = name_list({"a.warc.gz", "a.links"});
        how.reader_gone = c.reader_gone;
        const outcome r = run(how);
        // Losing the reader of the messages costs nothing but the messages, hence status 0. Losing
        // the index fails the batch with 2, but the output was already complete by then and stays
        // in place.
        EXPECT_TRUE(r.exited_with(c.status)) << c.what << ": " << r.wait_status;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_TRUE(contents_of(out_dir + "/a.links") == values + values) << c.what;
        EXPECT_EQ(files_below(out_dir), std::vector<std::string>{"./a.links"}) << c.what;
        // Removed so that the next case cannot pass on the output left by this one.
        ASSERT_EQ(unlink((out_dir + "/a.links").c_str()), 0);
    }
    // An archive on standard input, held half written while its output is
    // under way: each ending signal removes the temporary.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(in[0], STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 3);
            for (int fd = 4; fd < 64; ++fd)
                close(fd);
            execl(SIFT_BATCH_PATH, "sift-batch", "linksift", "--warc", "--index-fd", "3",
                  "--stdin", "held.links", "--out-dir", out_dir.c_str(), "--temporary", ".tmp-",
                  (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        // One whole member and the first 100 bytes of the next. The first gives values to write;
        // the second keeps the batch waiting for more input with its output unfinished.
        const std::string half = gzip_of(good) + gzip_of(good).substr(0, 100);
        ASSERT_EQ(write(in[1], half.data(), half.size()), (ssize_t)half.size());
        bool made = false;
        for (int i = 0; i < 1200 && !made; ++i) {
            // The single file below the directory is the temporary, as the archive has not ended.
            // Polled every 50 ms, 1,200 times at most, so for up to a minute.
            made = files_below(out_dir).size() == 1;
            if (!made)
                usleep(50 * 1000);
        }
        EXPECT_TRUE(made) << "no temporary in a minute";
        ASSERT_EQ(kill(child, number), 0);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Kept open until the batch has ended. Closed earlier, it would bring an end of file, and
        // the batch could finish by itself before the signal came.
        close(in[1]);
        // The batch has to die of the signal and not exit with a status of its own, so that
        // whoever started it can see what ended it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << number << ": " << status;
        EXPECT_EQ(files_below(out_dir), std::vector<std::string>{}) << number;
    }
}

// --gunzip: each file read decompressed, as the program reads the bytes;
// a file that does not decompress says where it broke.
TEST_F(archives, gunzip_reads_each_file_decompressed)
{
    scratch_dir dir;
    std::mt19937 random(8);
    const std::string page = generated_page(random, 3000) + "href=\"open";
    // Two members, cut at byte 1000 of the page with no regard for its values. The result must
    // equal a scan of the whole page, so a value that crosses the cut has to come out in one
    // piece.
    const std::string two = gzip_of(page.substr(0, 1000)) + gzip_of(page.substr(1000));
    dir.write("page.html.gz", two);
    // The 100 bytes are missing from the second member; the first is whole.
    dir.write("cut.html.gz", two.substr(0, two.size() - 100));
    dir.write("plain.html", page);
    const std::string values = values_on_stdin(page);
    invocation how;
    how.cwd = dir.path;
    how.args = {"linksift", "--gunzip", "--index-fd", "3"};
    // The good file comes first and last, so its second share shows that the batch went on after
    // the two that failed.
    how.stdin_data = name_list({"page.html.gz", "cut.html.gz", "plain.html", "page.html.gz"});
    const outcome r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    const std::vector<record> index = records_of(r.index);
    ASSERT_EQ(index.size(), 4u);
    EXPECT_EQ(index[0].stage, 0);
    EXPECT_EQ(index[0].length, values.size());
    EXPECT_EQ(index[1].stage, 6);
    EXPECT_EQ(index[2].stage, 6);
    EXPECT_EQ(index[2].length, 0u);
    // Only the first and last shares are compared. What the file cut short gave before its break
    // lies between them and is not pinned down here.
    EXPECT_TRUE(r.out.compare(0, values.size(), values) == 0);
    EXPECT_TRUE(r.out.compare(r.out.size() - values.size(), values.size(), values) == 0);
    // The message must name the start of the member that broke, so the offset expected is the
    // compressed size of the first one and not the place where the bytes ran out.
    const size_t first_member = gzip_of(page.substr(0, 1000)).size();
    EXPECT_EQ(r.err, "sift-batch: cut.html.gz: byte " + std::to_string(first_member) +
                         ": gzip member cut short\n"
                         "sift-batch: plain.html: byte 0: not in gzip format\n");
}
#else
// A build without the inflaters says so in one line.
TEST_F(batch, archives_are_not_read_by_a_build_without_the_inflaters)
{
    // Both options are refused before a name is read or an index record written, which the empty
    // output and index below show.
    for (const char *option : {"--warc", "--gunzip"}) {
        invocation how;
        how.args = {"linksift", option, "--index-fd", "3"};
        how.stdin_data = name_list({"/dev/null"});
        const outcome r = run(how);
        EXPECT_TRUE(r.exited_with(2)) << option;
        EXPECT_EQ(r.out + r.index, "") << option;
        EXPECT_EQ(r.err, std::string("sift-batch: ") + option +
                             ": not in this build (made without ISA-L, libdeflate and brotli)\n");
    }
}
#endif

}  // namespace
