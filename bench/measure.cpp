// Times commands side by side: each round runs every command once, in
// turn, so that they share the machine's state; prints each command's
// median and fastest wall time and its peak resident memory.
//
//   measure RUNS COMMAND...
//
// A COMMAND without shell syntax is run directly; one with a pipe or a
// redirection is run by /bin/sh. Standard output goes to /dev/null, standard
// input comes from /dev/null, unless the command redirects them itself.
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

// Runs `command` once; returns the wall time, and its peak memory in KiB.
static double run_once(const std::string &command, long *peak_kib)
{
    bool shell = command.find_first_of("|<>;&$'\"*") != std::string::npos;
    std::vector<std::string> argv_words =
        shell ? std::vector<std::string>{"/bin/sh", "-c", command} : words(command);
    std::vector<char *> argv;
    for (std::string &w : argv_words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    double start = now();
    pid_t child = fork();
    if (child == 0) {
        int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
        dup2(null_in, 0);
        dup2(null_out, 1);
        execvp(argv[0], argv.data());
        perror(argv[0]);
        _exit(127);
    }
    int status;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    double took = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "measure: %s: failed (status %d)\n", command.c_str(), status);
        exit(1);
    }
    *peak_kib = usage.ru_maxrss;
    return took;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: measure RUNS COMMAND...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    int count = argc - 2;
    std::vector<std::vector<double>> times(count);
    std::vector<long> peak(count, 0);
    for (int round = 0; round < runs; ++round) {
        for (int i = 0; i < count; ++i) {
            long kib;
            times[i].push_back(run_once(argv[i + 2], &kib));
            peak[i] = std::max(peak[i], kib);
        }
    }
    for (int i = 0; i < count; ++i) {
        std::vector<double> &t = times[i];
        std::sort(t.begin(), t.end());
        double median = t.size() % 2 ? t[t.size() / 2]
                                     : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
        printf("%.6f %.6f %ld\t%s\n", median, t[0], peak[i], argv[i + 2]);
    }
    return 0;
}
