// Runs the fuzz target once over every file in the directories named, as
// libFuzzer does with a corpus, so that the seed corpus is checked in every
// build, not only in the fuzzing build.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr) {
            perror(argv[i]);
            return 2;
        }
        while (const dirent *entry = readdir(dir)) {
            const std::string path = std::string(argv[i]) + "/" + entry->d_name;
            FILE *f = entry->d_name[0] == '.' ? nullptr : fopen(path.c_str(), "rb");
            if (f == nullptr)
                continue;
            std::vector<uint8_t> data;
            int c;
            while ((c = getc(f)) != EOF)
                data.push_back((uint8_t)c);
            fclose(f);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++replayed;
        }
        closedir(dir);
    }
    printf("%zu inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
