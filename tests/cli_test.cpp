// The real executables as a user meets them: files, pipes, the null device,
// terminals, failing output and a reader that goes away.
#include "read_until.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct tool {
    const char *path;
    const char *pattern;
};

const tool linksift = {LINKSIFT_PATH, "href=\""};
const tool assetsift = {ASSETSIFT_PATH, "src=\""};

enum stdin_kind { stdin_pipe, stdin_null, stdin_terminal };

struct invocation {
    const tool *program = &linksift;
    std::vector<std::string> args;      // after argument 0
    const char *arg0 = nullptr;         // null: the program's path
    bool no_argv = false;               // start with an empty argument vector
    stdin_kind input = stdin_pipe;
    std::string stdin_data;
    std::string stdout_path;            // empty: a pipe, read by the test
    bool stdout_terminal = false;       // a pseudo-terminal, read by the test
    std::vector<std::string> env;       // NAME=value, added to the environment
    std::string cwd;
    bool ignore_sigpipe = false;
    size_t read_stdout_then_close = 0;  // close the reader after this much
};

struct outcome {
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited_with(int code) const
    {
        return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
    }
};

// Whether the kernel refuses `path` as a program at all (ENOEXEC): what a
// cross build's programs meet where binfmt_misc has no emulator for them.
bool refused_as_program(const char *path)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        abort();
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        char *argv[] = {const_cast<char *>(path), nullptr};
        execve(path, argv, environ);
        const int error = errno;
        const ssize_t reported = write(report[1], &error, sizeof error);
        _exit(reported == (ssize_t)sizeof error ? 127 : 126);
    }
    close(report[1]);
    int error = 0;
    ssize_t got = read(report[0], &error, sizeof error);
    close(report[0]);
    int status;
    waitpid(child, &status, 0);
    return got == (ssize_t)sizeof error && error == ENOEXEC;
}

// No test here can run when the programs cannot be started: each says why
// and skips, rather than failing in ways that point elsewhere.
class programs_start : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Input fed to a run that ends without reading it must fail the
        // write with EPIPE, not end the test by the signal. Each run starts
        // with the default disposition again.
        signal(SIGPIPE, SIG_IGN);
        static const bool refused = refused_as_program(LINKSIFT_PATH);
        if (refused)
            GTEST_SKIP() << LINKSIFT_PATH
                         << " is not a program for this processor, and no emulator is "
                            "registered for it with binfmt_misc";
    }
};
using input = programs_start;
using errors = programs_start;
using output = programs_start;

// Starts the program as described and collects what it writes.
outcome run(const invocation &how)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    int terminal_master = -1, terminal_slave = -1;
    if (how.input == stdin_pipe && pipe(in) != 0)
        abort();
    if (how.input == stdin_terminal &&
        openpty(&terminal_master, &terminal_slave, nullptr, nullptr, nullptr) != 0)
        abort();
    if (how.stdout_terminal) {
        if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0)
            abort();
        struct termios raw;
        tcgetattr(out[1], &raw);
        cfmakeraw(&raw);
        tcsetattr(out[1], TCSANOW, &raw);
    }
    if ((how.stdout_path.empty() && !how.stdout_terminal && pipe(out) != 0) ||
        pipe(err) != 0)
        abort();

    std::string arg0 = how.arg0 == nullptr ? how.program->path : how.arg0;
    std::vector<char *> argv;
    if (!how.no_argv) {
        argv.push_back(const_cast<char *>(arg0.c_str()));
        for (const std::string &arg : how.args)
            argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        if (how.input == stdin_pipe)
            dup2(in[0], 0);
        else if (how.input == stdin_terminal)
            dup2(terminal_slave, 0);
        else
            dup2(open("/dev/null", O_RDONLY), 0);
        if (how.stdout_path.empty())
            dup2(out[1], 1);
        else
            dup2(open(how.stdout_path.c_str(), O_WRONLY), 1);
        dup2(err[1], 2);
        for (int fd = 3; fd < 64; ++fd)
            close(fd);
        signal(SIGPIPE, how.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
            _exit(127);
        for (const std::string &setting : how.env)
            putenv(const_cast<char *>(setting.c_str()));
        execve(how.program->path, argv.data(), environ);
        _exit(127);
    }

    if (terminal_slave >= 0)
        close(terminal_slave);
    if (in[0] >= 0)
        close(in[0]);
    if (out[1] >= 0)
        close(out[1]);
    close(err[1]);

    outcome result;
    size_t fed = 0;
    if (in[1] >= 0 && how.stdin_data.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    if (in[1] >= 0)
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    while (out[0] >= 0 || err[0] >= 0) {
        struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0},
                                {in[1], POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[2].revents != 0) {
            ssize_t put = write(in[1], how.stdin_data.data() + fed,
                                how.stdin_data.size() - fed);
            if (put > 0)
                fed += (size_t)put;
            if ((put < 0 && errno != EAGAIN) || fed == how.stdin_data.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            char chunk[65536];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            std::string &into = i == 0 ? result.out : result.err;
            if (got > 0)
                into.append(chunk, (size_t)got);
            bool enough = i == 0 && how.read_stdout_then_close > 0 &&
                          into.size() >= how.read_stdout_then_close;
            if (got <= 0 || enough) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    waitpid(child, &result.wait_status, 0);
    if (terminal_master >= 0)
        close(terminal_master);
    return result;
}

// A scratch directory, removed with its files at the end of the test.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char name[] = "/tmp/sift-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~scratch_dir()
    {
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << path;
    }
    std::string write(const std::string &name, const std::string &content) const
    {
        std::string file = path + "/" + name;
        FILE *f = fopen(file.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return file;
    }
};

const std::string page =
    "<a href=\"x.html\">y</a> <img src=\"i.png\">\n"
    "<a href=\"https://example.org/\">e</a><script src=\"app.js\"></script>\n";

TEST_F(input, a_file_argument_is_read)
{
    scratch_dir dir;
    invocation how;
    how.args = {dir.write("page.html", page)};
    how.stdin_data = "href=\"from stdin\"";
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "x.html\nhttps://example.org/\n");
    EXPECT_EQ(r.err, "");

    how.program = &assetsift;
    r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "i.png\napp.js\n");
}

TEST_F(input, a_pipe_is_read_when_no_file_is_named)
{
    invocation how;
    how.stdin_data = "<a href=\"x.html\">y</a> <img src=\"i.png\">";
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "x.html\n");
    how.program = &assetsift;
    r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "i.png\n");
}

TEST_F(input, the_null_device_gives_nothing_and_success)
{
    invocation how;
    how.input = stdin_null;
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(input, no_argument_is_an_option)
{
    scratch_dir dir;
    dir.write("-", "href=\"dash\"");
    dir.write("--help", "href=\"help\"");
    dir.write("--version", "href=\"version\"");
    invocation how;
    how.cwd = dir.path;
    how.stdin_data = "href=\"from stdin\"";
    for (auto [arg, expected] :
         {std::pair{"-", "dash\n"}, {"--help", "help\n"}, {"--version", "version\n"}}) {
        how.args = {arg};
        outcome r = run(how);
        EXPECT_TRUE(r.exited_with(0)) << arg;
        EXPECT_EQ(r.out, expected) << arg;
        EXPECT_EQ(r.err, "") << arg;
    }
}

// One file is read a run. The values of the first reach standard output in
// full; one line names the first operand left and how many were left; the
// status says that not everything named was read.
TEST_F(input, operands_after_the_first_are_named_and_fail_the_run)
{
    scratch_dir dir;
    dir.write("page.html", page);
    dir.write("b.html", "href=\"never\"");
    std::vector<std::string> sixty_two(62, "b.html");
    sixty_two[0] = "page.html";
    const std::string values = "x.html\nhttps://example.org/\n";
    const std::string tail = " in all): one file is read per run\n";
    const std::string missing =
        std::string(LINKSIFT_PATH) + ": missing.html: No such file or directory\n";
    struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"page.html", "b.html"}, values, "'b.html' ignored (1" + tail},
        {sixty_two, values, "'b.html' ignored (61" + tail},
        {{"--help", "-", "--version"}, "help\n", "'-' ignored (2" + tail},
        {{"page.html", "b\nc.html", "b.html"}, values, "$'b\\nc.html' ignored (2" + tail},
        {{"missing.html", "b.html"}, "", "'b.html' ignored (1" + tail},
    };
    dir.write("--help", "href=\"help\"");
    for (const auto &c : cases) {
        invocation how;
        how.cwd = dir.path;
        how.args = c.args;
        how.stdin_data = "href=\"from stdin\"";
        outcome r = run(how);
        std::string expected = std::string(LINKSIFT_PATH) + ": extra operand " + c.err;
        if (c.args[0] == "missing.html")
            expected = missing + expected;
        EXPECT_TRUE(r.exited_with(2)) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, expected) << c.args[1];
    }
}

// The no-input message goes where the user reads it: on a terminal,
// standard output; into a file or a pipe it would pass for a value, so it
// goes to standard error and standard output stays empty.
TEST_F(input, no_input_from_a_terminal_gets_the_message_where_the_user_sees_it)
{
    const std::string message = "./sift-name: no file specified and no input from a pipe\n";
    scratch_dir dir;
    const std::string file = dir.write("links.txt", "");
    enum { to_terminal, to_pipe, to_file };
    for (const tool *program : {&linksift, &assetsift}) {
        for (int output : {to_terminal, to_pipe, to_file}) {
            invocation how;
            how.program = program;
            how.input = stdin_terminal;
            how.arg0 = "./sift-name";
            how.stdout_terminal = output == to_terminal;
            if (output == to_file)
                how.stdout_path = file;
            outcome r = run(how);
            if (output == to_file) {
                FILE *f = fopen(file.c_str(), "rb");
                char chunk[256];
                r.out.assign(chunk, fread(chunk, 1, sizeof chunk, f));
                fclose(f);
            }
            EXPECT_TRUE(r.exited_with(1)) << output;
            EXPECT_EQ(r.out, output == to_terminal ? message : "") << output;
            EXPECT_EQ(r.err, output == to_terminal ? "" : message) << output;
        }
    }
}

TEST_F(input, a_missing_or_empty_argument_zero_gives_the_program_name)
{
    for (const tool *program : {&linksift, &assetsift}) {
        const std::string expected = std::string(program == &linksift ? "linksift" : "assetsift") +
                                     ": no file specified and no input from a pipe\n";
        invocation how;
        how.program = program;
        how.input = stdin_terminal;
        how.no_argv = true;
        outcome r = run(how);
        EXPECT_TRUE(r.exited_with(1));
        EXPECT_EQ(r.err, expected);

        how.no_argv = false;
        how.arg0 = "";
        r = run(how);
        EXPECT_TRUE(r.exited_with(1));
        EXPECT_EQ(r.err, expected);
    }
}

TEST_F(input, a_file_named_from_a_terminal_is_read_without_a_message)
{
    scratch_dir dir;
    invocation how;
    how.input = stdin_terminal;
    how.args = {dir.write("page.html", page)};
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "x.html\nhttps://example.org/\n");
}

// A name is shown as given, unless it is empty or holds control bytes: then
// it is quoted, so that the message stays on one line and can be read back.
TEST_F(errors, a_file_that_cannot_be_opened_reads_nothing)
{
    scratch_dir dir;
    const std::string too_long(5000, 'n');
    const std::string hint = " (every argument is a file name: see man linksift)";
    struct {
        std::string file, shown, reason;
    } cases[] = {
        {dir.path + "/missing.html", dir.path + "/missing.html", "No such file or directory"},
        {too_long, too_long, "File name too long"},
        {"", "''", "No such file or directory"},
        {"a\nb.html", "$'a\\nb.html'", "No such file or directory"},
        {"\033[2J\tit's\\", "$'\\033[2J\\tit\\'s\\\\'", "No such file or directory"},
        {"it's b\\", "it's b\\", "No such file or directory"},
        // A missing name that looks like an option says why it was taken as
        // a file; other errors of such names do not.
        {"--help", "--help", "No such file or directory" + hint},
        {"-\n", "$'-\\n'", "No such file or directory" + hint},
        {"-page.html/x", "-page.html/x", "Not a directory"},
        {"x/--help", "x/--help", "No such file or directory"},
    };
    dir.write("-page.html", page);
    for (const auto &c : cases) {
        invocation how;
        how.cwd = dir.path;
        how.args = {c.file};
        how.stdin_data = "href=\"not read\"";
        outcome r = run(how);
        EXPECT_TRUE(r.exited_with(2)) << c.shown;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(LINKSIFT_PATH) + ": " + c.shown + ": " + c.reason + "\n");
    }
    invocation how;
    how.program = &assetsift;
    how.cwd = dir.path;
    how.args = {"--version"};
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_EQ(r.err, std::string(ASSETSIFT_PATH) +
                         ": --version: No such file or directory (every argument is a "
                         "file name: see man assetsift)\n");
}

// Skipped as root, as its name says on ctest's one line.
TEST_F(errors, an_unreadable_file_is_reported_unless_root)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    scratch_dir dir;
    std::string file = dir.write("secret.html", page);
    chmod(file.c_str(), 0);
    invocation how;
    how.args = {file};
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_EQ(r.err, std::string(LINKSIFT_PATH) + ": " + file + ": Permission denied\n");
}

TEST_F(errors, a_directory_fails_on_read)
{
    scratch_dir dir;
    invocation how;
    how.program = &assetsift;
    how.args = {dir.path};
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(ASSETSIFT_PATH) + ": " + dir.path + ": Is a directory\n");
}

TEST_F(errors, a_full_disk_is_a_write_error)
{
    scratch_dir dir;
    invocation how;
    how.args = {dir.write("page.html", page)};
    how.stdout_path = "/dev/full";
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_EQ(r.err, std::string(LINKSIFT_PATH) + ": write error: No space left on device\n");

    // Nothing to write is no error.
    how.args = {dir.write("empty.html", "")};
    r = run(how);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.err, "");
}

// A write that takes nothing must end the run as a write error; retrying it
// would spin for ever. The preloaded library makes every write to standard
// output take nothing, and ends the process with status 99 if the program
// keeps trying.
TEST_F(errors, a_write_that_takes_nothing_is_a_write_error)
{
    scratch_dir dir;
    invocation how;
    how.args = {dir.write("page.html", page)};
    how.env = {std::string("LD_PRELOAD=") + WRITE_TAKES_NOTHING_PATH,
               "ASAN_OPTIONS=verify_asan_link_order=0"};
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(2)) << r.wait_status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(LINKSIFT_PATH) + ": write error: No space left on device\n");
}

std::string many_values(size_t count)
{
    std::string input;
    for (size_t i = 0; i < count; ++i)
        input += "<a href=\"/page/" + std::to_string(i) + "\">\n";
    return input;
}

TEST_F(errors, a_reader_going_away_ends_by_the_signal_under_the_default)
{
    scratch_dir dir;
    invocation how;
    how.args = {dir.write("big.html", many_values(400000))};
    how.read_stdout_then_close = 1;
    outcome r = run(how);
    ASSERT_TRUE(WIFSIGNALED(r.wait_status));
    EXPECT_EQ(WTERMSIG(r.wait_status), SIGPIPE);
    EXPECT_EQ(r.err, "");
}

TEST_F(errors, a_reader_going_away_is_a_write_error_with_the_signal_ignored)
{
    scratch_dir dir;
    invocation how;
    how.args = {dir.write("big.html", many_values(400000))};
    how.read_stdout_then_close = 1;
    how.ignore_sigpipe = true;
    outcome r = run(how);
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_EQ(r.err, std::string(LINKSIFT_PATH) + ": write error: Broken pipe\n");
}

TEST_F(output, bytes_pass_through_unchanged_over_many_blocks)
{
    // Large enough to cross many read and write blocks, pattern-heavy, and
    // with every byte value in it.
    std::mt19937 random(7);
    const std::string pieces[] = {"href=\"", "src=\"", "hhref=\"", "\"", "h", "s",
                                  "sr", "hre", "\n"};
    std::string input;
    while (input.size() < (3u << 20)) {
        unsigned pick = random() % 12;
        input += pick < 9 ? pieces[pick] : std::string(1, (char)(random() % 256));
    }
    input += "href=\"" + std::string(1 << 20, 'v');  // an unterminated value

    scratch_dir dir;
    std::string file = dir.write("mixed.bin", input);
    for (const tool *program : {&linksift, &assetsift}) {
        invocation from_file;
        from_file.program = program;
        from_file.args = {file};
        invocation from_pipe;
        from_pipe.program = program;
        from_pipe.stdin_data = input;
        std::string expected = reference_scan(program->pattern, input);
        for (const invocation &how : {from_file, from_pipe}) {
            outcome r = run(how);
            EXPECT_TRUE(r.exited_with(0));
            EXPECT_TRUE(r.out == expected) << program->path << ": output differs";
        }
    }
}

// On a terminal each value shows once its closing quote is read, while the
// input is still open.
TEST_F(output, a_terminal_is_written_line_by_line)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int in[2];
    ASSERT_EQ(pipe(in), 0);

    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(slave, 1);
        for (int fd = 3; fd < 64; ++fd)
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        execl(LINKSIFT_PATH, LINKSIFT_PATH, (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(slave);

    const char first[] = "<a href=\"first\"> <a href=\"sec";
    ASSERT_EQ(write(in[1], first, sizeof first - 1), (ssize_t)(sizeof first - 1));
    std::string shown;
    while (shown.find('\n') == std::string::npos) {
        struct pollfd fd = {master, POLLIN, 0};
        ASSERT_GT(poll(&fd, 1, 20000), 0) << "the first value never showed";
        char chunk[256];
        ssize_t got = read(master, chunk, sizeof chunk);
        ASSERT_GT(got, 0);
        shown.append(chunk, (size_t)got);
    }
    EXPECT_EQ(shown, "first\n");

    ASSERT_EQ(write(in[1], "ond\"", 4), 4);
    close(in[1]);
    int status;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (;;) {
        char chunk[256];
        ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0)
            break;
        shown.append(chunk, (size_t)got);
    }
    close(master);
    EXPECT_EQ(shown, "first\nsecond\n");
}

// Runs sharing one output: each writes whole lines, so that the output
// holds every value of every page whole, in some order. The programs fill a
// 128 KiB buffer before they write; a pipe keeps writes of up to PIPE_BUF
// bytes apart.
const size_t output_buffer_size = 128 * 1024;

// A page of `count` values, each "/page/index/" padded with x to the length
// given by `length(index)`, so that every value is known and unique. Its
// values, each with its line feed, are added to `values`.
template <typename length_of>
std::string page_of_values(int page, size_t count, length_of length,
                           std::vector<std::string> *values)
{
    std::string input;
    for (size_t i = 0; i < count; ++i) {
        std::string value = "/" + std::to_string(page) + "/" + std::to_string(i) + "/";
        value.resize(std::max(value.size(), length(i)), 'x');
        input += "<a href=\"" + value + "\">\n";
        values->push_back(value + "\n");
    }
    return input;
}

// Starts `program` with `args` on the given descriptors; -1 for input is
// the null device.
pid_t start(const tool &program, const std::vector<std::string> &args, int in_fd,
            int out_fd, int err_fd)
{
    std::vector<char *> argv = {const_cast<char *>(program.path)};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY), 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (int fd = 3; fd < 64; ++fd)
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        execve(program.path, argv.data(), environ);
        _exit(127);
    }
    return child;
}

// Everything readable from `fd` until every writer has closed it; gives up
// after a minute without a byte.
std::string read_to_end(int fd)
{
    std::string all;
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 60000) <= 0) {
            ADD_FAILURE() << "no output for a minute";
            return all;
        }
        char chunk[65536];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return all;
        all.append(chunk, (size_t)got);
    }
}

// The lines of `text`, each with its line feed, sorted.
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

enum shared_output { into_one_pipe, into_one_file };

// Starts one run a page at once, all writing to one pipe read by the test
// or to one file opened once, as `xargs -P` under a shell's redirection
// does, and checks that every line is a whole value.
void expect_whole_lines(shared_output where, const std::vector<std::string> &pages,
                        std::vector<std::string> values)
{
    scratch_dir dir;
    std::vector<std::string> files;
    for (size_t i = 0; i < pages.size(); ++i)
        files.push_back(dir.write("page" + std::to_string(i) + ".html", pages[i]));
    const std::string out_path = dir.path + "/links.txt";
    int out[2] = {-1, -1}, err[2];
    ASSERT_EQ(pipe(err), 0);
    if (where == into_one_pipe)
        ASSERT_EQ(pipe(out), 0);
    else
        out[1] = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out[1], 0);

    std::vector<pid_t> runs;
    for (const std::string &file : files)
        runs.push_back(start(linksift, {file}, -1, out[1], err[1]));
    close(out[1]);
    close(err[1]);
    std::string written;
    if (where == into_one_pipe) {
        written = read_to_end(out[0]);
        close(out[0]);
    }
    const std::string errors = read_to_end(err[0]);
    close(err[0]);
    for (pid_t run : runs) {
        int status;
        waitpid(run, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(errors, "");
    if (where == into_one_file) {
        FILE *f = fopen(out_path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char chunk[65536];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, f)) > 0;)
            written.append(chunk, got);
        fclose(f);
    }
    std::sort(values.begin(), values.end());
    const std::vector<std::string> lines = sorted_lines(written);
    EXPECT_EQ(lines.size(), values.size());
    EXPECT_TRUE(lines == values) << "a value was cut or spliced";
}

// Values up to PIPE_BUF bytes with their line feed, among short ones, over
// several buffers a page.
TEST_F(output, runs_sharing_a_pipe_never_cut_a_value)
{
    const size_t lengths[] = {12, 40, PIPE_BUF - 1, 90, 3000, PIPE_BUF - 2, 7, 1500, 600};
    std::vector<std::string> pages, values;
    for (int page = 0; page < 12; ++page)
        pages.push_back(page_of_values(
            page, 4 * output_buffer_size / 1000,
            [&](size_t i) { return lengths[(i + (size_t)page) % 9]; }, &values));
    expect_whole_lines(into_one_pipe, pages, values);
}

// Into a file a value stays whole up to the buffer's size with its line
// feed; only a longer one must go out in pieces.
TEST_F(output, runs_sharing_a_file_never_cut_a_value)
{
    const size_t big[] = {output_buffer_size - 1, output_buffer_size - 2, output_buffer_size - 64,
                          output_buffer_size / 2 + 1, output_buffer_size - 1000};
    const size_t small[] = {12, 40, 4000, 90, 3, 300, 7000};
    std::vector<std::string> pages, values;
    for (int page = 0; page < 12; ++page)
        pages.push_back(page_of_values(
            page, 600,
            [&](size_t i) {
                return i % 150 == 75 ? big[(i / 150 + (size_t)page) % 5]
                                      : small[(i + (size_t)page) % 7];
            },
            &values));
    expect_whole_lines(into_one_file, pages, values);
}

// A file of `size` bytes (a multiple of 22) of lines `<a href="/v/NNNNNNN">`,
// written in one call, so that the page cache holds it in large folios, as
// it holds a file read in from disk: the programs map such a file.
std::string write_in_one_call(const std::string &path, size_t size)
{
    std::string content;
    char line[32];
    for (size_t i = 0; content.size() < size; ++i) {
        snprintf(line, sizeof line, "<a href=\"/v/%07zu\">\n", i % 10000000);
        content += line;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    return content;
}

// Whether process `pid` has `path` mapped.
bool has_mapped(pid_t pid, const std::string &path)
{
    FILE *maps = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    bool found = false;
    char line[8192];
    while (maps != nullptr && !found && fgets(line, sizeof line, maps) != nullptr)
        found = strstr(line, path.c_str()) != nullptr;
    if (maps != nullptr)
        fclose(maps);
    return found;
}

// A file changed by the test while a run scans it: truncated inside a
// value, so that the rest of the new last page reads as zeros, and with
// pages after it (which fault) or none (the last page of the file); on a
// page boundary; or grown. The run's output pipe, made small, holds the
// run back where the test knows it is: near the start, once an early value
// has come. Then the test changes the file and reads the rest. The output
// must be the program's on the file as it ends, piped in: nothing lost,
// no zeros, status 0.
TEST_F(input, a_file_changed_while_scanned_gives_what_the_changed_file_gives)
{
    const size_t size = 22 * 800000;  // 17.6 MB: five mapped windows
    const size_t inside_a_value = 12;
    enum change { truncate_to, grow_by };
    struct {
        const char *what;
        change how;
        size_t at;
    } cases[] = {
        {"truncated inside a value, pages after", truncate_to, 22 * 200000 + inside_a_value},
        {"truncated inside a value in the last page", truncate_to, size - 22 * 40 + inside_a_value},
        {"truncated on a page boundary", truncate_to, 6u << 20},
        {"truncated before the end of its first window", truncate_to, 22 * 60000 + 3},
        {"grown", grow_by, 1u << 20},
    };
    scratch_dir dir;
    bool mapped_every_time = true;
    {
        const tool *program = &linksift;
        for (const auto &c : cases) {
            const std::string file = dir.path + "/changing.html";
            std::string content = write_in_one_call(file, size);
            int out[2], err[2];
            ASSERT_EQ(pipe(out), 0);
            ASSERT_EQ(pipe(err), 0);
            fcntl(out[0], F_SETPIPE_SZ, 4096);
            const pid_t child = start(*program, {file}, -1, out[1], err[1]);
            close(out[1]);
            close(err[1]);
            std::string written;
            ASSERT_TRUE(read_until(out[0], "/v/0002000\n", &written)) << c.what;
            mapped_every_time &= has_mapped(child, file);
            ASSERT_TRUE(change_file(file, c.how != truncate_to, c.at, &content)) << c.what;
            written += read_to_end(out[0]);
            const std::string errors = read_to_end(err[0]);
            close(out[0]);
            close(err[0]);
            int status;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
            EXPECT_EQ(errors, "") << c.what;
            invocation piped;
            piped.program = program;
            piped.stdin_data = content;
            const outcome expected = run(piped);
            EXPECT_TRUE(written == expected.out)
                << c.what << ": " << written.size() << " bytes, not " << expected.out.size();
        }
    }
    if (!mapped_every_time)
        GTEST_SKIP() << "the file was read, not mapped, on this system: the test held only the "
                        "read() loop to the changed file";
}

// Where process `pid` has the start of `path` mapped, or null.
const void *mapped_at(pid_t pid, const std::string &path)
{
    FILE *maps = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    unsigned long long begin = 0;
    char line[8192];
    while (maps != nullptr && begin == 0 && fgets(line, sizeof line, maps) != nullptr)
        if (strstr(line, path.c_str()) != nullptr)
            begin = strtoull(line, nullptr, 16);
    if (maps != nullptr)
        fclose(maps);
    return reinterpret_cast<const void *>(begin);
}

// A SIGBUS sent to a run scanning a file in place is not a fault of its
// mapping: the run ends by it, as without a guard, whoever sent it and
// whatever address it names (a sigqueue naming a byte of the window).
TEST_F(input, a_bus_error_sent_mid_scan_ends_the_run_by_the_signal)
{
    enum sender { by_kill, by_tgkill, by_sigqueue_in_the_window };
    const struct {
        const char *what;
        sender how;
    } cases[] = {
        {"kill", by_kill},
        {"tgkill", by_tgkill},
        {"sigqueue naming a byte of the window", by_sigqueue_in_the_window},
    };
    // A run ended by SIGBUS leaves no core behind.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    scratch_dir dir;
    const std::string file = dir.path + "/held.html";
    write_in_one_call(file, 22 * 800000);
    bool mapped_every_time = true;
    for (const auto &c : cases) {
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        fcntl(out[0], F_SETPIPE_SZ, 4096);
        const pid_t child = start(linksift, {file}, -1, out[1], err[1]);
        close(out[1]);
        close(err[1]);
        std::string written;
        ASSERT_TRUE(read_until(out[0], "/v/0002000\n", &written)) << c.what;
        const void *const window = mapped_at(child, file);
        mapped_every_time &= window != nullptr;
        if (c.how == by_kill) {
            ASSERT_EQ(kill(child, SIGBUS), 0);
        } else if (c.how == by_tgkill) {
            ASSERT_EQ(syscall(SYS_tgkill, child, child, SIGBUS), 0);
        } else {
            siginfo_t info;
            memset(&info, 0, sizeof info);
            info.si_signo = SIGBUS;
            info.si_code = SI_QUEUE;
            info.si_addr = const_cast<char *>(static_cast<const char *>(window)) + 100;
            ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, child, SIGBUS, &info), 0);
        }
        read_to_end(out[0]);
        const std::string errors = read_to_end(err[0]);
        close(out[0]);
        close(err[0]);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << c.what << ": " << status;
        EXPECT_EQ(errors, "") << c.what;
    }
    if (!mapped_every_time)
        GTEST_SKIP() << "the file was read, not mapped, on this system";
}

// CPU time, in seconds, of a child that has ended, collected with its
// status.
double wait_for_cpu(pid_t child, int *status)
{
    struct rusage usage;
    if (wait4(child, status, 0, &usage) != child)
        return -1;
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The end of a run on a non-blocking pipe `kept` (an end the test still
// holds): every value, status 0, the pipe's flags as they were, and next to
// no CPU time spent while the run waited for its peer.
void expect_every_value_after_waiting(pid_t child, const struct timespec &began,
                                      const std::string &data, const std::string &written,
                                      const std::string &errors, int kept)
{
    int status;
    const double cpu = wait_for_cpu(child, &status);
    const double waited = seconds_since(began);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(written == reference_scan(linksift.pattern, data)) << "output differs";
    EXPECT_TRUE(fcntl(kept, F_GETFL) & O_NONBLOCK) << "the pipe's flags were changed";
    EXPECT_LT(cpu, waited / 2) << "CPU time while waiting for the peer";
}

// A parent may hand over a pipe it keeps non-blocking. The program waits
// for a slow writer, leaves the flags of the open file as they were, and
// spends next to nothing while it waits: a busy loop would burn the whole
// second the writer takes.
TEST_F(input, a_non_blocking_pipe_from_a_slow_writer_is_read_to_its_end)
{
    // Pieces that a pipe holds all of (a page each), so that the writer
    // never waits, even for a run that has ended.
    const std::string data = many_values(1500);
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
    pid_t child = start(linksift, {}, in[0], out[1], err[1]);
    close(out[1]);
    close(err[1]);
    struct timespec began;
    clock_gettime(CLOCK_MONOTONIC, &began);
    const size_t pieces = 12;
    for (size_t i = 0; i < pieces; ++i) {
        usleep(80000);
        const size_t from = data.size() * i / pieces, to = data.size() * (i + 1) / pieces;
        ASSERT_EQ(write(in[1], data.data() + from, to - from), (ssize_t)(to - from));
    }
    close(in[1]);
    const std::string written = read_to_end(out[0]);
    const std::string errors = read_to_end(err[0]);
    expect_every_value_after_waiting(child, began, data, written, errors, in[0]);
    close(in[0]);
    close(out[0]);
    close(err[0]);
}

// The same for a non-blocking pipe as standard output, read slowly: the
// program waits each time the pipe is full and writes every value.
TEST_F(output, a_non_blocking_pipe_to_a_slow_reader_gets_every_value)
{
    scratch_dir dir;
    const std::string data = many_values(200000);  // about 2 MiB of output
    const std::string file = dir.write("big.html", data);
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
    pid_t child = start(linksift, {file}, -1, out[1], err[1]);
    close(err[1]);
    struct timespec began;
    clock_gettime(CLOCK_MONOTONIC, &began);
    // The test keeps the write end open to look at its flags afterwards, so
    // the end of the run shows as the end of standard error.
    std::string written, errors;
    for (bool running = true; running;) {
        struct pollfd ready[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        ASSERT_GT(poll(ready, 2, 60000), 0) << "no output for a minute";
        char chunk[16384];
        if (ready[0].revents != 0) {
            ssize_t got = read(out[0], chunk, sizeof chunk);
            if (got > 0)
                written.append(chunk, (size_t)got);
            usleep(5000);
        }
        if (ready[1].revents != 0) {
            ssize_t got = read(err[0], chunk, sizeof chunk);
            if (got > 0)
                errors.append(chunk, (size_t)got);
            running = got > 0;
        }
    }
    // What the run left in the pipe as it ended.
    for (;;) {
        char chunk[65536];
        ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        written.append(chunk, (size_t)got);
    }
    expect_every_value_after_waiting(child, began, data, written, errors, out[1]);
    close(out[0]);
    close(out[1]);
    close(err[0]);
}

}  // namespace
