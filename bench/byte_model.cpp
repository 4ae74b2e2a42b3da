// The state table run one byte at a time through getc_unlocked and
// putc_unlocked: the plain implementation the benchmark compares against.
//
//   byte_model href|src [FILE]
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: byte_model href|src [FILE]\n");
        return 2;
    }
    const char *pattern = strcmp(argv[1], "src") == 0 ? "src=\"" : "href=\"";
    const size_t n = strlen(pattern);
    FILE *in = argc > 2 ? fopen(argv[2], "r") : stdin;
    if (in == nullptr) {
        perror(argv[2]);
        return 2;
    }
    bool copying = false;
    size_t k = 0;
    int c;
    while ((c = getc_unlocked(in)) != EOF) {
        if (copying) {
            if (c == '"') {
                putc_unlocked('\n', stdout);
                copying = false;
                k = 0;
            } else {
                putc_unlocked(c, stdout);
            }
        } else if (c == (unsigned char)pattern[k]) {
            if (++k == n)
                copying = true;
        } else {
            k = 0;
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
