// Times commands side by side: each round runs every command once, in
// turn, so that they share the machine's state; prints for each command its
// median and fastest wall time, its peak resident memory, its median CPU
// time (user and system), and its CPU time over the first command's in the
// same round: the median, least and greatest of that ratio over the rounds,
// one line a command:
//
//   measure RUNS COMMAND...
//   MEDIAN_SECONDS FASTEST_SECONDS PEAK_KIB MEDIAN_CPU_SECONDS MEDIAN_RATIO
//   LEAST_RATIO GREATEST_RATIO<TAB>COMMAND
//
// A COMMAND of plain words is run directly, and so is a pipe of two such
// commands, whose memory and CPU figures are then the second one's alone;
// any other shell syntax is run by /bin/sh, with its children counted.
// Standard output goes to /dev/null and standard input comes from
// /dev/null, unless the command says otherwise.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

static std::vector<std::string> words(const std::string &command)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < command.size()) {
        size_t stop = command.find(' ', at);
        if (stop == std::string::npos)
            stop = command.size();
        if (stop > at)
            out.push_back(command.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

static double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

static pid_t start(std::vector<std::string> words, int in, int out)
{
    pid_t child = fork();
    if (child == 0) {
        dup2(in, 0);
        dup2(out, 1);
        std::vector<char *> argv = argv_of(words);
        execvp(argv[0], argv.data());
        perror(argv[0]);
        _exit(127);
    }
    return child;
}

static bool succeeded(const std::string &command, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    fprintf(stderr, "measure: %s: failed (status %d)\n", command.c_str(), status);
    return false;
}

static double seconds(const struct timeval &t)
{
    return (double)t.tv_sec + (double)t.tv_usec / 1e6;
}

// Runs `command` once; returns the wall time, and its peak memory in KiB
// and CPU time.
static double run_once(const std::string &command, long *peak_kib, double *cpu)
{
    int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
    size_t bar = command.find(" | ");
    bool shell = command.find_first_of("<>;&$'\"*") != std::string::npos ||
                 (bar != std::string::npos &&
                  command.find('|', bar + 3) != std::string::npos);
    double begin = now();
    struct rusage usage;
    int status;
    if (shell) {
        pid_t child = start({"/bin/sh", "-c", command}, null_in, null_out);
        wait4(child, &status, 0, &usage);
    } else if (bar != std::string::npos) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            exit(1);
        pid_t producer = start(words(command.substr(0, bar)), null_in, pipe_fds[1]);
        close(pipe_fds[1]);
        pid_t consumer = start(words(command.substr(bar + 3)), pipe_fds[0], null_out);
        close(pipe_fds[0]);
        int producer_status;
        struct rusage ignored;
        wait4(consumer, &status, 0, &usage);
        wait4(producer, &producer_status, 0, &ignored);
        if (!succeeded(command, producer_status))
            exit(1);
    } else {
        pid_t child = start(words(command), null_in, null_out);
        wait4(child, &status, 0, &usage);
    }
    double took = now() - begin;
    close(null_in);
    close(null_out);
    if (!succeeded(command, status))
        exit(1);
    *peak_kib = usage.ru_maxrss;
    *cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return took;
}

static double median(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: measure RUNS COMMAND...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    int count = argc - 2;
    std::vector<std::vector<double>> times(count), cpus(count);
    std::vector<long> peak(count, 0);
    for (int round = 0; round < runs; ++round) {
        for (int i = 0; i < count; ++i) {
            long kib;
            double cpu;
            times[i].push_back(run_once(argv[i + 2], &kib, &cpu));
            cpus[i].push_back(cpu);
            peak[i] = std::max(peak[i], kib);
        }
    }
    for (int i = 0; i < count; ++i) {
        // Round by round, against the first command, which ran just
        // before: steadier than the ratio of the medians where the
        // machine's speed drifts, and its spread shows how far it moves.
        std::vector<double> ratios;
        for (int round = 0; round < runs; ++round)
            ratios.push_back(cpus[0][round] > 0 ? cpus[i][round] / cpus[0][round] : 0);
        std::sort(ratios.begin(), ratios.end());
        std::sort(times[i].begin(), times[i].end());
        printf("%.6f %.6f %ld %.6f %.4f %.4f %.4f\t%s\n", median(times[i]), times[i][0],
               peak[i], median(cpus[i]), median(ratios), ratios.front(), ratios.back(),
               argv[i + 2]);
    }
    return 0;
}
