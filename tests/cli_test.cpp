// The real executables as a user meets them: files, pipes, the null device,
// terminals, failing output and a reader that goes away.
#include "reference_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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
    if (in[1] >= 0) {
        fcntl(in[1], F_SETFL, O_NONBLOCK);
        // A program that exits without reading its input closes the pipe
        // under the feeder: the write then fails, and must not end the test.
        signal(SIGPIPE, SIG_IGN);
    }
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
    struct {
        std::string file, shown, reason;
    } cases[] = {
        {dir.path + "/missing.html", dir.path + "/missing.html", "No such file or directory"},
        {too_long, too_long, "File name too long"},
        {"", "''", "No such file or directory"},
        {"a\nb.html", "$'a\\nb.html'", "No such file or directory"},
        {"\033[2J\tit's\\", "$'\\033[2J\\tit\\'s\\\\'", "No such file or directory"},
        {"it's b\\", "it's b\\", "No such file or directory"},
    };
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
}

TEST_F(errors, an_unreadable_file_is_reported)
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

}  // namespace
